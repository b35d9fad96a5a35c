#include "driver-client/zirDext.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include "driver-client/zirDriverClient.h"

namespace {

zirDriverClient::ClientList& clients()
{
    // Never destroyed by the runtime: the clients are released by an exit
    // handler registered after the transport's own statics exist, so that
    // they close their connections while the transport is still there.
    static auto* list = new zirDriverClient::ClientList();
    return *list;
}

void releaseClients()
{
    clients().clear();
}

}  // namespace

extern "C" int zirDext_new(void)
{
    try {
        auto found = zirDriverClient::enumerateDevices(ZIRUIO_SERVICE_NAME);
        static std::once_flag exitHandler;
        std::call_once(exitHandler, [] { std::atexit(releaseClients); });
        clients() = std::move(found);
        return clients().empty() ? 1 : 0;
    } catch (const std::exception&) {
        return 1;
    }
}

extern "C" int zirDext_get_selected_ptp_card(void)
{
    const auto& list = clients();
    int position = 0;
    for (const auto& client : list) {
        if (client && (client->device_config().ptp_selected & 1u) != 0) {
            return position;
        }
        ++position;
    }
    return position;
}
