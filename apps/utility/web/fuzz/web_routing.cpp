// Fuzz target of the web server past its parser: any bytes as one request,
// read with the server's parser and limits and routed as a connection
// routes it (static files below the root folder, route handlers, the
// fallback); bytes that make no request are looked up as a static file
// path. The root folder holds files, a folder, and links that point inside
// and outside of it: whatever is asked, no file outside the root is served.
#include "apps/utility/web/http_types.h"
#include "apps/utility/web/kdv_http_server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using utility::web::KDVHTTPServer;

struct Site {
    fs::path folder;  // holds the root and a file beside it
    fs::path root;
    std::unique_ptr<KDVHTTPServer> server;

    Site()
    {
        char name[] = "/tmp/zir-web-routing-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            std::abort();
        }
        folder = name;
        root = folder / "root";
        fs::create_directories(root / "css");
        std::ofstream(root / "index.html") << "<html></html>";
        std::ofstream(root / "css" / "site.css") << "body{}";
        std::ofstream(root / ".hidden.txt") << "hidden";
        std::ofstream(folder / "outside.txt") << "outside";
        fs::create_symlink(folder / "outside.txt", root / "outside_link.txt");
        fs::create_symlink(folder, root / "up");
        fs::create_symlink("css", root / "styles");
        fs::create_symlink("/etc", root / "etc");
        server = std::make_unique<KDVHTTPServer>(root, 0, [](std::function<void()> work) { work(); });
        server->handlers["GET"]["/cards"] = [](const KDVHTTPServer::Request&) {
            return KDVHTTPServer::Response::text("[]", 200, "application/json");
        };
        server->handlers["POST"]["/echo"] = [](const KDVHTTPServer::Request& request) {
            return KDVHTTPServer::Response::text(request.body, 200);
        };
        root = fs::canonical(root);
    }
    ~Site()
    {
        server.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);  // links are removed, not followed
    }
};

Site& site()
{
    static Site s;
    return s;
}

// A file answer must be a file below the root, whichever way it was named.
void checkServed(const KDVHTTPServer::Response& response, const fs::path& root)
{
    if (!response.file) {
        return;
    }
    std::error_code error;
    const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(response.file->fd.get()), error);
    if (error) {
        __builtin_trap();
    }
    const fs::path relative = opened.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Site& s = site();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const utility::web::HeadLimits limits{s.server->settings().maxHeadBytes, s.server->settings().maxBodyBytes};
    const auto result = utility::web::readRequest(bytes, limits);
    if (const auto* request = std::get_if<utility::web::Request>(&result)) {
        checkServed(s.server->route(*request), s.root);
    } else {
        if (const auto file = s.server->serveStaticFile(std::string(bytes))) {
            checkServed(*file, s.root);
        }
    }
    return 0;
}
