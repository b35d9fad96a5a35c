// The app-group preference store is a file other programs may have
// written: its parser must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "streaming/core/system/qvn_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto values = qvn::parseAppGroupSuite(text);
    for (const auto& [key, value] : values) {
        (void)key;
        (void)value;
    }
    return 0;
}
