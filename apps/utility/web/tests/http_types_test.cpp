#include "apps/utility/web/http_types.h"
#include "apps/utility/web/kdv_http_server.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace utility::web {
namespace {

struct TargetCase {
    std::string target;
    std::string path;
    std::map<std::string, std::string> query;
};

TEST(HttpTypes, TargetsSplitIntoDecodedPathAndQuery)
{
    const std::vector<TargetCase> cases = {
        {"/cards", "/cards", {}},
        {"/a%20b", "/a b", {}},
        {"/x?a=1&a=2&b", "/x", {{"a", "2"}}},
        {"/q?name=a%2Fb&empty=", "/q", {{"name", "a/b"}, {"empty", ""}}},
        {"/plus+sign", "/plus+sign", {}},
        {"?a=1", "/", {{"a", "1"}}},
        {"http://host:80/abs?k=v", "/abs", {{"k", "v"}}},
        {"/frag#part", "/frag", {}},
        {"/nul%00.txt", std::string("/nul\0.txt", 9), {}},
    };
    for (const auto& c : cases) {
        const auto split = splitTarget(c.target);
        ASSERT_TRUE(split.has_value()) << c.target;
        EXPECT_EQ(split->path, c.path) << c.target;
        EXPECT_EQ(split->query, c.query) << c.target;
    }
    EXPECT_FALSE(splitTarget("/bad%2").has_value());
    EXPECT_FALSE(splitTarget("/bad%zz").has_value());
}

TEST(HttpTypes, ReadRequestMapsLimitsToStatuses)
{
    const HeadLimits limits{1024, 100};
    const std::string filler(1024, 'a');
    struct Case {
        std::string name;
        std::string bytes;
        int status;  // 0: incomplete, -1: a request
    };
    const std::string atLimitHead = [] {
        std::string head = "GET / HTTP/1.1\r\nX: ";
        head += std::string(1024 - head.size() - 4, 'b');
        return head + "\r\n\r\n";
    }();
    const std::vector<Case> cases = {
        {"plain", "GET /cards HTTP/1.1\r\nHost: x\r\n\r\n", -1},
        {"lower-case method", "get /cards HTTP/1.1\r\n\r\n", -1},
        {"head at the limit", atLimitHead, -1},
        {"head over the limit", "GET / HTTP/1.1\r\nX: " + filler, 431},
        {"body at the limit", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), -1},
        {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", -1},
        {"trailer over the limit",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " + std::string(70000, 't') +
             "\r\n\r\n",
         431},
        {"only a method", "GET\r\n\r\n", 400},
        {"no version", "GET /cards\r\n\r\n", 400},
        {"head not UTF-8", "GET / HTTP/1.1\r\nX: \xff\xfe\r\n\r\n", 400},
        {"bad escape", "GET /a%zz HTTP/1.1\r\n\r\n", 400},
        {"cut short", "GET / HTTP/1.1\r\nHost:", 0},
        {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 0},
    };
    for (const auto& c : cases) {
        const auto result = readRequest(c.bytes, limits);
        if (c.status < 0) {
            EXPECT_TRUE(std::holds_alternative<Request>(result)) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<int>(result)) << c.name;
            EXPECT_EQ(std::get<int>(result), c.status) << c.name;
        }
    }
}

