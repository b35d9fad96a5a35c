// The configuration daemon end to end: the real BrimlowUtilityDaemon as a
// process of its own under a private root, clients in this test (each with
// one queue for its service and callback connections, so that the order in
// which their replies and events run is the order they arrived in) and in
// processes of their own (utility_test_client), and the daemon registered,
// checked and removed through the service manager.

#include "daemons/common/daemon_budget.h"
#include "daemons/common/daemon_service.h"
#include "daemons/utility/protocol.h"
#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"
#include "platform/service/service.h"
#include "platform/xpc/xpc.h"
#include "tests/support/child_process.h"
#include "tests/support/daemon_probe.h"
#include "tests/support/daemon_registrar.h"
#include "tests/support/descriptor_audit.h"
#include "tests/support/eventually.h"
#include "tests/support/socket_flood.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <cstring>
#include <fstream>

namespace {

namespace xpc = platform::xpc;
using namespace std::chrono_literals;
using platform::service::AppService;
using platform::service::Status;

constexpr const char* kFile = "/Library/Application Support/Brimlow/.BrimlowUtilityService/Configuration.json";
constexpr const char* kFolder = "/Library/Application Support/Brimlow/.BrimlowUtilityService";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::shared_ptr<xpc::Connection> serviceConnection()
{
    auto c = xpc::Connection::toService(brimlow::kUtilityMachServiceName);
    c->setRemoteInterface(brimlow::BrimlowUtilityServiceProtocol());
    c->resume();
    return c;
}

// The reply values, or a failure naming why there are none.
xpc::Array valuesOf(const xpc::SyncResult& r)
{
    if (!r.values) {
        ADD_FAILURE() << (r.error ? r.error->describe() : std::string("timed out"));
        return {};
    }
    return *r.values;
}

bool answersPing()
{
    auto c = serviceConnection();
    const auto r = xpc::callAndWait(c, "ping:", {}, 5s);
    c->invalidate();
    return r.values && r.values->size() == 1 && r.values->at(0) == xpc::Value(true);
}

// One registered client: what it was told, in the order it was told.
class Client {
public:
    Client()
    {
        service_->setQueue(queue_);
        service_->setRemoteInterface(brimlow::BrimlowUtilityServiceProtocol());
        service_->setInterruptionHandler([this] { ++interruptions_; });
        service_->resume();
        object_->handle("configurationDidChange:", [this](const xpc::CallContext&, xpc::Array args, xpc::Reply) {
            const xpc::Value& event = args.at(0);
            const xpc::Value* kind = event.find("event");
            const xpc::Value* data = event.find("configurationData");
            note("event " + (kind && kind->is(xpc::Kind::String) ? kind->asString() : "?") + " " +
                 (data && data->is(xpc::Kind::Data) ? xpc::textOf(data->asData()) : "?") + " keys " +
                 std::to_string(event.asDictionary().size()));
        });
        listener_->setDelegate([this](const std::shared_ptr<xpc::Connection>& c) {
            {
                std::lock_guard lock(mutex_);
                callbacks_.push_back(c);
            }
            c->setQueue(queue_);
            c->setExportedInterface(brimlow::BrimlowDaemonClientListener());
            c->setExportedObject(object_);
            c->resume();
            return true;
        });
        listener_->resume();
    }
    // Nothing of this client runs once it is gone: its connections end and
    // what their queue still holds runs first.
    ~Client()
    {
        service_->invalidate();
        std::vector<std::shared_ptr<xpc::Connection>> callbacks;
        {
            std::lock_guard lock(mutex_);
            callbacks.swap(callbacks_);
        }
        for (auto& c : callbacks) {
            c->invalidate();
        }
        queue_->sync([] {});
    }

    bool registerClient()
    {
        const auto r = xpc::callAndWait(service_, "registerClient:reply:", {xpc::Value(listener_->endpoint())}, 20s);
        if (!r.values) {
            return false;
        }
        id_ = r.values->at(0).asString();
        return !id_.empty();
    }

    // Stores `text`; the reply is noted where events are noted.
    void set(const std::string& text)
    {
        service_->remoteObjectProxy([this](const xpc::Error& e) { note("error " + e.describe()); })
            .call("setConfigurationData:reply:", {xpc::Value(xpc::dataOf(text))},
                  [this](xpc::Array v) { note(std::string("set ") + (v.at(0).asBool() ? "true" : "false")); });
    }

    xpc::SyncResult call(const std::string& selector, xpc::Array args)
    {
        return xpc::callAndWait(service_, selector, std::move(args), 20s);
    }

    std::vector<std::string> journal() const
    {
        std::lock_guard lock(mutex_);
        return journal_;
    }
    bool waitJournal(std::size_t size) const
    {
        return test::eventually([&] { return journal().size() >= size; });
    }
    const std::string& id() const { return id_; }
    // How often its service connection was cut (it reconnects at the next call).
    int interruptions() const { return interruptions_.load(); }

private:
    void note(std::string line)
    {
        std::lock_guard lock(mutex_);
        journal_.push_back(std::move(line));
    }

