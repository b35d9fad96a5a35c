#include "sdk/rest/zirClient.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sdk/log/zirLog.h"

namespace {

namespace fs = std::filesystem;

// libcurl write function: collects the reply. It never stops a transfer,
// unless the reply cannot be held in memory (returning less than it was
// given makes libcurl fail the transfer instead of letting an exception
// through its C frames).
std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user)
{
    const std::size_t bytes = size * count;
    try {
        static_cast<std::string*>(user)->append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool hasBody(const std::string& method)
{
    return method == "POST" || method == "PATCH" || method == "DELETE";
}

// Whether a request whose transfer failed with `code` may have reached the
// server. Only failures before any connection was made are known to be
// harmless to repeat.
bool mayHaveReachedServer(CURL* handle, CURLcode code)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return false;
    case CURLE_OPERATION_TIMEDOUT: {
        // A time-out may strike while connecting or after the request went
        // out; a connect time or request bytes sent tell the two apart.
        curl_off_t connectUs = 0;
        long requestBytes = 0;
        curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connectUs);
        curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &requestBytes);
        return connectUs > 0 || requestBytes > 0;
    }
    default:
        return true;
    }
}

// A path fit for one log line: CR and LF shown as escapes.
std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether close succeeded (it may report a
    // delayed write error).
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }
    void reset() { close(); }

private:
    int fd_;
};

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The process umask, read without changing it (umask(2) would, for every
// thread at once).
mode_t currentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 022;
}

enum class WriteOutcome { Written, CannotCreate, WriteFailed };

// Puts `data` into `file`. A regular file (or a new one) is replaced
// atomically: the bytes go to a temporary file in the same folder, which is
// synced and renamed over the target, so that a failed write never leaves a
// half-written file where a good one was. Anything else (a device, a pipe) is
// written in place.
WriteOutcome writeFileReplacing(const std::string& file, std::string_view data)
{
    std::error_code ec;
    fs::path target(file);
    struct stat st {};
    const bool exists = ::stat(file.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode)) {
        if (::access(file.c_str(), W_OK) != 0) {
            return WriteOutcome::CannotCreate;
        }
        // Write through a symbolic link rather than replacing it.
        const fs::path resolved = fs::canonical(target, ec);
        if (!ec) {
            target = resolved;
        }
    } else if (exists) {
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!fd.valid()) {
            return WriteOutcome::CannotCreate;
        }
        const bool written = writeAll(fd.get(), data);
        return written && fd.close() ? WriteOutcome::Written : WriteOutcome::WriteFailed;
    }

    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temp = (dir / ".zir-download-XXXXXX").string();
    UniqueFd fd(::mkstemp(temp.data()));
    if (!fd.valid()) {
        return WriteOutcome::CannotCreate;
    }
    const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~currentUmask());
    const bool ok = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), data) && ::fsync(fd.get()) == 0 &&
                    fd.close() && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        fd.reset();
        ::unlink(temp.c_str());
        return WriteOutcome::WriteFailed;
    }
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.valid()) {
        ::fsync(dirFd.get());
    }
    return WriteOutcome::Written;
}

// Reads what is left of `fd`; false on a read error (a folder, for one).
bool readAll(int fd, std::string& content)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

HttpResult failure(std::string error)
{
    HttpResult result;
    result.error = std::move(error);
    return result;
}

} // namespace

HttpClient::HttpClient(std::string base_url) : base_url_(std::move(base_url))
{
    curl_global_init(CURL_GLOBAL_ALL);
}

HttpClient::~HttpClient()
{
    curl_global_cleanup();
}

void HttpClient::set_timeout(int seconds)
{
    timeout_ = seconds;
}

void HttpClient::set_retry(int count, int pause_ms)
{
    retry_count_ = count;
    retry_pause_ms_ = pause_ms;
}

void HttpClient::log_error(const std::string& text)
{
    zirLog_dispatch(ZIR_LOG_ERROR, __FILE__, __LINE__, "{}", text);
}

HttpResult HttpClient::get(const std::string& path)
{
    return perform("GET", path, std::string(), std::string(), timeout_);
}