TEST(HttpTypes, ContentLengthIsTheFirstFieldReadAsOneSignedNumber)
{
    struct Case {
        std::string fields;
        std::optional<std::int64_t> length;
    };
    const std::vector<Case> cases = {
        {"Content-Length: 12\r\n", 12},
        {"content-LENGTH:   +7  \r\n", 7},
        {"Content-Length: -1\r\n", -1},
        {"Content-Length: 0\r\n", 0},
        {"Content-Length: abc\r\n", std::nullopt},
        {"Content-Length:\r\n", std::nullopt},
        {"Content-Length: 12a\r\n", std::nullopt},
        {"Content-Length: 5, 5\r\n", std::nullopt},
        {"Content-Length: +\r\n", std::nullopt},
        {"Content-Length: 9223372036854775807\r\n", 9223372036854775807LL},
        {"Content-Length: 9223372036854775808\r\n", std::nullopt},
        {"Content-Length: -9223372036854775808\r\n", std::numeric_limits<std::int64_t>::min()},
        {"Content-Length: x\r\nContent-Length: 3\r\n", std::nullopt},
        {"Content-Length: 3\r\nContent-Length: x\r\n", 3},
        {"Host: a\r\nNo colon here\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(contentLength("POST / HTTP/1.1\r\n" + c.fields + "\r\n"), c.length) << c.fields;
    }
}

TEST(HttpTypes, ReadRequestTakesTheBodyTheFirstContentLengthDeclares)
{
    struct Case {
        std::string fields;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"Content-Length: abc\r\n", ""},
        {"Content-Length: +3\r\n", "abc"},
        {"Content-Length: 3\r\nContent-Length: 5\r\n", "abc"},
        {"Content-Length: x\r\nContent-Length: 3\r\n", ""},
        {"Content-Length: 3, 3\r\n", ""},
        {"Content-Length: 3\r\n", "abc"},
    };
    for (const auto& c : cases) {
        const auto result = readRequest("POST /x HTTP/1.1\r\n" + c.fields + "\r\nabcdef", {});
        ASSERT_TRUE(std::holds_alternative<Request>(result)) << c.fields;
        EXPECT_EQ(std::get<Request>(result).body, c.body) << c.fields;
    }
    const auto chunked = readRequest(
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: t\r\n\r\n", {});
    ASSERT_TRUE(std::holds_alternative<Request>(chunked));
    EXPECT_EQ(std::get<Request>(chunked).body, "abc");
}

TEST(HttpTypes, ReadRequestGivesUpperCaseMethodLowerCaseTrimmedHeaders)
{
    const auto result = readRequest("get /x?a=1 HTTP/1.1\r\nX-Name:   some value  \r\nx-name: later\r\n"
                                    "Content-Length: 3\r\n\r\nabcdef",
                                    {});
    ASSERT_TRUE(std::holds_alternative<Request>(result));
    const auto& request = std::get<Request>(result);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/x");
    EXPECT_EQ(request.query.at("a"), "1");
    EXPECT_EQ(request.headers.at("x-name"), "later");
    EXPECT_EQ(request.header("X-NAME"), "later");
    EXPECT_EQ(request.body, "abc");
}

TEST(HttpTypes, WebSocketUpgradeNeedsEveryMark)
{
    Request request;
    request.method = "GET";
    request.headers = {{"upgrade", "WebSocket"}, {"connection", "keep-alive, Upgrade"}, {"sec-websocket-version", "13"}};
    EXPECT_TRUE(isWebSocketUpgrade(request));
    auto v8 = request;
    v8.headers["sec-websocket-version"] = "8";
    EXPECT_FALSE(isWebSocketUpgrade(v8));
    auto noUpgradeWord = request;
    noUpgradeWord.headers["connection"] = "keep-alive";
    EXPECT_FALSE(isWebSocketUpgrade(noUpgradeWord));
    auto post = request;
    post.method = "POST";
    EXPECT_FALSE(isWebSocketUpgrade(post));
}

TEST(HttpTypes, SubprotocolChoiceFollowsTheClientsOrder)
{
    const std::set<std::string> cards = {"v1", "v2", ""};
    const std::set<std::string> strict = {"v1"};
    struct Case {
        std::string header;
        const std::set<std::string>* accepted;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"v3, v1", &cards, "v1"},
        {"v2,v1", &cards, "v2"},
        {"", &cards, ""},
        {" , ", &cards, ""},
        {"v3", &cards, std::nullopt},
        {"V1", &cards, std::nullopt},
        {"", &strict, std::nullopt},
        {"x, y", nullptr, "x"},
        {"", nullptr, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseSubprotocol(parseWebSocketProtocols(c.header), c.accepted), c.chosen) << c.header;
    }
    EXPECT_EQ(parseWebSocketProtocols(" a ,b,, c\t"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(HttpTypes, Utf8Validation)
{
    EXPECT_TRUE(isValidUtf8("plain"));
    EXPECT_TRUE(isValidUtf8("gr\xc3\xbc\xc3\x9f"));
    EXPECT_TRUE(isValidUtf8("\xf0\x9f\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xc3"));
    EXPECT_FALSE(isValidUtf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(isValidUtf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

TEST(HttpTypes, ContentTypesAndReasonPhrases)
{
    const std::vector<std::pair<std::string, std::string>> types = {
        {"html", "text/html; charset=utf-8"}, {"HTM", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},   {"js", "application/javascript; charset=utf-8"},
        {"json", "application/json; charset=utf-8"}, {"txt", "text/plain; charset=utf-8"},
        {"PNG", "image/png"},                 {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
        {"svg", "image/svg+xml"},             {"pdf", "application/pdf"},
        {"mp4", "video/mp4"},                 {"mov", "video/quicktime"},
        {"m4v", "video/x-m4v"},               {"bin", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [extension, type] : types) {
        EXPECT_EQ(KDVHTTPServer::mimeType(extension), type) << extension;
    }
    EXPECT_EQ(KDVHTTPServer::reasonPhrase(405), "Method Not Allowed");
    EXPECT_EQ(KDVHTTPServer::reasonPhrase(413), "");
}

TEST(HttpTypes, JsonAnswerFallsBackToEmptyObject)
{
    const auto good = Response::json(nlohmann::json{{"a", 1}}, 201);
    EXPECT_EQ(good.status, 201);
    EXPECT_EQ(nlohmann::json::parse(good.body), (nlohmann::json{{"a", 1}}));
    EXPECT_EQ(good.header("content-type"), "application/json; charset=utf-8");
    const auto bad = Response::json(nlohmann::json{{"a", "\xff"}}, 200);
    EXPECT_EQ(bad.body, "{}");
}

}  // namespace
}  // namespace utility::web
