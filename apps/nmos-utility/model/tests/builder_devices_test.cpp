// The builder's device list: completions land on the device they name,
// whatever happened to the list in between.

#include "apps/nmos-utility/model/builder_devices.h"

#include <gtest/gtest.h>

namespace {

using namespace pellory;
using Format = PelloryNMOSDaemonClientModel::MediaFormat;

BuilderDevice device(const std::string& id)
{
    return BuilderDevice{id, "Label " + id, "", {}, {}};
}

// Keeps the list's own order, so comparing the result checks the order of the devices as well as
// which ones are left.
std::vector<std::string> ids(const BuilderDeviceList& list)
{
    std::vector<std::string> out;
    for (const auto& d : list.devices()) {
        out.push_back(d.id);
    }
    return out;
}

TEST(BuilderDeviceList, AnEndpointCompletionLandsOnItsDeviceAfterAnEarlierDeviceWasRemoved)
{
    BuilderDeviceList list;
    list.append(device("A"));
    list.append(device("B"));
    list.append(device("C"));
    // A card asked for a sender while "C" was third; "A" goes before the
    // answer arrives, so "C" is second by then.
    ASSERT_TRUE(list.removeDevice("A"));
    // "C" was at index 2 when asked for and is at index 1 now. A completion that had kept the
    // index would point past the end of {B, C}; going by ID still finds the device.
    ASSERT_TRUE(list.addSender("C", BuilderEndpoint{"S1", "Out", "", "", Format::audio}));
    ASSERT_TRUE(list.addReceiver("B", BuilderEndpoint{"R1", "In", "", "", Format::video}));
    EXPECT_EQ(ids(list), (std::vector<std::string>{"B", "C"}));
    // Each device is also checked for the endpoint meant for the other, so one that landed on the
    // wrong card would show.
    EXPECT_TRUE(list.find("B")->senders.empty());
    ASSERT_EQ(list.find("C")->senders.size(), 1u);
    EXPECT_EQ(list.find("C")->senders[0].id, "S1");
    ASSERT_EQ(list.find("B")->receivers.size(), 1u);
    EXPECT_TRUE(list.find("C")->receivers.empty());
}

TEST(BuilderDeviceList, ACompletionForADeviceNoLongerListedChangesNothing)
{
    BuilderDeviceList list;
    list.append(device("A"));
    list.append(device("B"));
    // Removed before the observer is attached, so this successful removal is not counted below.
    ASSERT_TRUE(list.removeDevice("B"));
    int changes = 0;
    auto token = list.observe([&](apps::common::ChangePhase phase, apps::common::PropertyName) {
        // Adds 1 for a didChange and 0 for any other phase.
        changes += phase == apps::common::ChangePhase::didChange;
    });
    EXPECT_FALSE(list.addSender("B", BuilderEndpoint{"S1", "Out", "", "", Format::video}));
    // Here the device is listed but the sender is not, which must be refused just as silently as
    // an unknown device.
    EXPECT_FALSE(list.removeSender("A", "nope"));
    EXPECT_FALSE(list.removeDevice("B"));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(list.find("A")->senders.empty());
}

TEST(BuilderDeviceList, RemovalsKeepTheOrderOfTheOthersAndEndpointsGoByID)
{
    BuilderDeviceList list;
    for (const char* id : {"A", "B", "C", "D"}) {
        list.append(device(id));
    }
    list.addSender("D", BuilderEndpoint{"S1", "1", "", "", Format::video});
    list.addSender("D", BuilderEndpoint{"S2", "2", "", "", Format::data});
    list.addReceiver("D", BuilderEndpoint{"R1", "1", "", "", Format::vanc});
    // Taking "B" from the middle moves "D" from index 3 to 2 after its endpoints were added; they
    // must move with it.
    ASSERT_TRUE(list.removeDevice("B"));
    EXPECT_EQ(ids(list), (std::vector<std::string>{"A", "C", "D"}));
    ASSERT_TRUE(list.removeSender("D", "S1"));
    ASSERT_TRUE(list.removeReceiver("D", "R1"));
    ASSERT_EQ(list.find("D")->senders.size(), 1u);
    // S1 was added first, so finding S2 left at index 0 shows that the removal matched the ID and
    // not the last entry.
    EXPECT_EQ(list.find("D")->senders[0].id, "S2");
    EXPECT_TRUE(list.find("D")->receivers.empty());
}

}  // namespace
