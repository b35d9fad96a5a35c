/*
 * Exercises the logging front end, the logger behind it and the system log sink. Cases that only
 * check values or drive a sink of their own run in the test process, while those that need a
 * process without a logger go through `runInChild`. There `CHILD_CHECK` turns a failed condition
 * into text for the parent, and console output comes back through a file that `hasLine` searches.
 * System log entries are inspected inside the child with `Capture`, since its memory is gone once
 * it exits.
 */
#include "sdk/log/zirLog.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "platform/log/log.h"
#include "sdk/log/LogManager.h"
#include "sdk/log/os_log_sink.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

extern "C" {
// C linkage leaves these names unmangled, so definitions compiled as C can be linked to them.
size_t zirResultCodesFromC(const zir_status_t** codes);
size_t zirLogConfigSizeFromC(void);
zir_log_level_t zirLogLevelFromC(unsigned index);
}

namespace {

namespace fs = std::filesystem;

// The logger is built once per process, so every case that opens the front
// end runs its body in a child process of its own. The body returns an empty
// text on success or what went wrong; the parent sees the exit status and
// what the child wrote to standard output and standard error.
struct ChildResult {
    // Stays -1 when `fork` fails, which no exit status of a child can equal.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Forks, points the child's descriptors 1 and 2 at files in `dir`, runs `body` and waits. Exit
// codes: 0 for an empty result, 1 for a failure text or a standard exception, 99 when the
// redirection failed, and 128 plus the signal number for a killed child, so an abort (signal 6)
// gives 134.
ChildResult runInChild(const fs::path& dir, const std::function<std::string()>& body)
{
    const fs::path outPath = dir / "child.out";
    const fs::path errPath = dir / "child.err";
    // Text still buffered here would be copied into the child by `fork` and written a second time
    // when the child flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
            ::_exit(99);
        }
        std::string failure;
        try {
            failure = body();
        } catch (const std::exception& e) {
            failure = std::string("exception: ") + e.what();
        }
        if (!failure.empty()) {
            // Goes to the redirected standard error, so the parent's `<< child.err` shows which
            // check failed.
            std::fprintf(stderr, "CHILD FAILURE: %s\n", failure.c_str());
        }
        // `_exit` skips the stdio flush as well as exit handlers and static destructors inherited
        // from the test process, so buffered output has to be written out by hand.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(failure.empty() ? 0 : 1);
    }
    ChildResult result;
    if (pid < 0) {
        return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = test::readFile(outPath);
    result.err = test::readFile(errPath);
    return result;
}

// Returns from the enclosing body, which must therefore yield a std::string. A gtest assertion
// would not do in the child: its failure would be recorded in the child's copy of the test state
// and lost. The do-while makes the macro a single statement.
#define CHILD_CHECK(cond)                                                                                    \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            return std::string("line ") + std::to_string(__LINE__) + ": " + #cond;                           \
        }                                                                                                    \
    } while (0)

// Whether `text` holds the line "[<level>] [<source line>] <message>" that
// the pattern "[%^%l%$] [%#] %v" makes. With `whole`, that line must be all
// of `text` (with its line break, unless `withBreak` is false).
bool hasLine(const std::string& text, const std::string& level, const std::string& message,
             bool whole = false, bool withBreak = true)
{
    const std::string head = "[" + level + "] [";
    const std::string tail = "] " + message + (withBreak ? "\n" : "");
    // Each occurrence of the head is tried, because an earlier line may have the same level but
    // another message.
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        std::size_t pos = at + head.size();
        const std::size_t digits = pos;
        // The cast matters because `isdigit` is undefined for negative char values.
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            ++pos;
        }
        // At least one digit is required. The source line's value is left open so that edits to
        // this file do not break the checks.
        if (pos == digits || text.compare(pos, tail.size(), tail) != 0) {
            continue;
        }
        // For "[info] [42] hi\n" the head is 8 characters, the digits end at 10 and the
        // 5-character tail ends at 15, the length of the text, so the line counts as whole.
        if (!whole || (at == 0 && pos + tail.size() == text.size())) {
            return true;
        }
    }
    return false;
}

// Sends messages to standard output, which the parent can read back. The sink's automatic colour
// mode adds no escape codes there, as the output is a file and not a terminal; `hasLine` depends
// on that.
zir::log::LogConfig consoleConfig()
{
    zir::log::LogConfig config = zir::log::loadConfigDefault();
    config.sinks = {"console"};
    return config;
}

