#pragma once
// The records the NMOS builder keeps of what it created on the daemon, and
// the list that the builder window and its device cards share.
//
// Every change that a daemon completion brings is applied to the device
// named by its ID, never to a position in the list: between a request and
// its completion other devices may have been added or removed, so a
// position taken at the request may name another device by then. A
// completion for a device that is no longer listed changes nothing.
//
// Threads: main thread only, like the views.

#include "apps/common/observable.h"
#include "apps/nmos-utility/model/nmos_daemon_client_model.h"

#include <string>
#include <vector>

namespace pellory {

struct BuilderEndpoint {
    std::string id;
    std::string label;
    std::string descriptionText;
    std::string groupLabel;
    PelloryNMOSDaemonClientModel::MediaFormat format = PelloryNMOSDaemonClientModel::MediaFormat::video;

    bool operator==(const BuilderEndpoint&) const = default;
};

struct BuilderDevice {
    std::string id;
    std::string label;
    std::string descriptionText;
    std::vector<BuilderEndpoint> senders;
    std::vector<BuilderEndpoint> receivers;

    bool operator==(const BuilderDevice&) const = default;
};

class BuilderDeviceList : public apps::common::Observable {
public:
    const std::vector<BuilderDevice>& devices() const
    {
        access("devices");
        return devices_;
    }
    // The device with `id`, or nullptr.
    const BuilderDevice* find(const std::string& id) const;

    void append(BuilderDevice device);
    // Removes every device with `id`; the others keep their order. True
    // when one was listed.
    bool removeDevice(const std::string& id);
    // Appends to the device with `deviceID`; false when it is not listed.
    bool addSender(const std::string& deviceID, BuilderEndpoint sender);
    bool addReceiver(const std::string& deviceID, BuilderEndpoint receiver);
    bool removeSender(const std::string& deviceID, const std::string& senderID);
    bool removeReceiver(const std::string& deviceID, const std::string& receiverID);

private:
    template <typename Edit>
    bool edit(const std::string& deviceID, Edit&& change);

    std::vector<BuilderDevice> devices_;
};

}  // namespace pellory
