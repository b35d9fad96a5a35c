#include "sdk/rest/zirClient.h"
#include "platform/base/file_stream.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/curl_socket.h"
#include "platform/base/unique_fd.h"
#include "sdk/log/zirLog.h"

namespace {

namespace fs = std::filesystem;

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

using platform::base::UniqueFd;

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
    platform::base::InputFile status("/proc/self/status");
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

// The file a download goes into, written while the body arrives. A regular
// file (or a new one) is replaced atomically: the bytes go to a temporary
// file in the same folder, which is synced and renamed over the target once
// the whole body is in, so that a failed or refused download never leaves a
// half-written file where a good one was. Anything else (a device, a pipe)
// is written in place.
class FileSink {
public:
    explicit FileSink(std::string file) : file_(std::move(file)) {}
    ~FileSink() { discard(); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // The first failure, or Written while none happened.
    WriteOutcome outcome() const { return outcome_; }

    bool write(std::string_view data)
    {
        if (outcome_ != WriteOutcome::Written) {
            return false;
        }
        if (!fd_.valid() && !open()) {
            return false;
        }
        if (!writeAll(fd_.get(), data)) {
            outcome_ = WriteOutcome::WriteFailed;
            return false;
        }
        return true;
    }

    // Drops what an attempt wrote, so that the next one starts afresh.
    void discard()
    {
        fd_.reset();
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
        }
        outcome_ = WriteOutcome::Written;
    }

    // Puts the written body in place (an empty body included).
    WriteOutcome commit()
    {
        if (outcome_ == WriteOutcome::Written && !fd_.valid()) {
            open();
        }
        if (outcome_ != WriteOutcome::Written) {
            discard();
            return failed(outcome_);
        }
        if (temp_.empty()) {
            return fd_.close() == 0 ? WriteOutcome::Written : failed(WriteOutcome::WriteFailed);
        }
        const bool ok = ::fsync(fd_.get()) == 0 && fd_.close() == 0 && ::rename(temp_.c_str(), target_.c_str()) == 0;
        if (!ok) {
            discard();
            return failed(WriteOutcome::WriteFailed);
        }
        temp_.clear();
        UniqueFd dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.valid()) {
            ::fsync(dirFd.get());
        }
        return WriteOutcome::Written;
    }

private:
    WriteOutcome failed(WriteOutcome outcome)
    {
        outcome_ = outcome;
        return outcome;
    }

