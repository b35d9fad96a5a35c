// Reads one request with the server's parser and limits, as a connection
// does over several reads.
#include "apps/utility/web/http_types.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const utility::web::HeadLimits limits{4096, 4096};
    const auto result = utility::web::readRequest(bytes, limits);
    if (const auto* request = std::get_if<utility::web::Request>(&result)) {
        // What the server does next with a request.
        (void)utility::web::isWebSocketUpgrade(*request);
        (void)utility::web::chooseSubprotocol(
            utility::web::parseWebSocketProtocols(request->header("sec-websocket-protocol").value_or("")), nullptr);
    }
    return 0;
}
