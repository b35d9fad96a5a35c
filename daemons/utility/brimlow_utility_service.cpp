/*
 * Keeps the configuration document in memory in step with the file on disk and passes changes on
 * to clients. The handlers registered in addOwnMethods move their work to the configuration queue,
 * where the cached bytes are read and replaced. A document that was stored, or that a reload found
 * to differ, then goes to the notify queue, which calls the clients one after another. The reply
 * is sent before that broadcast is queued. Instances come from create(), since the handlers need
 * an owning shared_ptr.
 */
#include "daemons/utility/brimlow_utility_service.h"

#include "daemons/utility/protocol.h"
#include "platform/base/bounded_json.h"
#include "platform/log/log.h"

#include <cmath>

namespace brimlow {

namespace xpc = platform::xpc;
using platform::log::Type;

namespace {

const platform::log::Log& log()
{
    return platform::log::defaultLog();
}

daemons::DaemonConfig utilityConfig()
{
    daemons::DaemonConfig config;
    config.programName = "BrimlowUtilityDaemon";
    config.machServiceName = kUtilityMachServiceName;
    config.serviceClassName = "BrimlowUtilityService";
    config.configurationQueueLabel = "com.pelloryworks.brimlow.configuration";
    config.settingsFolder = "Brimlow/.BrimlowUtilityService";
    config.version = kUtilityDaemonVersion;
    config.exportedInterface = BrimlowUtilityServiceProtocol();
    config.callbackInterface = BrimlowDaemonClientListener();
    config.terminateOnMainQueue = false;
    return config;
}

}  // namespace

// The event carries the whole document, so a client can take the new configuration from it without
// asking for it again.
xpc::Dictionary configurationChangeEvent(const xpc::Data& document)
{
    return {{"event", xpc::Value("configurationChange")}, {"configurationData", xpc::Value(document)}};
}

BrimlowUtilityService::BrimlowUtilityService() : DaemonService(utilityConfig()) {}

std::shared_ptr<BrimlowUtilityService> BrimlowUtilityService::create()
{
    // The constructor is private, which rules out std::make_shared; the shared_ptr must own the
    // object before a handler calls shared_from_this().
    std::shared_ptr<BrimlowUtilityService> service(new BrimlowUtilityService());
    log().write(Type::Default, "BrimlowUtilityService: >>>> LAUNCHING");
    service->loadAtLaunch();
    return service;
}

void BrimlowUtilityService::loadAtLaunch()
{
    if (!configurationFileURL()) {
        return;
    }
    xpc::Data bytes = readConfiguration();
    // Empty bytes count as no configuration: the cache stays unset, and getConfigurationData
    // answers with null instead of zero bytes.
    if (bytes.empty()) {
        log().write(Type::Default, "BrimlowUtilityService: no configuration found on disk at launch.");
        return;
    }
    // The version is read first because the next line moves the bytes away. That line uses sync,
    // so the cache is filled before create() returns.
    const std::int64_t version = configurationVersionFromData(bytes);
    configurationQueue().sync([&] { configurationData_ = std::move(bytes); });
    if (version == kSchemaVersion) {
        log().write(Type::Default, "BrimlowUtilityService: configuration on disk matches schema version " +
                                       std::to_string(kSchemaVersion) + ".");
    } else {
        log().write(Type::Default, "BrimlowUtilityService: configuration on disk is schema version " +
                                       std::to_string(version) + "; this build understands version " +
                                       std::to_string(kSchemaVersion) +
                                       ". The Brimlow Utility app will migrate and re-save it.");
    }
}

void BrimlowUtilityService::addOwnMethods(xpc::ExportedObject& object)
{
    // The handlers hold only a weak pointer, so an exported object does not keep the service
    // alive; a call that arrives after the service is gone does nothing.
    const std::weak_ptr<BrimlowUtilityService> weak =
        std::static_pointer_cast<BrimlowUtilityService>(shared_from_this());
    auto bind = [weak](void (BrimlowUtilityService::*method)(const xpc::CallContext&, xpc::Array, xpc::Reply)) {
        return [weak, method](const xpc::CallContext& context, xpc::Array arguments, xpc::Reply reply) {
            if (auto self = weak.lock()) {
                ((*self).*method)(context, std::move(arguments), std::move(reply));
            }
        };
    };
    object.handle("getConfigurationData:", bind(&BrimlowUtilityService::getConfigurationData));
    object.handle("setConfigurationData:reply:", bind(&BrimlowUtilityService::setConfigurationData));
    object.handle("reloadConfigurationFromDiskForClientID:reply:",
                  bind(&BrimlowUtilityService::reloadConfigurationFromDiskForClientID));
}

std::int64_t BrimlowUtilityService::configurationVersionFromData(const xpc::Data& data)
{
    if (data.empty()) {
        return 0;
    }
    const auto doc = platform::base::parseBoundedJsonOrDiscarded(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (doc.is_discarded() || !doc.is_object()) {
        return 0;
    }
    const auto it = doc.find("version");
    if (it == doc.end()) {
        return 1;
    }
    if (it->is_boolean()) {
        return it->get<bool>() ? 1 : 0;
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    if (it->is_number_float()) {
        const double d = std::trunc(it->get<double>());
        // Casting a double outside the range of int64_t is undefined, so the bounds lie just
        // inside it (INT64_MAX is about 9.22e18). 1e19 gives INT64_MAX, while -4.7 is truncated to
        // -4.
        if (d >= 9.2e18) {
            return INT64_MAX;
        }
        if (d <= -9.2e18) {
            return INT64_MIN;
        }
        return static_cast<std::int64_t>(d);
    }
    // A string, null, array or nested object as "version" ends here and counts the same as a
    // missing key.
    return 1;
}

void BrimlowUtilityService::getConfigurationData(const xpc::CallContext&, xpc::Array, xpc::Reply reply)
{
    if (!reply.wanted()) {
        return;
    }
    auto self = std::static_pointer_cast<BrimlowUtilityService>(shared_from_this());
    // Reading on the queue keeps this from racing with a store or a reload. An unset cache is sent
    // as null, which the interface allows for this reply.
    configurationQueue().async([self, reply] {
        reply({self->configurationData_ ? xpc::Value(*self->configurationData_) : xpc::Value()});
    });
}

void BrimlowUtilityService::setConfigurationData(const xpc::CallContext&, xpc::Array arguments, xpc::Reply reply)
{
    xpc::Data document = arguments.at(0).asData();
    // The size is checked before anything is queued, so a refused document touches neither the
    // cache nor the file. A document of exactly kMaxDocumentBytes passes.
    if (document.size() > daemons::kMaxDocumentBytes) {
        log().write(Type::Error, "BrimlowUtilityService: refused a configuration of " +
                                     std::to_string(document.size()) + " bytes");
        reply.fail(xpc::ErrorCode::TooLarge,
                   "configuration above " + std::to_string(daemons::kMaxDocumentBytes) + " bytes");
        return;
    }
    auto self = std::static_pointer_cast<BrimlowUtilityService>(shared_from_this());
    configurationQueue().async([self, reply, document = std::move(document)] {
        // The cache is what is on disk: a document that could not be stored
        // (a full or read-only folder) leaves it as it was and is told to
        // nobody.
        std::optional<xpc::Data> stored = std::move(self->configurationData_);
        // bytesToWrite() hands out the cache, so the new document has to be in it before the write
        // starts; the old one waits in stored for a failure.
        self->configurationData_ = document;
        // On the configuration queue the write runs at once, so the reply
        // goes out before the broadcast is queued.
        self->writeConfiguration([&](bool ok) {
            // The callback holds stored and document by reference, which works only because it
            // runs before this block returns.
            if (!ok) {
                self->configurationData_ = std::move(stored);
            }
            reply({xpc::Value(ok)});
            if (ok) {
                self->broadcastConfigurationChangeEvent(configurationChangeEvent(document));
            }
        });
    });
}

void BrimlowUtilityService::reloadConfigurationFromDiskForClientID(const xpc::CallContext&, xpc::Array arguments,
                                                                   xpc::Reply reply)
{
    const std::string clientID = arguments.at(0).asString();
    auto self = std::static_pointer_cast<BrimlowUtilityService>(shared_from_this());
    configurationQueue().async([self, reply, clientID] {
        bool changed = false;
        if (self->configurationFileURL()) {
            xpc::Data bytes = self->readConfiguration();  // already on the queue: runs in place
            // The comparison is by bytes, so a change of white space alone counts as a change. An
            // empty read leaves the cached document in place and is not reported as a change.
            if (!bytes.empty() && (!self->configurationData_ || bytes != *self->configurationData_)) {
                const std::int64_t version = configurationVersionFromData(bytes);
                self->configurationData_ = std::move(bytes);
                changed = true;
                log().write(Type::Default,
                            "BrimlowUtilityService: configuration reloaded from disk and differs from the cached "
                            "copy (on-disk schema version " +
                                std::to_string(version) + ", this build understands " +
                                std::to_string(kSchemaVersion) + ").");
            }
        }
        // This reply is declared as data only, so an unset cache goes out as empty data and not as
        // null.
        const xpc::Data copy = self->configurationData_.value_or(xpc::Data{});
        reply({xpc::Value(copy)});
        // The requesting client already has the document in its reply, so its ID is left out of
        // the broadcast. A store, in contrast, is announced to its sender as well.
        if (changed) {
            self->broadcastConfigurationChangeEvent(configurationChangeEvent(copy), clientID);
        }
    });
}

void BrimlowUtilityService::broadcastConfigurationChangeEvent(const xpc::Dictionary& event)
{
    broadcastConfigurationChangeEvent(event, std::nullopt);
}

void BrimlowUtilityService::broadcastConfigurationChangeEvent(const xpc::Dictionary& event,
                                                              const std::optional<std::string>& excludingClientID)
{
    auto self = std::static_pointer_cast<BrimlowUtilityService>(shared_from_this());
    notifyQueue_.async([self, event, excludingClientID] {
        // The snapshot is taken when the block runs, not when the change happened, so a client
        // registered in between is told too. Calling from this queue keeps the client calls off
        // the configuration queue.
        const auto proxies = self->clientProxiesSnapshot();
        for (const auto& [clientID, proxy] : proxies) {
            if (excludingClientID && *excludingClientID == clientID) {
                continue;
            }
            if (proxy.responds("configurationDidChange:")) {
                proxy.call("configurationDidChange:", {xpc::Value(event)});
            }
        }
    });
}

}  // namespace brimlow