// Records what a callback receives.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<zir_log_level_t, std::string>> messages;
};

// `user` must point to a `Received` that outlives the callback's registration. The text is copied
// into a string, so the list does not depend on the caller's buffer.
void recordingCallback(zir_log_level_t level, const char* text, void* user)
{
    auto* received = static_cast<Received*>(user);
    std::lock_guard lock(received->mutex);
    received->messages.emplace_back(level, text);
}

class LogFrontEnd : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so the output and log files of one case do not
    // meet those of another.
    test::TempRoot root_;
};

// Compares what C code sees of the result codes, levels and configuration struct with the values
// C++ sees, since callers in both languages must agree on them.
TEST(ResultHeader, CValuesMatchTheTable)
{
    const zir_status_t expected[] = {
        0x00000000u, 0xC1000100u, 0xC1000200u, 0xC1000300u, 0xC1000400u, 0xC1000700u,
        0xC1000800u, 0xC1000900u, 0xC1000A00u, 0xC1000D00u, 0xC1000F00u, 0xC1001000u,
        0xC1001100u, 0xC1001200u, 0xC1001500u, 0xC1001700u, 0xC1001900u, 0xC1001B00u,
    };
    const zir_status_t* fromC = nullptr;
    const size_t count = zirResultCodesFromC(&fromC);
    // Fatal on purpose: with differing counts the loop would read past the end of `expected`.
    ASSERT_EQ(count, std::size(expected));
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(fromC[i], expected[i]) << "index " << i;
    }
    EXPECT_EQ(ZIR_ERR_TIMEOUT, 0xC1001B00u);
    EXPECT_EQ(zirLogConfigSizeFromC(), 4u);
    for (unsigned level = 0; level < 5; ++level) {
        EXPECT_EQ(zirLogLevelFromC(level), level);
    }
    EXPECT_EQ(ZIR_LOG_SINK_INTERNAL, 0u);
    EXPECT_EQ(ZIR_LOG_SINK_CALLBACK, 1u);
}

TEST(LogConfig, DefaultsAndLevelMapping)
{
    const zir::log::LogConfig config = zir::log::loadConfigDefault();
    EXPECT_EQ(config.level, 2u);
    EXPECT_TRUE(config.log_file_path.empty());
    EXPECT_EQ(config.sinks, std::vector<std::string>{"os_log"});
    EXPECT_EQ(config.os_log_subsystem, "com.brimlow.zir");
    EXPECT_EQ(config.os_log_category, "sdk");

    // 4 is the first value that means off. The largest value tests the range guard: in 32 bits, 4
    // - 0xFFFFFFFF wraps to 5, which is spdlog's critical level.
    const std::pair<zir_log_level_t, spdlog::level::level_enum> table[] = {
        {0, spdlog::level::err},           {1, spdlog::level::warn}, {2, spdlog::level::info},
        {3, spdlog::level::debug},         {4, spdlog::level::off},  {5, spdlog::level::off},
        {0xFFFFFFFFu, spdlog::level::off},
    };
    for (const auto& [level, expected] : table) {
        EXPECT_EQ(zir::log::to_spdlog_level(level), expected) << "level " << level;
    }
}

TEST(OsLogSink, RefusesUnnamedLogObject)
{
    // Either name missing is enough to be refused, so each is left out alone and then both
    // together.
    for (const auto& [subsystem, category] :
         std::vector<std::pair<std::string, std::string>>{{"", "sdk"}, {"com.brimlow.zir", ""}, {"", ""}}) {
        try {
            zir::log::os_log_sink sink(subsystem, category);
            ADD_FAILURE() << "no exception for '" << subsystem << "'/'" << category << "'";
        } catch (const spdlog::spdlog_ex& e) {
            EXPECT_STREQ(e.what(), "os_log_create failed to initialize log object.");
        }
    }
}

