#include "daemons/nmos/sdp/sdp.h"

namespace nmos::sdp {
SDPDictionary dictionaryWithSDPString(std::string_view) { return {}; }
void commitSDPBlock(const std::optional<SDPMediaBlock>&, SDPDictionary&) {}
void parseSDPAttribute(std::string_view, SDPDictionary&, std::string&) {}
std::string sdpStringWithDictionary(const SDPDictionary&, std::int64_t) { return {}; }
std::optional<std::string> sdpDictionaryUnsafeKey(const SDPDictionary&) { return std::nullopt; }
std::int64_t sdpIntegerValue(std::string_view) { return 0; }
double sdpDoubleValue(std::string_view) { return 0; }
}  // namespace nmos::sdp