    std::shared_ptr<platform::dispatch::SerialQueue> queue_ =
        std::make_shared<platform::dispatch::SerialQueue>("test.client");
    std::shared_ptr<xpc::Connection> service_ = xpc::Connection::toService(brimlow::kUtilityMachServiceName);
    std::unique_ptr<xpc::Listener> listener_ = xpc::Listener::anonymous();
    std::shared_ptr<xpc::ExportedObject> object_ = std::make_shared<xpc::ExportedObject>();
    mutable std::mutex mutex_;
    std::vector<std::string> journal_;
    std::vector<std::shared_ptr<xpc::Connection>> callbacks_;
    std::string id_;
    std::atomic<int> interruptions_{0};
};

class UtilityDaemonE2e : public ::testing::Test {
protected:
    void startDaemon(std::vector<std::string> extra = {}, const test::SpawnOptions& base = {})
    {
        std::vector<std::string> argv{(test::programDir() / "BrimlowUtilityDaemon").string(), "--verbose"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        test::SpawnOptions options = base;
        options.out = test::Redirect::truncate(log_);
        options.err = test::Redirect::truncate(log_);
        std::string error;
        daemon_ = test::ChildProcess::spawn(argv, options, &error);
        ASSERT_TRUE(daemon_.started()) << error;
        ASSERT_TRUE(test::eventually([&] { return contains(daemonLog(), "listener resumed for"); })) << daemonLog();
    }
    std::string daemonLog() const { return test::readFile(log_); }

    // Runs utility_test_client as its own process; its first output line.
    std::string runClient(const std::string& command, const test::SpawnOptions& base = {})
    {
        test::SpawnOptions options = base;
        options.out = test::Redirect::pipe();
        std::string error;
        auto child = test::ChildProcess::spawn({(test::programDir() / "utility_test_client").string(), command},
                                               options, &error);
        if (!child.started()) {
            return "not started: " + error;
        }
        const auto line = child.readLine(60s);
        child.waitFor(60s);
        return line.value_or("no output");
    }

    test::TempRoot root_;
    std::filesystem::path log_ = root_.path() / "daemon.log";
    test::ChildProcess daemon_;
};

TEST_F(UtilityDaemonE2e, StartsWithItsLinesAndAnswersTheCommonMethods)
{
    startDaemon();
    const std::string log = daemonLog();
    EXPECT_TRUE(contains(log, ">>> BrimlowUtilityDaemon main starting, pid=" + std::to_string(daemon_.pid())));
    EXPECT_TRUE(contains(log, ">>> BrimlowUtilityDaemon listener resumed for com.pelloryworks.BrimlowUtilityService"));
    EXPECT_TRUE(contains(log, "BrimlowUtilityService: >>>> LAUNCHING"));
    EXPECT_TRUE(contains(log, "BrimlowUtilityService: no configuration found on disk at launch."));

    Client a;
    auto info = a.call("getDaemonInfo:", {});
    ASSERT_TRUE(info.values);
    EXPECT_EQ(info.values->at(0), xpc::Value(xpc::Dictionary{{"version", xpc::Value("1.0b34")}}));
    EXPECT_EQ(valuesOf(a.call("ping:", {})), (xpc::Array{xpc::Value(true)}));
    // Nothing stored yet: no data, and a reload finds nothing.
    EXPECT_EQ(valuesOf(a.call("getConfigurationData:", {})), (xpc::Array{xpc::Value()}));
    EXPECT_EQ(valuesOf(a.call("reloadConfigurationFromDiskForClientID:reply:", {xpc::Value("X")})),
              (xpc::Array{xpc::Value(xpc::Data{})}));
    // A nil endpoint registers nobody.
    EXPECT_EQ(valuesOf(a.call("registerClient:reply:", {xpc::Value()})), (xpc::Array{xpc::Value("")}));
    // Unregistering an unknown ID still replies.
    EXPECT_TRUE(a.call("unregisterClient:reply:", {xpc::Value("NOPE")}).values);
}

TEST_F(UtilityDaemonE2e, ASetIsStoredAtomicallyAndBroadcastToEveryClientAfterTheReply)
{
    startDaemon();
    Client a;
    Client b;
    ASSERT_TRUE(a.registerClient());
    ASSERT_TRUE(b.registerClient());
    EXPECT_NE(a.id(), b.id());

    const std::string document = "{\n  \"version\" : 3,\n  \"cards\" : []\n}";
    a.set(document);
    ASSERT_TRUE(a.waitJournal(2));
    ASSERT_TRUE(b.waitJournal(1));
    const std::string event = "event configurationChange " + document + " keys 2";
    // Reply and event come over two sockets, so the order in which this
    // process happens to read them is not the daemon's; the order itself is
    // checked on the sockets in the next test.
    auto journal = a.journal();
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(journal, (std::vector<std::string>{event, "set true"}));
    EXPECT_EQ(b.journal(), (std::vector<std::string>{event}));
    EXPECT_EQ(test::readFile(root_.fixed(kFile)), document);
    // Only the document is left in the folder: no temporary files.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root_.fixed(kFolder))) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);

    // The same bytes again: stored and broadcast again.
    a.set(document);
    ASSERT_TRUE(b.waitJournal(2));
    EXPECT_EQ(valuesOf(a.call("getConfigurationData:", {})), (xpc::Array{xpc::Value(xpc::dataOf(document))}));
}

// The daemon's settings folder is a tmpfs of two pages in a mount namespace
// of its own (full for root as for anyone): a document that does not fit is
// refused, and the daemon goes on serving the one on disk and tells nobody
// of the one it could not store.
TEST_F(UtilityDaemonE2e, AFailedSaveIsNeitherServedNorBroadcast)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace with a small tmpfs";
    }
    const std::string folder = root_.fixed(kFolder).string();
    std::filesystem::create_directories(folder);
    test::SpawnOptions options;
    options.beforeExec = [folder] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("zirsettings", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8k,mode=0755") == 0;
    };
    {
        test::SpawnOptions probe = options;
        probe.out = test::Redirect::devNull();
        auto child = test::ChildProcess::spawn({"true"}, probe);
        const auto status = child.started() ? child.waitFor(60s) : std::nullopt;
        if (!status || test::exitCodeOf(*status) != 0) {
            GTEST_SKIP() << "no mount namespace with a tmpfs here";
        }
    }
    startDaemon({}, options);
    const std::filesystem::path onDisk =
        "/proc/" + std::to_string(daemon_.pid()) + "/root" + folder + "/Configuration.json";
    Client a;
    Client b;
    ASSERT_TRUE(a.registerClient());
    ASSERT_TRUE(b.registerClient());

