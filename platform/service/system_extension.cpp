/*
 * Activates or deactivates one driver extension off the caller's thread and reports the outcome to
 * a delegate on the request's serial queue. A factory makes the request, submitRequest gives it a
 * thread of its own, and run() works through AppService: it checks the status, reads the
 * description, removes a registration being replaced and registers anew. Delegate calls are posted
 * to the queue, while the file and process work stays on the worker thread.
 */
#include "platform/service/system_extension.h"
#include "platform/base/file_stream.h"

#include "platform/base/bounded_json.h"

#include <future>
#include <sstream>
#include <thread>

namespace platform::service {

ExtensionRequest::ExtensionRequest(Kind kind, std::string identifier, dispatch::SerialQueue& queue,
                                   std::filesystem::path bundleDir, Backend backend)
    : kind_(kind), identifier_(std::move(identifier)), queue_(queue), bundleDir_(std::move(bundleDir)),
      backend_(backend)
{
}

// The request must be owned by a shared_ptr, because run() calls shared_from_this() to keep it
// alive until the queued report has run.
std::shared_ptr<ExtensionRequest> ExtensionRequest::activationRequest(std::string identifier,
                                                                      dispatch::SerialQueue& queue,
                                                                      std::filesystem::path bundleDir, Backend backend)
{
    return std::shared_ptr<ExtensionRequest>(
        new ExtensionRequest(Kind::Activation, std::move(identifier), queue, std::move(bundleDir), backend));
}

std::shared_ptr<ExtensionRequest> ExtensionRequest::deactivationRequest(std::string identifier,
                                                                        dispatch::SerialQueue& queue,
                                                                        std::filesystem::path bundleDir,
                                                                        Backend backend)
{
    return std::shared_ptr<ExtensionRequest>(
        new ExtensionRequest(Kind::Deactivation, std::move(identifier), queue, std::move(bundleDir), backend));
}

// Blocks while the delegate decides on a replacement, so it must not run on queue_ itself: the
// serial queue could not reach the question while run() waits for its answer.
void ExtensionRequest::run()
{
    AppService extension = AppService::systemExtension(identifier_, bundleDir_, backend_);
    // The delegate is locked only when the queued block runs; if it is gone by then, the outcome
    // is dropped.
    auto fail = [self = shared_from_this()](std::string error) {
        self->queue_.async([self, error = std::move(error)] {
            if (auto delegate = self->delegate_.lock()) {
                delegate->didFailWithError(*self, error);
            }
        });
    };
    auto finish = [self = shared_from_this()] {
        self->queue_.async([self] {
            if (auto delegate = self->delegate_.lock()) {
                delegate->didFinishWithResult(*self, RequestResult::Completed);
            }
        });
    };
    std::string error;
    if (kind_ == Kind::Deactivation) {
        if (extension.status() != Status::Enabled) {
            fail("extension " + identifier_ + " is not activated");
        } else if (!extension.unregisterService(&error)) {
            fail(error);
        } else {
            finish();
        }
        return;
    }
    if (extension.status() == Status::NotFound) {
        fail("extension " + identifier_ + " not found in " + extension.descriptionPath().parent_path().string());
        return;
    }
    platform::base::InputFile in(extension.descriptionPath());
    std::stringstream text;
    text << in.rdbuf();
    const auto description = parseLaunchDescription(text.str(), bundleDir_.empty() ? programFolder() : bundleDir_, &error);
    // The label must equal the requested identifier: a description labelled "b" found for "a" ends
    // with "extension description names b".
    if (!description || description->label != identifier_) {
        fail(description ? "extension description names " + description->label : error);
        return;
    }
    if (extension.status() == Status::Enabled) {
        // A record that does not parse to an object yields an empty program path, so the delegate
        // is still asked.
        const auto record = base::parseBoundedJsonOrDiscarded([&] {
            platform::base::InputFile r(extension.recordPath());
            std::stringstream t;
            t << r.rdbuf();
            return t.str();
        }());
        const ExtensionProperties existing{identifier_,
                                           record.is_object() ? record.value("program", std::string()) : std::string()};
        const ExtensionProperties replacement{identifier_, description->program};
        std::promise<ReplacementAction> answer;
        // Capturing locals by reference works because run() waits below until the answer is set.
        // With no delegate left, the answer is Replace.
        const bool asked = queue_.async([&] {
            auto delegate = delegate_.lock();
            answer.set_value(delegate ? delegate->actionForReplacingExtension(*this, existing, replacement)
                                      : ReplacementAction::Replace);
        });
        // If the queue refused the block, nobody sets the promise; testing `asked` first avoids
        // waiting forever and counts as a cancellation.
        if (!asked || answer.get_future().get() != ReplacementAction::Replace) {
            fail("the replacement of " + identifier_ + " was canceled");
            return;
        }
        if (!extension.unregisterService(&error)) {
            fail(error);
            return;
        }
    }
    if (!extension.registerService(&error)) {
        fail(error);
        return;
    }
    finish();
}

ExtensionManager& ExtensionManager::sharedManager()
{
    static ExtensionManager manager;
    return manager;
}

void ExtensionManager::submitRequest(std::shared_ptr<ExtensionRequest> request)
{
    // The captured shared_ptr keeps the request alive in the detached thread. An exception leaving
    // the thread function would terminate the process, so it becomes a failure report.
    std::thread([request] {
        try {
            request->run();
        } catch (const std::exception& e) {
            // The message is copied because the exception is gone by the time the queue runs the
            // block.
            request->queue_.async([request, text = std::string(e.what())] {
                if (auto delegate = request->delegate_.lock()) {
                    delegate->didFailWithError(*request, text);
                }
            });
        }
    }).detach();
}

}  // namespace platform::service
