// Fuzz target of a registry's DNS-SD TXT records: any bytes as the TXT
// record's data (length-prefixed "key=value" strings), as a resolver hands
// them on, read for the protocol, the API versions, authorisation and the
// priority, and judged usable or not.
#include "daemons/nmos/node/dnssd.h"

#include <avahi-common/strlst.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    AvahiStringList* txt = nullptr;
    if (avahi_string_list_parse(data, size, &txt) != 0) {
        return 0;
    }
    (void)nmos::detail::readRegistryTxt(txt).usable();
    avahi_string_list_free(txt);
    return 0;
}