    const std::string stored = "{\n  \"version\" : 3,\n  \"cards\" : []\n}";
    a.set(stored);
    ASSERT_TRUE(a.waitJournal(2));
    ASSERT_TRUE(b.waitJournal(1));
    ASSERT_EQ(test::readFile(onDisk), stored);

    // Four pages of document in a folder of two.
    const std::string tooBig = "{\"version\" : 3, \"cards\" : [], \"pad\" : \"" + std::string(16 * 1024, 'x') + "\"}";
    a.set(tooBig);
    ASSERT_TRUE(a.waitJournal(3));
    EXPECT_EQ(a.journal().back(), "set false");
    EXPECT_TRUE(contains(daemonLog(), "failed")) << daemonLog();
    EXPECT_EQ(test::readFile(onDisk), stored);
    EXPECT_EQ(valuesOf(a.call("getConfigurationData:", {})), (xpc::Array{xpc::Value(xpc::dataOf(stored))}));
    EXPECT_EQ(valuesOf(b.call("getConfigurationData:", {})), (xpc::Array{xpc::Value(xpc::dataOf(stored))}));

    // A save that fits again after it: the failed one was never told to
    // anyone, this one is (and b's journal, in order, proves the first was
    // not there before it).
    const std::string next = "{\n  \"version\" : 3,\n  \"cards\" : [1]\n}";
    a.set(next);
    ASSERT_TRUE(b.waitJournal(2));
    const auto journal = b.journal();
    EXPECT_EQ(journal, (std::vector<std::string>{"event configurationChange " + stored + " keys 2",
                                                 "event configurationChange " + next + " keys 2"}));
    EXPECT_EQ(test::readFile(onDisk), next);
}