    bool open()
    {
        std::error_code ec;
        target_ = fs::path(file_);
        struct stat st {};
        const bool exists = ::stat(file_.c_str(), &st) == 0;
        if (exists && S_ISREG(st.st_mode)) {
            if (::access(file_.c_str(), W_OK) != 0) {
                failed(WriteOutcome::CannotCreate);
                return false;
            }
            // Write through a symbolic link rather than replacing it.
            const fs::path resolved = fs::canonical(target_, ec);
            if (!ec) {
                target_ = resolved;
            }
        } else if (exists) {
            fd_.reset(::open(file_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
            if (!fd_.valid()) {
                failed(WriteOutcome::CannotCreate);
                return false;
            }
            return true;
        }
        dir_ = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
        std::string temp = (dir_ / ".zir-download-XXXXXX").string();
        fd_.reset(::mkostemp(temp.data(), O_CLOEXEC));
        if (!fd_.valid()) {
            failed(WriteOutcome::CannotCreate);
            return false;
        }
        temp_ = temp;
        const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~currentUmask());
        if (::fchmod(fd_.get(), mode) != 0) {
            failed(WriteOutcome::WriteFailed);
            return false;
        }
        return true;
    }

    std::string file_;
    fs::path target_;
    fs::path dir_;
    std::string temp_;  // the temporary file while one exists
    UniqueFd fd_;
    WriteOutcome outcome_ = WriteOutcome::Written;
};

// Where libcurl's write function puts the reply body: into memory up to a
// cap, and for a download into its file up to the file cap while the status
// is a success. Returning less than it was given makes libcurl fail the
// transfer, which is how a body over its cap (or a file that cannot be
// written) stops it without an exception crossing libcurl's C frames.
struct ReplySink {
    CURL* handle = nullptr;
    std::string body;
    bool bodyTruncated = false;      // a download's body beyond the memory cap
    FileSink* file = nullptr;        // downloads only
    std::uint64_t fileBytes = 0;
    std::uint64_t bodyLimit = 0;     // caps, bytes
    std::uint64_t fileLimit = 0;
    bool overLimit = false;          // the transfer was stopped for its size
    std::uint64_t limit = 0;         // the cap that stopped it
};

std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* sink = static_cast<ReplySink*>(user);
    const std::size_t bytes = size * count;
    try {
        bool toFile = false;
        if (sink->file != nullptr) {
            long status = 0;
            curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
            toFile = status >= 200 && status <= 299 && sink->file->outcome() == WriteOutcome::Written;
        }
        if (toFile) {
            if (sink->fileBytes + bytes > sink->fileLimit) {
                sink->overLimit = true;
                sink->limit = sink->fileLimit;
                return 0;
            }
            sink->fileBytes += bytes;
            if (!sink->file->write(std::string_view(data, bytes))) {
                // The body stays in memory below (up to its cap) for the
                // caller to see; the file's error is the result.
                toFile = false;
            }
        }
        const std::size_t room =
            sink->body.size() < sink->bodyLimit ? static_cast<std::size_t>(sink->bodyLimit - sink->body.size()) : 0;
        if (bytes > room) {
            if (toFile) {
                // The file holds the whole body; memory keeps its start.
                sink->body.append(data, room);
                sink->bodyTruncated = true;
                return bytes;
            }
            sink->overLimit = true;
            sink->limit = sink->bodyLimit;
            return 0;
        }
        sink->body.append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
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

void HttpClient::set_reply_limits(std::uint64_t reply_bytes, std::uint64_t download_bytes)
{
    max_reply_bytes_ = reply_bytes;
    max_download_bytes_ = download_bytes;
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
    return perform("GET", path, std::string(), std::string(), timeout_, nullptr);
}

HttpResult HttpClient::post(const std::string& path, const nlohmann::ordered_json& body)
{
    return perform("POST", path, body.dump(), "application/json", timeout_, nullptr);
}

HttpResult HttpClient::patch(const std::string& path, const nlohmann::ordered_json& body)
{
    return perform("PATCH", path, body.dump(), "application/json", timeout_, nullptr);
}

HttpResult HttpClient::del(const std::string& path, const nlohmann::ordered_json& body)
{
    return perform("DELETE", path, body.dump(), "application/json", timeout_, nullptr);
}

HttpResult HttpClient::perform(const std::string& method, const std::string& path, const std::string& body,
                               const std::string& content_type, int timeout_seconds, void* file_sink)
{
    auto* file = static_cast<FileSink*>(file_sink);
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
            ReplySink reply;
            reply.handle = h;
            reply.file = file;
            reply.bodyLimit = max_reply_bytes_;
            reply.fileLimit = max_download_bytes_;
            if (file != nullptr) {
                file->discard();
            }
            const std::string url = base_url_ + path;
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, platform::base::openCloseOnExecSocket);
            curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds));
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
            // A reply that announces a length over the cap is refused before
            // its body; one that does not is stopped by the write function.
            curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(file != nullptr ? max_download_bytes_ : max_reply_bytes_));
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
            if (file != nullptr && file->outcome() != WriteOutcome::Written &&
                (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
                // The file failed; the body kept so far is the result's.
                HttpResult result;
                result.status = status;
                result.body = std::move(reply.body);
                result.error = file->outcome() == WriteOutcome::CannotCreate ? "file write error"
                                                                             : "exception on file write";
                return result;
            }
            if (reply.overLimit || code == CURLE_FILESIZE_EXCEEDED) {
                // The same request would bring the same body: not repeated.
                const std::uint64_t limit =
                    reply.overLimit ? reply.limit : (file != nullptr ? max_download_bytes_ : max_reply_bytes_);
                HttpResult refused = failure("reply body over " + std::to_string(limit) + " bytes");
                refused.status = status;
                log_error(method + " " + printable(path) + ": " + refused.error);
                return refused;
            }
            if (code != CURLE_OK) {
                log_error(curl_easy_strerror(code));
                reachedServer = withBody && mayHaveReachedServer(h, code);
                throw std::runtime_error("network error");
            }

            HttpResult result;
            result.status = status;
            result.body = std::move(reply.body);
            result.ok = status >= 200 && status <= 299;
            if (result.ok) {
                if (!result.body.empty() && !reply.bodyTruncated && !nlohmann::json::accept(result.body)) {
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
    FileSink sink(file);
    HttpResult result = perform("GET", path, std::string(), std::string(), download_timeout_, &sink);
    if (!result.ok) {
        return result;
    }
    switch (sink.commit()) {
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
    return perform("POST", path, body, "multipart/form-data; boundary=" + boundary, upload_timeout_, nullptr);
}
