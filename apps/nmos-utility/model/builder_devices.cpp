/*
 * Changes the device list by copy and replace: a change is made on a copy of devices_, which
 * assign() then puts in place under the name "devices", the name that readers report to access().
 * Endpoint changes share edit(), which finds the device by ID and drops the copy if nothing came
 * of the change.
 */
#include "apps/nmos-utility/model/builder_devices.h"

#include <algorithm>

namespace pellory {

const BuilderDevice* BuilderDeviceList::find(const std::string& id) const
{
    access("devices");
    const auto it = std::find_if(devices_.begin(), devices_.end(), [&](const BuilderDevice& d) { return d.id == id; });
    // Points into devices_, so use it at once: a later change to the list may leave it dangling.
    return it == devices_.end() ? nullptr : &*it;
}

void BuilderDeviceList::append(BuilderDevice device)
{
    auto next = devices_;
    next.push_back(std::move(device));
    assign(devices_, std::move(next), "devices");
}

bool BuilderDeviceList::removeDevice(const std::string& id)
{
    auto next = devices_;
    const auto removed = std::erase_if(next, [&](const BuilderDevice& d) { return d.id == id; });
    // Assigned even when no device matched, unlike in edit().
    assign(devices_, std::move(next), "devices");
    return removed > 0;
}

template <typename Edit>
bool BuilderDeviceList::edit(const std::string& deviceID, Edit&& change)
{
    auto next = devices_;
    const auto it = std::find_if(next.begin(), next.end(), [&](const BuilderDevice& d) { return d.id == deviceID; });
    if (it == next.end()) {
        return false;
    }
    // False means that nothing changed, such as an unknown sender ID. The copy is dropped and
    // assign() is not called.
    if (!change(*it)) {
        return false;
    }
    assign(devices_, std::move(next), "devices");
    return true;
}

bool BuilderDeviceList::addSender(const std::string& deviceID, BuilderEndpoint sender)
{
    return edit(deviceID, [&](BuilderDevice& d) {
        d.senders.push_back(std::move(sender));
        return true;
    });
}

bool BuilderDeviceList::addReceiver(const std::string& deviceID, BuilderEndpoint receiver)
{
    return edit(deviceID, [&](BuilderDevice& d) {
        d.receivers.push_back(std::move(receiver));
        return true;
    });
}

bool BuilderDeviceList::removeSender(const std::string& deviceID, const std::string& senderID)
{
    return edit(deviceID, [&](BuilderDevice& d) {
        return std::erase_if(d.senders, [&](const BuilderEndpoint& e) { return e.id == senderID; }) > 0;
    });
}

bool BuilderDeviceList::removeReceiver(const std::string& deviceID, const std::string& receiverID)
{
    return edit(deviceID, [&](BuilderDevice& d) {
        return std::erase_if(d.receivers, [&](const BuilderEndpoint& e) { return e.id == receiverID; }) > 0;
    });
}

}  // namespace pellory