TEST_F(UtilityDaemonE2e, TemporariesOfCutShortSavesAreRemovedAtStart)
{
    const std::filesystem::path folder = root_.fixed(kFolder);
    std::filesystem::create_directories(folder);
    const std::string document = "{\n  \"version\" : 3,\n  \"cards\" : []\n}";
    {
        std::ofstream(folder / "Configuration.json") << document;
    }
    struct Entry {
        std::string name;
        bool kept;
        const char* why;
    };
    const std::vector<Entry> entries{
        {".Configuration.json.0a1b2c3d", false, "left by a killed save"},
        {".Configuration.json.FFFFFFFF", false, "left by a killed save"},
        {".Configuration.json.7e57ab1e", true, "being written by a live process"},
        {".Configuration.json.1234567", true, "not a temporary's name (seven digits)"},
        {".Configuration.json.1234567g", true, "not a temporary's name (not hexadecimal)"},
        {".Other.json.0a1b2c3d", true, "a temporary of another document"},
        {"Configuration.json.0a1b2c3d", true, "not a temporary's name (no leading dot)"},
    };
    for (const Entry& e : entries) {
        std::ofstream(folder / e.name) << "{\"cut\" : ";
    }
    // A writer in another process holds its temporary locked until the
    // rename; this test stands in for it.
    const platform::base::UniqueFd writing(
        ::open((folder / ".Configuration.json.7e57ab1e").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(writing);
    ASSERT_EQ(::flock(writing.get(), LOCK_EX), 0);

    startDaemon();
    for (const Entry& e : entries) {
        EXPECT_EQ(std::filesystem::exists(folder / e.name), e.kept) << e.name << ": " << e.why;
    }
    EXPECT_TRUE(contains(daemonLog(), "removed 2 temporary file(s) of Configuration.json")) << daemonLog();
    EXPECT_EQ(test::readFile(folder / "Configuration.json"), document);
    Client a;
    EXPECT_EQ(valuesOf(a.call("getConfigurationData:", {})), (xpc::Array{xpc::Value(xpc::dataOf(document))}));

    // A save still works and leaves only the live writer's temporary of
    // this document beside it.
    ASSERT_TRUE(a.registerClient());
    const std::string next = "{\n  \"version\" : 3,\n  \"cards\" : [ ]\n}";
    a.set(next);
    ASSERT_TRUE(a.waitJournal(2));
    EXPECT_EQ(test::readFile(folder / "Configuration.json"), next);
    EXPECT_TRUE(std::filesystem::exists(folder / ".Configuration.json.7e57ab1e"));
}

// A client on bare sockets: the service socket and the near end of its
// callback socket pair, read only when the test says so.
class RawClient {
public:
    RawClient()
    {
        service_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, xpc::servicePath(brimlow::kUtilityMachServiceName).c_str(),
                     sizeof address.sun_path - 1);
        connected_ = ::connect(service_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            callback_ = pair[0];
            far_ = pair[1];
        }
    }
    ~RawClient()
    {
        for (int fd : {service_, callback_, far_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    bool connected() const { return connected_ && callback_ >= 0; }
    int service() const { return service_; }
    int callback() const { return callback_; }

    bool send(xpc::Message message)
    {
        const xpc::Frame frame = xpc::encodeFrame(message);
        iovec iov{const_cast<std::uint8_t*>(frame.bytes.data()), frame.bytes.size()};
        msghdr header{};
        header.msg_iov = &iov;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (!frame.fds.empty()) {
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), frame.fds.data(), sizeof(int));
        }
        return ::sendmsg(service_, &header, MSG_NOSIGNAL) == static_cast<ssize_t>(frame.bytes.size());
    }
    // Registers with the far end of the callback pair as its endpoint.
    bool registerClient()
    {
        xpc::Message call;
        call.id = 1;
        call.selector = "registerClient:reply:";
        call.values = {xpc::Value(xpc::Endpoint(platform::base::UniqueFd(::dup(far_))))};
        if (!send(call)) {
            return false;
        }
        ::close(far_);
        far_ = -1;
        const auto reply = next(service_);
        return reply && reply->type == xpc::MessageType::Reply && !reply->values.at(0).asString().empty();
    }
    // The next message on `fd` (blocking).
    std::optional<xpc::Message> next(int fd)
    {
        auto& reader = fd == service_ ? serviceReader_ : callbackReader_;
        auto& pending = fd == service_ ? servicePending_ : callbackPending_;
        while (pending.empty()) {
            std::uint8_t buffer[65536];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                return std::nullopt;
            }
            std::vector<xpc::FrameReader::Event> events;
            reader.feed(buffer, static_cast<std::size_t>(n), {}, events);
            for (auto& e : events) {
                if (e.kind != xpc::FrameReader::Event::Kind::Message) {
                    return std::nullopt;
                }
                pending.push_back(std::move(e.message));
            }
        }
        xpc::Message m = std::move(pending.front());
        pending.erase(pending.begin());
        return m;
    }

private:
    int service_ = -1;
    int callback_ = -1;
    int far_ = -1;
    bool connected_ = false;
    xpc::FrameReader serviceReader_;
    xpc::FrameReader callbackReader_;
    std::vector<xpc::Message> servicePending_;
    std::vector<xpc::Message> callbackPending_;
};

TEST_F(UtilityDaemonE2e, TheReplyToASetIsInTheCallersSocketBeforeItsEventIs)
{
    startDaemon();
    RawClient raw;
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.registerClient());
    for (int round = 0; round < 20; ++round) {
        xpc::Message set;
        set.id = 100 + round;
        set.selector = "setConfigurationData:reply:";
        set.values = {xpc::Value(xpc::dataOf("round " + std::to_string(round)))};
        ASSERT_TRUE(raw.send(set));
        // Sockets of one host take data synchronously: when the event can
        // be read, everything the daemon wrote before it is readable too.
        pollfd event{raw.callback(), POLLIN, 0};
        ASSERT_EQ(::poll(&event, 1, 60000), 1);
        int queued = 0;
        ASSERT_EQ(::ioctl(raw.service(), FIONREAD, &queued), 0);
        EXPECT_GT(queued, 0) << "round " << round << ": the event came before the reply";
        const auto reply = raw.next(raw.service());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->id, set.id);
        EXPECT_EQ(reply->values, (xpc::Array{xpc::Value(true)}));
        const auto pushed = raw.next(raw.callback());
        ASSERT_TRUE(pushed);
        EXPECT_EQ(pushed->selector, "configurationDidChange:");
        EXPECT_EQ(pushed->values.at(0),
                  xpc::Value(xpc::Dictionary{{"event", xpc::Value("configurationChange")},
                                             {"configurationData", set.values[0]}}));
    }
}

