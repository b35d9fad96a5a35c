// Fuzz target of the SDP reader: any bytes are read without a crash, and the
// writer turns whatever was read back into a file of whole CR LF lines (no
// value can smuggle in a line of its own) that reads again.
#include "daemons/nmos/sdp/sdp.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto dictionary = nmos::sdp::dictionaryWithSDPString(text);
    const std::int64_t format = size > 0 ? static_cast<std::int64_t>(data[0] % 4) : 0;
    const std::string written = nmos::sdp::sdpStringWithDictionary(dictionary, format);
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '\r' || written[i] == '\n') {
            if (written[i] != '\r' || i + 1 >= written.size() || written[i + 1] != '\n' || i == lineStart) {
                std::abort();
            }
            ++i;
            lineStart = i + 1;
        }
    }
    if (lineStart != written.size()) {
        std::abort();
    }
    (void)nmos::sdp::dictionaryWithSDPString(written);
    return 0;
}