// Builds its own logger around the sink and leaves `LogManager` alone, so it can run in the test
// process.
TEST(OsLogSink, MapsLevelsToLogTypes)
{
    using platform::log::Type;
    auto sink = std::make_shared<zir::log::os_log_sink>("com.brimlow.zir.test", "unit");
    spdlog::logger logger("os-log-test", sink);
    // A new spdlog logger starts at info and would drop the trace and debug rows before they
    // reached the sink.
    logger.set_level(spdlog::level::trace);
    logger.set_pattern("%v");

    // Without this the sink's `enabled` check would discard the first two rows, and the entry
    // count would be 4 instead of 6.
    platform::log::setDebugEnabled(true);
    platform::log::Capture capture;
    const std::pair<spdlog::level::level_enum, Type> table[] = {
        {spdlog::level::trace, Type::Debug},  {spdlog::level::debug, Type::Debug},
        {spdlog::level::info, Type::Default}, {spdlog::level::warn, Type::Default},
        {spdlog::level::err, Type::Error},    {spdlog::level::critical, Type::Fault},
    };
    for (const auto& [level, type] : table) {
        // The level's number is the payload, from "message 0" for trace to "message 5" for
        // critical, which ties each entry to its row.
        logger.log(level, "message {}", static_cast<int>(level));
    }
    const std::vector<platform::log::Entry> entries = capture.entries();
    ASSERT_EQ(entries.size(), std::size(table));
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].subsystem, "com.brimlow.zir.test");
        EXPECT_EQ(entries[i].category, "unit");
        EXPECT_EQ(entries[i].type, table[i].second) << "entry " << i;
        // One entry per message, without the pattern's line break.
        EXPECT_EQ(entries[i].message, "message " + std::to_string(static_cast<int>(table[i].first)));
    }

    // Debug messages are dropped while the system log does not keep them.
    platform::log::setDebugEnabled(false);
    // Removes the six entries from the table so that the count below covers the next two messages
    // alone.
    capture.clear();
    logger.debug("hidden");
    logger.error("shown");
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].message, "shown");
}

TEST_F(LogFrontEnd, LevelFilterDropsDebugAndPassesWarning)
{
    const ChildResult child = runInChild(root_.path(), [] {
        zir_log_config_t cfg{ZIR_LOG_INFO};
        CHILD_CHECK(zirLog_open_with_config(&cfg, ZIR_LOG_SINK_INTERNAL, nullptr, nullptr, consoleConfig()) ==
                    0);
        CHILD_CHECK(zirLog_get_level() == ZIR_LOG_INFO);
        CHILD_CHECK(zirLog_get_type() == ZIR_LOG_SINK_INTERNAL);
        ZIRLOG_DEBUG("dropped debug {}", 1);
        ZIRLOG_WARNING("passing warning {}", 7);
        ZIRLOG_INFO("passing info {}", "text");
        // The level for "off" is not a level to log at: its value 4 lies above the info threshold
        // of 2, so the message is dropped.
        zirLog_print(ZIR_LOG_NONE, "never shown");
        return std::string();
    });
    // Checked first and fatally: if the body stopped early, the searches for missing text below
    // would pass without meaning anything.
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out.find("dropped debug"), std::string::npos) << child.out;
    EXPECT_EQ(child.out.find("never shown"), std::string::npos) << child.out;
    EXPECT_TRUE(hasLine(child.out, "warning", "passing warning 7")) << child.out;
    EXPECT_TRUE(hasLine(child.out, "info", "passing info text")) << child.out;
}

// A system log daemon's socket at `path`, bound for the life of the process.
bool listenAsSystemLog(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `copy` adds no terminator; the zero-initialised address and the one byte held back supply
    // it.
    path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return false;
    }
    // Set only after the bind has succeeded, so the log is never pointed at a path this call
    // failed to claim.
    platform::log::detail::setSystemLogSocket(path.string());
    return true;
}