TEST_F(UtilityDaemonE2e, AReloadAfterAnOutsideEditNotifiesTheOthersButNotTheCaller)
{
    root_.write(kFile, R"({"version": 2})");
    startDaemon();
    EXPECT_TRUE(contains(daemonLog(), "configuration on disk is schema version 2; this build understands version 3."));
    Client a;
    Client b;
    Client c;
    ASSERT_TRUE(a.registerClient() && b.registerClient() && c.registerClient());

    // A reload that finds what is cached changes nothing.
    EXPECT_EQ(valuesOf(a.call("reloadConfigurationFromDiskForClientID:reply:", {xpc::Value(a.id())})),
              (xpc::Array{xpc::Value(xpc::dataOf(R"({"version": 2})"))}));

    const std::string edited = R"({"version": 3, "edited": true})";
    root_.write(kFile, edited);
    const auto reply = a.call("reloadConfigurationFromDiskForClientID:reply:", {xpc::Value(a.id())});
    ASSERT_TRUE(reply.values);
    EXPECT_EQ(*reply.values, (xpc::Array{xpc::Value(xpc::dataOf(edited))}));
    const std::string event = "event configurationChange " + edited + " keys 2";
    ASSERT_TRUE(b.waitJournal(1));
    ASSERT_TRUE(c.waitJournal(1));
    EXPECT_EQ(b.journal(), std::vector<std::string>{event});
    EXPECT_EQ(c.journal(), std::vector<std::string>{event});
    EXPECT_TRUE(contains(daemonLog(), "configuration reloaded from disk and differs from the cached copy (on-disk "
                                      "schema version 3, this build understands 3)."));

    // Broadcasts go out in order on one socket, so once A hears of its own
    // later set, an event of the reload would have come before it.
    a.set("{}");
    ASSERT_TRUE(a.waitJournal(2));
    auto journal = a.journal();
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(journal, (std::vector<std::string>{"event configurationChange {} keys 2", "set true"}));
}

TEST_F(UtilityDaemonE2e, AKilledClientIsRemovedAndTheOthersAreStillServed)
{
    startDaemon();
    test::SpawnOptions options;
    options.out = test::Redirect::pipe();
    std::string error;
    auto other = test::ChildProcess::spawn({(test::programDir() / "utility_test_client").string(), "register"},
                                           options, &error);
    ASSERT_TRUE(other.started()) << error;
    const auto line = other.readLine(60s);
    ASSERT_TRUE(line && line->rfind("registered ", 0) == 0) << line.value_or("nothing");
    const std::string id = line->substr(std::strlen("registered "));
    ASSERT_TRUE(test::eventually([&] { return contains(daemonLog(), "client registered: " + id); }));

    Client a;
    ASSERT_TRUE(a.registerClient());
    a.set("first");
    const auto heard = other.readLine(60s);
    EXPECT_EQ(heard.value_or(""), "event first");

    other.kill();
    ASSERT_TRUE(test::eventually([&] { return contains(daemonLog(), "client removed: " + id); })) << daemonLog();
    a.set("second");
    ASSERT_TRUE(a.waitJournal(4));
    // Reply and event arrive over two sockets: either may be noted first.
    auto journal = a.journal();
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(journal, (std::vector<std::string>{"event configurationChange first keys 2",
                                                 "event configurationChange second keys 2", "set true", "set true"}));
    EXPECT_EQ(daemon_.waitFor(0ms), std::nullopt) << "the daemon ended";
}

TEST_F(UtilityDaemonE2e, OversizeAndMalformedMessagesDoNotStopTheService)
{
    startDaemon();
    Client a;
    ASSERT_TRUE(a.registerClient());
    const auto big = a.call("setConfigurationData:reply:", {xpc::Value(xpc::Data(xpc::kMaxMessageBytes + 1, 'x'))});
    ASSERT_TRUE(big.error);
    EXPECT_EQ(big.error->code, xpc::ErrorCode::TooLarge);

    // A raw peer that sends a broken frame is closed; the others go on.
    const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, xpc::servicePath(brimlow::kUtilityMachServiceName).c_str(),
                 sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::uint8_t garbage[] = {0, 0, 0, 2, 0xFF, 0xFF};
    ASSERT_EQ(::write(raw, garbage, sizeof garbage), static_cast<ssize_t>(sizeof garbage));
    char byte = 0;
    EXPECT_EQ(::read(raw, &byte, 1), 0);
    ::close(raw);

    a.set("still here");
    ASSERT_TRUE(a.waitJournal(2));
    auto journal = a.journal();
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(journal, (std::vector<std::string>{"event configurationChange still here keys 2", "set true"}));
}

