/*
 * Runs an nginx child process out of a private scratch folder. After create has made the folder
 * and the caller has filled www(), start picks a port, writes the configuration around it, spawns
 * the binary and polls with the HTTP client until the expected answer arrives. The destructor
 * stops the child and then removes the folder, unless a failed start has set keepScratch_.
 */
#include "bench/support/nginx_peer.h"

#include "bench/support/http_load_client.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

std::unique_ptr<NginxPeer> NginxPeer::create(const std::string& name, NginxSettings settings)
{
    std::string pattern = "/tmp/" + name + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return nullptr;
    }
    return std::unique_ptr<NginxPeer>(new NginxPeer(pattern, std::move(settings)));
}

// www_ is built from the member scratch_, not the moved-from parameter, so scratch_ must stay
// declared first.
NginxPeer::NginxPeer(std::filesystem::path scratch, NginxSettings settings)
    : scratch_(std::move(scratch)), www_(scratch_ / "www"), settings_(std::move(settings))
{
    std::filesystem::create_directories(www_);
    // nginx's workers may run as an unprivileged user: they read the files.
    std::filesystem::permissions(scratch_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
}

NginxPeer::~NginxPeer()
{
    // nginx has to be gone before its folder is; the error_code overload below keeps a failed
    // removal from throwing out of the destructor.
    stop();
    if (!keepScratch_) {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }
}

void NginxPeer::writeConfiguration() const
{
    const bool tuned = settings_.manyKeptAlive;
    // The stream is a temporary, closed at the end of this statement, so the file is written out
    // before nginx is spawned. With daemon off the spawned process stays in the foreground, and
    // pid_ remains the one to signal and wait for.
    std::ofstream(scratch_ / "nginx.conf")
        << "daemon off;\n"
        << (settings_.singleProcess ? "master_process off;\n" : "") << "worker_processes " << settings_.workers
        << ";\n"
        << "pid " << (scratch_ / "nginx.pid").string() << ";\n"
        << "error_log " << (scratch_ / "error.log").string() << ";\n"
        << (tuned ? "worker_rlimit_nofile 8192;\n" : "") << "events { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n  default_type application/json;\n"
        << (tuned ? "  keepalive_requests 100000000;\n  keepalive_timeout 60s;\n" : "")
        << "  client_body_temp_path " << (scratch_ / "body").string() << ";\n"
        << "  proxy_temp_path " << (scratch_ / "proxy").string() << ";\n"
        << "  fastcgi_temp_path " << (scratch_ / "fastcgi").string() << ";\n"
        << "  uwsgi_temp_path " << (scratch_ / "uwsgi").string() << ";\n"
        << "  scgi_temp_path " << (scratch_ / "scgi").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << (tuned ? " backlog=4096" : "") << ";\n"
        << "    location / { root " << www_.string() << "; }\n  }\n}\n";
}

bool NginxPeer::start(const std::string& target, std::size_t bodySize)
{
    port_ = freeLoopbackPort();
    writeConfiguration();
    // argv needs writable char pointers, hence the non-const local strings, which must outlive the
    // posix_spawn call.
    std::string binary = settings_.binary;
    std::string prefix = scratch_.string() + "/";
    std::string configuration = (scratch_ / "nginx.conf").string();
    const std::string errorLog = (scratch_ / "error.log").string();
    std::string errorLogArgument = errorLog;
    std::string p = "-p", c = "-c", e = "-e";
    std::vector<char*> argv = {binary.data(), p.data(), prefix.data(), c.data(), configuration.data(),
                               e.data(),      errorLogArgument.data(), nullptr};
    if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        std::fprintf(stderr, "cannot start %s\n", binary.c_str());
        keepScratch_ = true;
        return false;
    }
    const std::string probe = getRequest(target, true);
    // 500 pauses of 20 ms make about 10 s; until nginx listens, the connection fails and the empty
    // answer just leads to another try.
    for (int attempt = 0; attempt < 500; ++attempt) {
        const auto answer = fetchOnce(port_, probe);
        // The parameter bodySize hides the function of that name, hence the bench:: qualifier.
        if (answer.compare(0, 12, "HTTP/1.1 200") == 0 && bench::bodySize(answer) == bodySize) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "nginx did not answer; see %s\n", errorLog.c_str());
    stop();
    keepScratch_ = true;
    return false;
}

void NginxPeer::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // Makes a second call do nothing, as when the destructor follows a failed start, so a
        // reaped pid is not signalled again.
        pid_ = -1;
    }
}

}  // namespace bench
