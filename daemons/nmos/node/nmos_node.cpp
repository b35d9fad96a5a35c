#include "daemons/nmos/node/nmos_node.h"

namespace nmos {
std::unique_ptr<NMOSNode> NMOSNode::initWithHTTPPort(std::int32_t, const std::string&, const std::string&,
                                                     const std::string&, const std::optional<std::string>&,
                                                     std::int32_t, const std::optional<std::string>&,
                                                     const std::optional<std::string>&, const std::string&,
                                                     std::string* error)
{
    if (error) {
        *error = "not built yet";
    }
    return nullptr;
}
bool isValidUUID(std::string_view) { return false; }
bool isValidIPv4Address(std::string_view) { return false; }
std::string canonicalUUID(std::string_view text) { return std::string(text); }
}  // namespace nmos