// One local process that opens hundreds of connections and sends nothing,
// or only the start of a frame, used to fill the listener: nobody else got
// in. It gets its share, its silent connections are closed after the first
// message period, and an app's registered connection, idle far longer than
// that, is kept.
TEST_F(UtilityDaemonE2e, AProcessHoldingHundredsOfSilentConnectionsLocksNobodyOut)
{
    constexpr int kFlood = 600;  // above the listener's cap of 512
    // Started as a user starts it: with the common soft limit of 1,024 descriptors.
    test::SpawnOptions limited;
    limited.beforeExec = [] {
        rlimit files{};
        return ::getrlimit(RLIMIT_NOFILE, &files) == 0 &&
               (files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max), ::setrlimit(RLIMIT_NOFILE, &files) == 0);
    };
    startDaemon({"--first-message-timeout-ms", "1000"}, limited);
    Client kept;
    ASSERT_TRUE(kept.registerClient());
    const auto socket = xpc::servicePath(brimlow::kUtilityMachServiceName);
    for (const auto mode : {test::SocketFlood::Mode::Idle, test::SocketFlood::Mode::Trickle}) {
        const char* name = mode == test::SocketFlood::Mode::Idle ? "idle" : "trickling";
        SCOPED_TRACE(name);
        test::SocketFlood flood;
        ASSERT_TRUE(flood.start(socket, kFlood, mode));
        ASSERT_TRUE(test::eventually([&] { return flood.opened() >= 2 * kFlood; })) << flood.opened();

        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(runClient("ping"), "ping true");
        const auto pinged = std::chrono::steady_clock::now();
        Client fresh;
        ASSERT_TRUE(fresh.registerClient());
        const std::string document = std::string("{\"version\": 3, \"during\": \"") + name + "\"}";
        EXPECT_EQ(valuesOf(fresh.call("setConfigurationData:reply:", {xpc::Value(xpc::dataOf(document))})),
                  (xpc::Array{xpc::Value(true)}));
        EXPECT_EQ(valuesOf(fresh.call("getConfigurationData:", {})), (xpc::Array{xpc::Value(xpc::dataOf(document))}));
        const auto served = std::chrono::steady_clock::now();
        std::cout << "[ figures  ] " << name << " flood: ping by a new process "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(pinged - began).count()
                  << " ms; register, save and load by a new client "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(served - pinged).count() << " ms; the flood opened "
                  << flood.opened() << " connections, " << flood.closedByServer() << " closed by the daemon" << std::endl;
    }
    // A connection that sends nothing, or not a whole message, is closed
    // once the period has passed...
    for (const bool trickle : {false, true}) {
        platform::base::UniqueFd raw(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(raw.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::uint8_t start[] = {0, 0, 0, 200, 0xA3};
        bool closed = false;
        for (std::size_t i = 0; !closed && i < 600; ++i) {
            if (trickle && i < sizeof start) {
                ::send(raw.get(), start + i, 1, MSG_NOSIGNAL);
            }
            pollfd p{raw.get(), POLLIN, 0};
            char byte = 0;
            closed = ::poll(&p, 1, 100) == 1 && ::recv(raw.get(), &byte, 1, MSG_DONTWAIT) <= 0;
        }
        EXPECT_TRUE(closed) << (trickle ? "a trickling" : "a silent") << " connection was kept for a minute";
    }
    // ...but the app that registered before all this, silent since, was
    // served all along on its one connection, and heard of the saves.
    EXPECT_EQ(valuesOf(kept.call("ping:", {})), (xpc::Array{xpc::Value(true)}));
    EXPECT_EQ(kept.interruptions(), 0);
    EXPECT_TRUE(test::eventually([&] {
        const auto journal = kept.journal();
        return std::count_if(journal.begin(), journal.end(),
                             [](const std::string& line) { return contains(line, "event configurationChange"); }) == 2;
    }));
}

TEST_F(UtilityDaemonE2e, TerminateRepliesAndEndsTheDaemon)
{
    startDaemon();
    EXPECT_EQ(runClient("terminate"), "terminated");
    const auto status = daemon_.waitFor(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(test::exitCodeOf(*status), 0);
}

// Peers that are neither root, the daemon's user nor in the socket's group.
class UtilityDaemonPeers : public UtilityDaemonE2e {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a client as another user";
        }
        // Let other users reach the socket's folder.
        const std::filesystem::path xpcDir = platform::paths::runDir() / "xpc";
        std::filesystem::create_directories(xpcDir);
        for (const auto& dir : {root_.path(), root_.path() / "run", platform::paths::runDir(), xpcDir}) {
            ::chmod(dir.c_str(), 0755);
        }
    }
    static test::SpawnOptions as(uid_t uid, gid_t gid)
    {
        test::SpawnOptions options;
        options.beforeExec = [uid, gid] {
            return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
        };
        return options;
    }
};

