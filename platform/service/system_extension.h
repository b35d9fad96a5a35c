#pragma once
// Driver-extension activation requests: an application asks for an
// extension (by bundle identifier) to be activated or deactivated and
// follows the answers through a delegate, on a queue it names.
//
// On this platform an extension is a program described like a launch
// daemon, in <bundle>/SystemExtensions/<identifier> (its "Label" is the
// identifier); activating registers and starts it through AppService,
// deactivating stops and unregisters it. The system never asks for user
// approval here, so requestNeedsUserApproval is not called; a request
// always finishes with RequestResult::Completed or fails.
//
// Threads: submitRequest returns at once; the work runs on a thread of its
// own and every delegate call runs on the request's queue (the replacement
// question is answered there while the work waits for it).

#include "platform/dispatch/dispatch.h"
#include "platform/service/service.h"

#include <filesystem>
#include <memory>
#include <string>

namespace platform::service {

enum class ReplacementAction { Cancel = 0, Replace = 1 };
enum class RequestResult { Completed = 0, WillCompleteAfterReboot = 1 };

struct ExtensionProperties {
    std::string bundleIdentifier;
    std::filesystem::path program;
};

class ExtensionRequest;

class ExtensionRequestDelegate {
public:
    virtual ~ExtensionRequestDelegate() = default;
    virtual ReplacementAction actionForReplacingExtension(const ExtensionRequest& request,
                                                          const ExtensionProperties& existing,
                                                          const ExtensionProperties& replacement) = 0;
    virtual void requestNeedsUserApproval(const ExtensionRequest& request) = 0;
    virtual void didFinishWithResult(const ExtensionRequest& request, RequestResult result) = 0;
    virtual void didFailWithError(const ExtensionRequest& request, const std::string& error) = 0;
};

class ExtensionRequest : public std::enable_shared_from_this<ExtensionRequest> {
public:
    enum class Kind { Activation, Deactivation };

    static std::shared_ptr<ExtensionRequest> activationRequest(std::string identifier,
                                                               dispatch::SerialQueue& queue,
                                                               std::filesystem::path bundleDir = {},
                                                               Backend backend = Backend::Auto);
    static std::shared_ptr<ExtensionRequest> deactivationRequest(std::string identifier,
                                                                 dispatch::SerialQueue& queue,
                                                                 std::filesystem::path bundleDir = {},
                                                                 Backend backend = Backend::Auto);

    // Held weakly: the delegate's owner keeps it.
    void setDelegate(std::weak_ptr<ExtensionRequestDelegate> delegate) { delegate_ = std::move(delegate); }
    const std::string& identifier() const { return identifier_; }
    Kind kind() const { return kind_; }

private:
    friend class ExtensionManager;
    ExtensionRequest(Kind kind, std::string identifier, dispatch::SerialQueue& queue, std::filesystem::path bundleDir,
                     Backend backend);
    void run();

    Kind kind_;
    std::string identifier_;
    dispatch::SerialQueue& queue_;
    std::filesystem::path bundleDir_;
    Backend backend_;
    std::weak_ptr<ExtensionRequestDelegate> delegate_;
};

class ExtensionManager {
public:
    static ExtensionManager& sharedManager();
    // Starts the request; its outcome reaches the delegate on its queue.
    void submitRequest(std::shared_ptr<ExtensionRequest> request);
};

}  // namespace platform::service