// The socket setting is process-wide, so changing it in a child leaves the other tests unaffected.
TEST_F(LogFrontEnd, DefaultConfigurationWritesToTheSystemLog)
{
    const std::filesystem::path socket = root_.path() / "log.sock";
    const ChildResult child = runInChild(root_.path(), [&socket] {
        // A system log is there and standard error is no terminal: the
        // messages go to the system log only.
        CHILD_CHECK(listenAsSystemLog(socket));
        platform::log::Capture capture;
        zir_log_config_t cfg{ZIR_LOG_WARNING};
        CHILD_CHECK(zirLog_open(&cfg, ZIR_LOG_SINK_INTERNAL, nullptr, nullptr) == 0);
        ZIRLOG_INFO("info above the level");
        ZIRLOG_WARNING("warning {}", 1);
        ZIRLOG_ERROR("error {}", 2);
        const auto entries = capture.entries();
        // Comes before the indexing below, which would be undefined with fewer entries.
        CHILD_CHECK(entries.size() == 2);
        CHILD_CHECK(entries[0].subsystem == "com.brimlow.zir" && entries[0].category == "sdk");
        CHILD_CHECK(entries[0].type == platform::log::Type::Default);
        // Matched without a line break because the sink strips it, and as a whole so that nothing
        // else may share the entry.
        CHILD_CHECK(hasLine(entries[0].message, "warning", "warning 1", true, false));
        CHILD_CHECK(entries[1].type == platform::log::Type::Error);
        CHILD_CHECK(hasLine(entries[1].message, "error", "error 2", true, false));
        return std::string();
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    // An empty standard error shows both that no sink complained and that no message was echoed
    // there.
    EXPECT_EQ(child.err, "");
}

// The counterpart of the case above: the path lies in the temporary directory but nothing is bound
// to it, so delivery to the system log has no receiver.
TEST_F(LogFrontEnd, WithoutASystemLogMessagesReachStandardError)
{
    const std::filesystem::path socket = root_.path() / "nothing-listens.sock";
    const ChildResult child = runInChild(root_.path(), [&socket] {
        platform::log::detail::setSystemLogSocket(socket.string());
        zir_log_config_t cfg{ZIR_LOG_WARNING};
        CHILD_CHECK(zirLog_open(&cfg, ZIR_LOG_SINK_INTERNAL, nullptr, nullptr) == 0);
        ZIRLOG_INFO("info above the level");
        ZIRLOG_ERROR("card {} lost", 2);
        return std::string();
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_NE(child.err.find("card 2 lost"), std::string::npos) << child.err;
    EXPECT_EQ(child.err.find("info above the level"), std::string::npos) << child.err;
}

// A null configuration still opens the front end and yields a working logger, but the sink type
// and callback passed with it are not taken over. The error therefore turns up in the system log
// and not in `received`.
TEST_F(LogFrontEnd, NullConfigLeavesLevelAtErrorAndSettingsUntouched)
{
    const ChildResult child = runInChild(root_.path(), [] {
        platform::log::Capture capture;
        Received received;
        CHILD_CHECK(zirLog_open(nullptr, ZIR_LOG_SINK_CALLBACK, recordingCallback, &received) == 0);
        CHILD_CHECK(zirLog_get_level() == ZIR_LOG_ERROR);
        CHILD_CHECK(zirLog_get_type() == ZIR_LOG_SINK_INTERNAL);
        ZIRLOG_WARNING("warning must not pass");
        ZIRLOG_ERROR("error passes");
        CHILD_CHECK(received.messages.empty());
        const auto entries = capture.entries();
        CHILD_CHECK(entries.size() == 1);
        CHILD_CHECK(entries[0].message.find("error passes") != std::string::npos);
        return std::string();
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

// Logging with no logger built must be a silent no-op. `getInstance` creates the manager here, but
// only `init` gives it a logger.
TEST_F(LogFrontEnd, BeforeOpenNothingIsLogged)
{
    const ChildResult child = runInChild(root_.path(), [] {
        platform::log::Capture capture;
        ZIRLOG_ERROR("before open");
        CHILD_CHECK(zir::log::LogManager::getInstance().getLogger() == nullptr);
        CHILD_CHECK(capture.entries().empty());
        return std::string();
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "");
}

// Follows the fallback in `init`: `makeSink` refuses the empty category and returns null, which
// leaves the list empty, and the console sink takes over. The exact match on standard error covers
// both messages and their order.
TEST_F(LogFrontEnd, OsLogSinkWithoutCategoryFallsBackToConsole)
{
    const ChildResult child = runInChild(root_.path(), [] {
        platform::log::Capture capture;
        zir::log::LogConfig config = zir::log::loadConfigDefault();
        config.os_log_category = "";
        zir_log_config_t cfg{ZIR_LOG_INFO};
        zirLog_open_with_config(&cfg, ZIR_LOG_SINK_INTERNAL, nullptr, nullptr, config);
        ZIRLOG_INFO("hello console {}", 42);
        const auto logger = zir::log::LogManager::getInstance().getLogger();
        CHILD_CHECK(logger && logger->name() == "AppLogger");
        CHILD_CHECK(logger->sinks().size() == 1);
        CHILD_CHECK(std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(logger->sinks()[0]));
        CHILD_CHECK(capture.entries().empty());
        return std::string();
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.err, "os_log sink requires 'os_log_subsystem' and 'os_log_category' in config.\n"
                         "No valid sinks configured. Using default console sink.\n");
    EXPECT_TRUE(hasLine(child.out, "info", "hello console 42", true)) << child.out;
}

TEST_F(LogFrontEnd, FileAndUnknownNameCreateOnlyTheRotatingFileSink)
{
    // The "logs" directory is left for the file sink to create. It also keeps child.out and
    // child.err, which lie one level up, out of the file count at the end.
    const fs::path logFile = root_.path() / "logs" / "sdk.log";
    const ChildResult child = runInChild(root_.path(), [&] {
        zir::log::LogConfig config = zir::log::loadConfigDefault();
        config.sinks = {"file", "no-such-sink"};
        config.log_file_path = logFile.string();
        zir_log_config_t cfg{ZIR_LOG_INFO};
        zirLog_open_with_config(&cfg, ZIR_LOG_SINK_INTERNAL, nullptr, nullptr, config);
        const auto logger = zir::log::LogManager::getInstance().getLogger();
        CHILD_CHECK(logger && logger->sinks().size() == 1);
        auto fileSink = std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(logger->sinks()[0]);
        CHILD_CHECK(fileSink);
        CHILD_CHECK(fileSink->filename() == logFile.string());
        ZIRLOG_INFO("first line");
        // 70 MiB in 64 KiB messages: enough to fill the current file and
        // every rotated one, and to push one more out.
        const std::string chunk(64 * 1024, 'x');
        // 70 * 16 is 1120 messages, 16 to the MiB. The current file and five rotated ones hold at
        // most 60 MiB, so the oldest data has to be deleted.
        for (int i = 0; i < 70 * 16; ++i) {
            ZIRLOG_INFO("{}", chunk);
        }
        // The child leaves through `_exit`, which would discard whatever the sink's file still has
        // buffered.
        logger->flush();
        return std::string();
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(child.out, "");
    const fs::path dir = logFile.parent_path();
    ASSERT_TRUE(fs::exists(logFile));
    for (int i = 1; i <= 5; ++i) {
        const fs::path rotated = dir / ("sdk." + std::to_string(i) + ".log");
        ASSERT_TRUE(fs::exists(rotated)) << rotated;
        const auto size = fs::file_size(rotated);
        EXPECT_LE(size, 0xA00000u) << rotated;
        // A file is rotated before the message that would pass the limit, so it ends short by less
        // than one message, which is 64 KiB plus a brief prefix. 70 KiB leaves room for that.
        EXPECT_GT(size, 0xA00000u - 70 * 1024) << rotated;
    }
    EXPECT_FALSE(fs::exists(dir / "sdk.6.log"));
    // The current file and five rotated ones; a further file would show that the limit on rotated
    // files is not kept.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 6);
}

// The second call names a file sink, but `init` returns before it creates any sink when a logger
// exists. That is why second.log must not appear on disk.
TEST_F(LogFrontEnd, FirstConfigurationStaysInForce)
{
    const fs::path logFile = root_.path() / "second.log";
    const ChildResult child = runInChild(root_.path(), [&] {
        zir_log_config_t cfg{ZIR_LOG_INFO};
        zirLog_open_with_config(&cfg, ZIR_LOG_SINK_INTERNAL, nullptr, nullptr, consoleConfig());
        const auto first = zir::log::LogManager::getInstance().getLogger();
        zir::log::LogConfig second = zir::log::loadConfigDefault();
        second.sinks = {"file"};
        second.log_file_path = logFile.string();
        cfg.level = ZIR_LOG_DEBUG;
        zirLog_open_with_config(&cfg, ZIR_LOG_SINK_INTERNAL, nullptr, nullptr, second);
        CHILD_CHECK(zir::log::LogManager::getInstance().getLogger() == first);
        // The front end takes the new level; the logger keeps its first one.
        CHILD_CHECK(zirLog_get_level() == ZIR_LOG_DEBUG);
        ZIRLOG_INFO("still on the console");
        return std::string();
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_FALSE(fs::exists(logFile));
    EXPECT_TRUE(hasLine(child.out, "info", "still on the console")) << child.out;
}

// Covers the different ways into the callback. `zirLog_print` hands its text over unformatted, so
// braces survive, whereas the macros format first: {:04X} turns 0xAB into 00AB.
TEST_F(LogFrontEnd, CallbackReceivesFormattedTextWithoutPrefix)
{
    const ChildResult child = runInChild(root_.path(), [] {
        Received received;
        zir_log_config_t cfg{ZIR_LOG_INFO};
        CHILD_CHECK(zirLog_open_with_config(&cfg, ZIR_LOG_SINK_CALLBACK, recordingCallback, &received,
                                            consoleConfig()) == 0);
        CHILD_CHECK(zirLog_get_type() == ZIR_LOG_SINK_CALLBACK);
        ZIRLOG_INFO("value {} {}", 1, "x");
        ZIRLOG_DEBUG("dropped by level");
        ZIRLOG_ERROR("error {:04X}", 0xAB);
        zirLog_print(ZIR_LOG_WARNING, "braces {} and a lone { stay");
        // Arrives although debug lies beyond the configured level: this function does not filter,
        // unlike the macro that dropped the debug message above.
        zirLog_dispatch_impl(ZIR_LOG_DEBUG, __FILE__, __LINE__, "direct");
        // A run-time format that does not parse is logged as it stands.
        zirLog_dispatch(ZIR_LOG_INFO, __FILE__, __LINE__, fmt::runtime("bad {"));
        const std::vector<std::pair<zir_log_level_t, std::string>> expected = {
            {ZIR_LOG_INFO, "value 1 x"},
            {ZIR_LOG_ERROR, "error 00AB"},
            {ZIR_LOG_WARNING, "braces {} and a lone { stay"},
            {ZIR_LOG_DEBUG, "direct"},
            {ZIR_LOG_INFO, "bad {"},
        };
        // Comparing the complete list also checks the order and the absence of the dropped
        // message.
        CHILD_CHECK(received.messages == expected);

        // After close the callback is not called; messages go to the logger.
        CHILD_CHECK(zirLog_close() == 0);
        CHILD_CHECK(zirLog_get_type() == ZIR_LOG_SINK_INTERNAL);
        ZIRLOG_INFO("after close");
        // The size must still be that of the list above, which shows that the message after the
        // close did not reach the callback.
        CHILD_CHECK(received.messages.size() == expected.size());
        return std::string();
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    // Nothing of callback mode reached the console.
    EXPECT_EQ(child.out.find("value 1 x"), std::string::npos);
    EXPECT_TRUE(hasLine(child.out, "info", "after close", true)) << child.out;
}

// 7 is neither the internal type (0) nor the callback type (1). The message is an error and the
// level is debug, so filtering by level cannot be what drops it.
TEST_F(LogFrontEnd, UnknownSinkTypeDropsEverything)
{
    const ChildResult child = runInChild(root_.path(), [] {
        Received received;
        zir_log_config_t cfg{ZIR_LOG_DEBUG};
        zirLog_open_with_config(&cfg, 7, recordingCallback, &received, consoleConfig());
        ZIRLOG_ERROR("nowhere");
        CHILD_CHECK(received.messages.empty());
        return std::string();
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "");
}

TEST_F(LogFrontEnd, CloseWhileCallbackRunsTimesOut)
{
    const ChildResult child = runInChild(root_.path(), [] {
        // The callback runs until the test lets it go, however long the
        // close takes to give up on a loaded machine.
        static std::atomic<bool> entered{false};
        static std::atomic<bool> release{false};
        auto slow = [](zir_log_level_t, const char*, void*) {
            entered = true;
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        zir_log_config_t cfg{ZIR_LOG_INFO};
        zirLog_open_with_config(&cfg, ZIR_LOG_SINK_CALLBACK, slow, nullptr, consoleConfig());
        std::thread logger([] { ZIRLOG_INFO("slow"); });
        // Without this wait the close could run before the callback had started and succeed at
        // once.
        const bool callbackEntered = test::eventually([] { return entered.load(); });
        const auto start = std::chrono::steady_clock::now();
        const int rc = zirLog_close();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Release and join come before the first `CHILD_CHECK`: an early return would destroy a
        // joinable thread, which terminates the process and hides the failed condition.
        release = true;
        logger.join();
        CHILD_CHECK(callbackEntered);
        // The code has its top bit set, so it is negative as an int; the cast restores the
        // unsigned value for the comparison.
        CHILD_CHECK(static_cast<zir_status_t>(rc) == ZIR_ERR_TIMEOUT);
        // It waited its full 100 checks before giving up.
        CHILD_CHECK(elapsed >= std::chrono::milliseconds(100));
        // Once the callback has returned, close succeeds.
        CHILD_CHECK(zirLog_close() == 0);
        return std::string();
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    // The timeout is also reported through the logger, which is why it shows on the console
    // although the front end was in callback mode.
    EXPECT_TRUE(hasLine(child.out, "error", "log callback still running at close")) << child.out;
}

} // namespace