TEST_F(UtilityDaemonPeers, AnOutsiderIsRefused)
{
    startDaemon();
    // The socket's mode keeps it out...
    EXPECT_TRUE(contains(runClient("ping", as(65534, 65534)), "error")) << "reached a 0660 socket";
    // ...and with the mode opened up, its credentials do.
    ASSERT_EQ(::chmod(xpc::servicePath(brimlow::kUtilityMachServiceName).c_str(), 0666), 0);
    const std::string answer = runClient("ping", as(65534, 65534));
    EXPECT_TRUE(contains(answer, "error")) << answer;
    EXPECT_TRUE(test::eventually([&] { return contains(daemonLog(), "refused a connection"); })) << daemonLog();
    EXPECT_EQ(runClient("ping"), "ping true");
}

TEST_F(UtilityDaemonPeers, OnlyRootAndTheDaemonsGroupMayTerminateIt)
{
    startDaemon({"--socket-group", "65534"});
    // A member of the socket's group is served...
    EXPECT_EQ(runClient("ping", as(65534, 65534)), "ping true");
    // ...but may not end the daemon.
    const std::string answer = runClient("terminate", as(65534, 65534));
    EXPECT_TRUE(contains(answer, "not permitted")) << answer;
    EXPECT_EQ(daemon_.waitFor(0ms), std::nullopt);
    EXPECT_EQ(runClient("terminate"), "terminated");
    EXPECT_TRUE(daemon_.waitFor(60s));
}

// Eight processes of one user of the socket's group, each holding its
// process's share of 64 connections that have each sent one call, used to
// hold every place of the listener for good: another user's client got
// none (0 of 30 calls answered). One user now holds at most its share of
// the places, however many processes it forks.
TEST_F(UtilityDaemonPeers, OneUsersProcessesLockNoOtherUserOut)
{
    constexpr int kProcesses = 8;
    constexpr int kEach = 64;  // a process's share at the listener's default limit of 512
    startDaemon({"--socket-group", "65534"});
    const auto socket = xpc::servicePath(brimlow::kUtilityMachServiceName);
    test::SocketFlood::Options hostile;
    hostile.message = test::callFrame("ping:");
    hostile.uid = 65534;
    hostile.gid = 65534;
    test::UserFlood flood;
    ASSERT_TRUE(flood.start(socket, kProcesses, kEach, hostile));
    // Each of their connections was answered, or refused.
    ASSERT_TRUE(test::eventually([&] { return flood.settled(); }));
    ASSERT_FALSE(flood.failed()) << "a flood process could not become user 65534";
    const int held = flood.held();

    int answered = 0;
    for (int i = 0; i < 30; ++i) {
        answered += answersPing() ? 1 : 0;
    }
    EXPECT_EQ(answered, 30) << "calls of root answered while user 65534 held " << held << " connections";
    // A second user of the group, in a process of its own, is served too.
    EXPECT_EQ(runClient("ping", as(65533, 65534)), "ping true");
    std::cout << "[ figures  ] user 65534 with " << kProcesses << " processes held " << held
              << " connections; " << answered << " of 30 calls of root answered" << std::endl;
}