HttpResult HttpClient::post(const std::string& path, const nlohmann::ordered_json& body)
{
    return perform("POST", path, body.dump(), "application/json", timeout_);
}

HttpResult HttpClient::patch(const std::string& path, const nlohmann::ordered_json& body)
{
    return perform("PATCH", path, body.dump(), "application/json", timeout_);
}

HttpResult HttpClient::del(const std::string& path, const nlohmann::ordered_json& body)
{
    return perform("DELETE", path, body.dump(), "application/json", timeout_);
}

HttpResult HttpClient::perform(const std::string& method, const std::string& path, const std::string& body,
                               const std::string& content_type, int timeout_seconds)
{
    if (retry_count_ < 1) {
        return failure("retry over");
    }
    const bool withBody = hasBody(method);
    for (int attempt = 0; attempt < retry_count_; ++attempt) {
        bool reachedServer = false;
        try {
            EasyHandle handle(curl_easy_init());
            if (!handle) {
                throw std::runtime_error("curl init failed");
            }
            CURL* h = handle.get();
            std::string reply;
            const std::string url = base_url_ + path;
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds));
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
            // Requests run on any thread; time-outs must not rely on signals.
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
            curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
            curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

            HeaderList headers;
            if (!content_type.empty()) {
                const std::string line = "Content-Type: " + content_type;
                headers.reset(curl_slist_append(nullptr, line.c_str()));
                if (!headers) {
                    throw std::runtime_error("curl header list failed");
                }
            }
            if (withBody) {
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            }
            if (headers) {
                curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
            }

            const CURLcode code = curl_easy_perform(h);
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            if (code != CURLE_OK) {
                log_error(curl_easy_strerror(code));
                reachedServer = withBody && mayHaveReachedServer(h, code);
                throw std::runtime_error("network error");
            }

            HttpResult result;
            result.status = status;
            result.body = std::move(reply);
            result.ok = status >= 200 && status <= 299;
            if (result.ok) {
                if (!result.body.empty() && !nlohmann::json::accept(result.body)) {
                    log_error("invalid json response");
                }
            } else {
                result.error = "http status " + std::to_string(status);
            }
            return result;
        } catch (const std::exception& e) {
            log_error(e.what());
        }
        if (reachedServer) {
            // Sending it again could make the server act twice on it.
            log_error("request not repeated: the server may have received it");
            return failure("network error");
        }
        if (retry_pause_ms_ >= 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(retry_pause_ms_));
        }
    }
    return failure("retry over");
}

HttpResult HttpClient::download(const std::string& path, const std::string& file)
{
    HttpResult result = perform("GET", path, std::string(), std::string(), download_timeout_);
    if (!result.ok) {
        return result;
    }
    switch (writeFileReplacing(file, result.body)) {
    case WriteOutcome::Written:
        break;
    case WriteOutcome::CannotCreate:
        result.ok = false;
        result.error = "file write error";
        break;
    case WriteOutcome::WriteFailed:
        result.ok = false;
        result.error = "exception on file write";
        break;
    }
    return result;
}

HttpResult HttpClient::upload(const std::string& path, const std::string& file)
{
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        log_error("Could not open file=" + printable(file));
        return failure("file open error");
    }
    const std::string name = fs::path(file).filename().string();
    // The name goes between double quotes in the part's header; a quote or a
    // line break would end it early and let the name forge header lines.
    if (name.find_first_of("\"\r\n") != std::string::npos) {
        log_error("Could not upload file=" + printable(file) + ": its name holds a double quote, CR or LF");
        return failure("invalid file name");
    }
    // The file's bytes are read straight into the body, so that a large
    // image is held in memory once.
    const std::string boundary = kBoundary;
    std::string body = "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    if (!readAll(fd.get(), body)) {
        log_error("Could not read file=" + printable(file));
        return failure("file open error");
    }
    body += "\r\n";
    body += "--" + boundary + "--\r\n";
    return perform("POST", path, body, "multipart/form-data; boundary=" + boundary, upload_timeout_);
}
