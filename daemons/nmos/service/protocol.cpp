/*
 * Describes both directions of the daemon's XPC traffic as tables: for each selector, the kinds an
 * argument may have, whether a reply follows and what that reply holds. The service table starts
 * from the methods common to the daemons and adds its own. Each table is built once, on the first
 * call of its function, and that same object is returned from then on. Handlers are bound by the
 * selector text, so a spelling changed here has to change wherever it is handled or called.
 */
#include "daemons/nmos/service/protocol.h"

#include "daemons/common/daemon_service.h"

namespace pellory {

using platform::xpc::Interface;
using platform::xpc::Kind;
using platform::xpc::kinds;
using platform::xpc::MethodSpec;

namespace {

// Strings a client may leave out (nil on the other side).
constexpr platform::xpc::KindSet kText = Kind::String | Kind::Null;
const std::vector<platform::xpc::KindSet> kBoolReply{kinds(Kind::Bool)};

}  // namespace

const Interface& PelloryNMOSDaemonServiceProtocol()
{
    static const Interface interface = [] {
        const std::vector<MethodSpec> common = daemons::commonMethods();
        std::vector<MethodSpec> methods;
        methods.push_back(common[0]);  // registerClient:reply:
        methods.push_back({"registerClient:identity:reply:", {Kind::Endpoint | Kind::Null, kText}, true,
                           {kinds(Kind::String)}});
        // The common list is split so that the identity form stands right after the plain
        // registration: entry 0 went in above, the rest follow here. This relies on the list not
        // being empty and on registerClient:reply: staying its first entry.
        methods.insert(methods.end(), common.begin() + 1, common.end());
        methods.push_back({"createDeviceWithLabel:description:deviceID:forClientID:reply:",
                           {kText, kText, kText, kText}, true, kBoolReply});
        methods.push_back({"addSenderFromDictionary:toDeviceID:forClientID:reply:",
                           {Kind::Dictionary | Kind::Null, kText, kText}, true, kBoolReply});
        methods.push_back({"addReceiverFromDictionary:toDeviceID:forClientID:reply:",
                           {Kind::Dictionary | Kind::Null, kText, kText}, true, kBoolReply});
        methods.push_back({"removeSenderID:fromDeviceID:forClientID:reply:", {kText, kText, kText}, true, kBoolReply});
        methods.push_back(
            {"removeReceiverID:fromDeviceID:forClientID:reply:", {kText, kText, kText}, true, kBoolReply});
        methods.push_back({"removeDeviceID:forClientID:reply:", {kText, kText}, true, kBoolReply});
        // The transport parameters are checked by the daemon (an array or NO).
        methods.push_back(
            {"updateSenderTransportParams:forSenderID:clientID:reply:", {platform::xpc::kAnyKind, kText, kText},
             true, kBoolReply});
        // Unlike the IDs around it, masterEnable may not be null, so the handler needs no rule for
        // a missing switch.
        methods.push_back(
            {"activateSenderID:masterEnable:forClientID:reply:", {kText, kinds(Kind::Bool), kText}, true, kBoolReply});
        methods.push_back({"getConfiguration:", {}, true, {kinds(Kind::Dictionary)}});
        // Any kind gets through the decoder, so a string sent in place of the dictionary reaches
        // the handler, which answers NO.
        methods.push_back({"updateConfiguration:reply:", {platform::xpc::kAnyKind}, true, kBoolReply});
        methods.push_back({"parseSDP:reply:", {platform::xpc::kAnyKind}, true, {kinds(Kind::Dictionary)}});
        return Interface("PelloryNMOSDaemonServiceProtocol", std::move(methods));
    }();
    return interface;
}

const Interface& PelloryNMOSDaemonClientListener()
{
    // No callback here has a reply, so the daemon learns nothing from them about what the client
    // did.
    static const Interface interface(
        "PelloryNMOSDaemonClientListener",
        {
            {"receiverDidActivateWithID:deviceID:sdpDictionary:",
             {kinds(Kind::String), kinds(Kind::String), kinds(Kind::Dictionary)}, false, {}},
            {"senderDidActivateWithID:deviceID:masterEnable:activeParameters:",
             {kinds(Kind::String), kinds(Kind::String), kinds(Kind::Bool), Kind::Dictionary | Kind::Null}, false, {}},
            {"configurationDidChange:", {kinds(Kind::Dictionary)}, false, {}, true},
        });
    return interface;
}

}  // namespace pellory
