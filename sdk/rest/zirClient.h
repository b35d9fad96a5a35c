#pragma once
// HTTP/1.1 transport of the HPS REST client.
//
// `HttpClient` is bound to one base URL and runs GET, POST, PATCH and DELETE
// with JSON bodies, a GET into a file and a multipart/form-data file upload.
// Every request runs on a fresh libcurl easy handle (a new TCP connection),
// is tried up to the attempt count when it fails in transport, and comes
// back as a plain `HttpResult`; nothing of the transfer is thrown.
//
// A transport failure is tried again only when the request cannot have
// reached the server: a GET always, a POST, PATCH or DELETE (an upload
// included) only when no connection was made. A POST that the server may
// already have received is not sent a second time.
//
// Like `hpsClient`, which owns one, the class lives in the global namespace.
//
// Thread model: an `HttpClient` holds no lock and no connection; several
// threads may run requests on one object at the same time. `set_timeout` and
// `set_retry` must not run while requests do. The pause between attempts
// blocks the calling thread. All log lines go out at error level through the
// logging front end (sdk/log/zirLog.h).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

struct HttpResult {
    bool ok = false;         // true exactly when `status` lies in 200..299
    std::int64_t status = 0; // HTTP status; 0 when no reply was received
    std::string body;        // the reply body as received (any bytes)
    std::string error;       // empty on success, else the reason
};

class HttpClient {
public:
    // `base_url` is prefixed to every path, e.g. "http://127.0.0.2:8080/api/v1.0".
    // Each object holds one curl_global_init/curl_global_cleanup pair.
    explicit HttpClient(std::string base_url);
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Time-out of get, post, patch and del, in seconds, for the whole
    // transfer (connection included). Default 2; 0 means none (libcurl's
    // meaning), so a silent server would then hold the caller for ever.
    void set_timeout(int seconds);
    // Attempts per request (default 3; below 1 every request fails with
    // "retry over" without traffic) and the pause after each failed attempt,
    // in milliseconds (default 100; below 1 no pause).
    void set_retry(int count, int pause_ms);

    // GET: no body, no content type.
    HttpResult get(const std::string& path);
    // POST, PATCH and DELETE with the body's compact JSON text and the
    // content type "application/json". Throws nlohmann::json::type_error,
    // before any request, when a text of `body` is not valid UTF-8.
    HttpResult post(const std::string& path, const nlohmann::ordered_json& body);
    HttpResult patch(const std::string& path, const nlohmann::ordered_json& body);
    HttpResult del(const std::string& path, const nlohmann::ordered_json& body);

    // GET with the download time-out (60 s); a success's body streams into
    // a temporary file beside `file` and replaces it once complete (renamed,
    // so a failed write leaves any previous file as it was). Errors: "file
    // write error" when the file cannot be created, "exception on file
    // write" when writing it fails; status and body are kept. `body` holds
    // the first kMaxReplyBytes of the body only.
    HttpResult download(const std::string& path, const std::string& file);

    // POST of `file` as multipart/form-data (field "file", its last path
    // component as file name) with the upload time-out (10 s). Errors:
    // "file open error" when the file cannot be opened or read, "invalid file
    // name" when its name holds a double quote, CR or LF, which the part's
    // header could not carry unchanged; neither sends anything.
    HttpResult upload(const std::string& path, const std::string& file);

    // Logs `text` at error level.
    void log_error(const std::string& text);

    // Caps of a reply body: in memory (every reply but a download's), and
    // in a download's file. A body over its cap fails the request with
    // "reply body over <cap> bytes" and is not asked for again; a download
    // then leaves no file behind (a previous file stays as it was).
    static constexpr std::uint64_t kMaxReplyBytes = 8ull << 20;
    static constexpr std::uint64_t kMaxDownloadBytes = 1ull << 30;
    // Other caps (tests use small ones); must not change while requests run.
    void set_reply_limits(std::uint64_t reply_bytes, std::uint64_t download_bytes);

    // The boundary of every multipart body this client sends.
    static constexpr const char* kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

private:
    // `file_sink` (a download's file, or null) receives a success's body.
    HttpResult perform(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& content_type, int timeout_seconds, void* file_sink);

    std::string base_url_;
    int timeout_ = 2;           // seconds
    int upload_timeout_ = 10;   // seconds
    int download_timeout_ = 60; // seconds
    int retry_count_ = 3;
    int retry_pause_ms_ = 100; // milliseconds
    std::uint64_t max_reply_bytes_ = kMaxReplyBytes;
    std::uint64_t max_download_bytes_ = kMaxDownloadBytes;
};