// A user of the socket's group registered 1,013 callbacks over one
// connection, each holding a descriptor of the daemon's, and 20 processes
// of that user 10 each, all taken: the daemon reached 1,024 of its 1,024
// descriptors and root's calls failed while the registrations stayed. Its
// client table now has the shares of its descriptor budget, as the NMOS
// daemon's has: a process holds its share, a user its user's share, and
// the rest is refused with an error that says so.
TEST_F(UtilityDaemonPeers, AnotherUsersRegistrationsTakeOnlyItsShareAtALimitOf1024)
{
    constexpr int kOverOneConnection = 1013;
    constexpr int kProcesses = 20;
    constexpr int kEach = 10;
    const daemons::IpcBudget budget = daemons::daemonIpcBudget(1024);
    const std::size_t userShare = xpc::userShareOf(budget.clients, budget.clientsPerProcess);
    ASSERT_LT(userShare * 2, budget.clients);
    test::SpawnOptions atALimitOf1024;
    atALimitOf1024.beforeExec = [] {
        const rlimit files{1024, 1024};
        return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
    };
    startDaemon({"--socket-group", "65534"}, atALimitOf1024);
    test::RegistrationFlood flood("utility", daemon_.pid(), kOverOneConnection, kProcesses, kEach);
    ASSERT_TRUE(flood.finished) << daemonLog();
    std::size_t most = flood.mostDescriptors;
    EXPECT_EQ(static_cast<std::size_t>(flood.firstProcess), budget.clientsPerProcess);
    EXPECT_EQ(flood.registered, userShare);
    ASSERT_EQ(flood.refusals.size(), kOverOneConnection + kProcesses * kEach - userShare);
    const std::string refused =
        "refused " + std::to_string(static_cast<int>(daemons::kRegistrationRefused)) + " registration refused: ";
    for (const auto& line : flood.refusals) {
        EXPECT_EQ(line.rfind(refused, 0), 0u) << line;
    }

    // Root's calls are all answered, and root registers and saves.
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        answered += answersPing() ? 1 : 0;
    }
    EXPECT_EQ(answered, 20) << daemonLog();
    Client root;
    ASSERT_TRUE(root.registerClient()) << daemonLog();
    EXPECT_EQ(valuesOf(root.call("setConfigurationData:reply:", {xpc::Value(xpc::dataOf("{\"version\": 3}"))})),
              (xpc::Array{xpc::Value(true)}));
    // So does another user of the group.
    test::Registrar other;
    ASSERT_TRUE(other.start("utility", 1, 65533)) << other.error();
    ASSERT_TRUE(other.finish());
    EXPECT_EQ(other.registered, 1) << (other.refusals.empty() ? std::string() : other.refusals[0]);
    most = std::max(most, test::descriptorsOf(daemon_.pid()));
    EXPECT_LE(most, daemons::reserveOf(1024) + budget.total()) << "the daemon held " << most << " descriptors";
    EXPECT_FALSE(contains(daemonLog(), "Too many open files"));
    std::cout << "[ figures  ] at 1,024 descriptors: " << budget.clients << " clients, " << userShare
              << " of one user, " << budget.clientsPerProcess << " of one process; user 65534 registered "
              << flood.registered << " of " << kOverOneConnection + kProcesses * kEach << " (one connection and "
              << kProcesses << " processes); the daemon held at most " << most << " descriptors; " << answered
              << " of 20 calls of root answered" << std::endl;
}

// Leaves no registered daemon behind, whatever a test's outcome.
struct Unregister {
    AppService& service;
    ~Unregister()
    {
        std::string ignored;
        service.unregisterService(&ignored);
    }
};

TEST_F(UtilityDaemonE2e, TheServiceManagerStartsRestartsAndStopsTheRealDaemon)
{
    AppService service = AppService::daemonService(brimlow::kUtilityDaemonPlistName, test::programDir(),
                                                   platform::service::Backend::Supervisor);
    Unregister cleanup{service};
    EXPECT_EQ(service.status(), Status::NotRegistered);
    std::string error;
    ASSERT_TRUE(service.registerService(&error)) << error;
    EXPECT_EQ(service.status(), Status::Enabled);
    ASSERT_TRUE(test::eventually(answersPing));
    ASSERT_TRUE(service.daemonPid());
    const pid_t first = *service.daemonPid();
    {
        Client a;
        const auto info = a.call("getDaemonInfo:", {});
        ASSERT_TRUE(info.values);
        EXPECT_EQ(info.values->at(0), xpc::Value(xpc::Dictionary{{"version", xpc::Value("1.0b34")}}));
    }

    // Killed from outside: restarted, still enabled, answering again.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return service.daemonPid() && *service.daemonPid() != first; }));
    EXPECT_EQ(service.status(), Status::Enabled);
    ASSERT_TRUE(test::eventually(answersPing));

    const pid_t second = *service.daemonPid();
    ASSERT_TRUE(service.unregisterService(&error)) << error;
    EXPECT_EQ(service.status(), Status::NotRegistered);
    EXPECT_FALSE(service.daemonPid());
    EXPECT_TRUE(test::eventually([&] { return ::kill(second, 0) != 0; }));
    EXPECT_FALSE(answersPing());
}

TEST_F(UtilityDaemonE2e, StatusFollowsASupervisorKilledFromOutside)
{
    AppService service = AppService::daemonService(brimlow::kUtilityDaemonPlistName, test::programDir(),
                                                   platform::service::Backend::Supervisor);
    Unregister cleanup{service};
    std::string error;
    ASSERT_TRUE(service.registerService(&error)) << error;
    ASSERT_TRUE(test::eventually(answersPing));
    const auto state = platform::service::readSupervisorState(service.statePath());
    ASSERT_TRUE(state);
    ASSERT_EQ(::kill(state->supervisor, SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return service.status() == Status::NotRegistered; }));
    EXPECT_TRUE(test::eventually([] { return !answersPing(); }));
}

TEST(UtilityDaemonService, IsNotFoundWithoutItsDescription)
{
    test::TempRoot root;
    const AppService service = AppService::daemonService(brimlow::kUtilityDaemonPlistName, root.path());
    EXPECT_EQ(service.status(), Status::NotFound);
}

}  // namespace
