#pragma once
// A running server for a test: its own static folder below a fresh root, a
// port chosen by the system, and a serial queue standing in for the
// application's main thread.

#include "apps/common/queue_main_thread.h"
#include "apps/utility/web/kdv_http_server.h"
#include "platform/dispatch/dispatch.h"
#include "tests/support/temp_root.h"

#include <filesystem>
#include <memory>

namespace webtest {

class ServerFixture {
public:
    explicit ServerFixture(utility::web::KDVHTTPServer::Settings settings = {})
        : main_(std::make_unique<platform::dispatch::SerialQueue>("main")),
          mainThread_(std::make_unique<apps::common::QueueMainThread>(*main_)),
          folder_(root_.path() / "Library/WebServer/Documents")
    {
        std::filesystem::create_directories(folder_);
        server_ = std::make_unique<utility::web::KDVHTTPServer>(folder_, 0, *mainThread_, std::move(settings));
    }
    ~ServerFixture()
    {
        server_.reset();
        main_->shutdown();
    }

    utility::web::KDVHTTPServer& server() { return *server_; }
    std::uint16_t port() const { return server_->boundPort(); }
    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& root() const { return root_.path(); }
    platform::dispatch::SerialQueue& mainQueue() { return *main_; }

private:
    test::TempRoot root_;
    std::unique_ptr<platform::dispatch::SerialQueue> main_;
    std::unique_ptr<apps::common::QueueMainThread> mainThread_;
    std::filesystem::path folder_;
    std::unique_ptr<utility::web::KDVHTTPServer> server_;
};

}  // namespace webtest
