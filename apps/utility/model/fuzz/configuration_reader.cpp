// Fuzz target: the configuration document reader. Its input comes from the
// configuration daemon (whatever a file on disk held) and from files the
// user imports. A document either reads whole or not at all; one that reads
// must write and read back to an equal configuration (apart from the
// version, which the writer always gives as 3).

#include "apps/utility/model/configuration.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto configuration = brimlow::Configuration::decode(bytes, &error);
    if (!configuration) {
        if (error.empty()) {
            std::abort();  // a refusal must say why
        }
        return 0;
    }
    for (const auto& text : {configuration->encodeUnsorted(), configuration->encodeSorted()}) {
        auto back = brimlow::Configuration::decode(text, &error);
        if (!back) {
            std::abort();  // what we write must read
        }
        back->setVersion(configuration->version());
        if (!back->isEqual(*configuration) || back->hash() != configuration->hash()) {
            std::abort();
        }
    }
    return 0;
}
