#include "platform/xpc/xpc.h"

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/xpc/internal.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <filesystem>
#include <thread>

namespace {

using namespace platform::xpc;
using namespace std::chrono_literals;

const Interface kEcho{"Echo",
                      {
                          {"echo:reply:", {kAnyKind}, true, {kAnyKind}},
                          {"add:to:reply:", {kinds(Kind::Integer), kinds(Kind::Integer)}, true, {kinds(Kind::Integer)}},
                          {"forget:", {}, true, {}},
                          {"twice:", {}, true, {kinds(Kind::Integer)}},
                          {"callMeBack:", {Kind::Endpoint | Kind::Null}, true, {kinds(Kind::Bool)}},
                          {"store:reply:", {kinds(Kind::Data)}, true, {kinds(Kind::Integer)}},
                          {"slow:", {}, true, {}},
                          {"hold:", {kinds(Kind::Integer)}, true, {kinds(Kind::Integer)}},
                          {"block:", {}, true, {}},
                      }};
const Interface kCallback{"Callback", {{"notify:", {kinds(Kind::String)}, false, {}}}};

// One echo service under a private root, served in this process.
class XpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        listener_ = Listener::forService(name_, PeerPolicy{::getuid(), ::getgid()}, &error);
        ASSERT_TRUE(listener_) << error;
        listener_->setDelegate([this](const std::shared_ptr<Connection>& c) {
            c->setExportedInterface(kEcho);
            c->setExportedObject(object_);
            c->setRemoteInterface(kCallback);
            if (sharedQueue_) {
                c->setQueue(sharedQueue_);
            }
            {
                std::lock_guard lock(mutex_);
                accepted_.push_back(c);
            }
            c->resume();
            return true;
        });
        object_->handle("echo:reply:", [](const CallContext&, Array args, Reply reply) { reply(std::move(args)); });
        object_->handle("add:to:reply:", [](const CallContext&, Array args, Reply reply) {
            reply({Value(args[0].asInteger() + args[1].asInteger())});
        });
        object_->handle("forget:", [](const CallContext&, Array, Reply) {});
        object_->handle("twice:", [](const CallContext&, Array, Reply reply) {
            reply({Value(1)});
            reply({Value(2)});
        });
        object_->handle("callMeBack:", [this](const CallContext&, Array args, Reply reply) {
            if (args[0].isNull()) {
                reply({Value(false)});
                return;
            }
            auto back = Connection::fromEndpoint(args[0].asEndpoint());
            back->setRemoteInterface(kCallback);
            back->resume();
            back->remoteObjectProxy().call("notify:", {Value("hello")});
            reply({Value(true)});
            std::lock_guard lock(mutex_);
            callbacks_.push_back(back);
        });
        object_->handle("store:reply:", [](const CallContext&, Array args, Reply reply) {
            reply({Value(static_cast<std::int64_t>(args[0].asData().size()))});
        });
        object_->handle("slow:", [](const CallContext&, Array, Reply reply) {
            std::this_thread::sleep_for(300ms);
            reply();
        });
        object_->handle("block:", [this](const CallContext&, Array, Reply reply) {
            std::unique_lock lock(mutex_);
            ++blocking_;
            released_.wait(lock, [this] { return release_; });
            --blocking_;
            reply();
        });
        object_->handle("hold:", [this](const CallContext&, Array args, Reply reply) {
            std::lock_guard lock(mutex_);
            held_.emplace_back(args[0].asInteger(), std::move(reply));
        });
        listener_->resume();
    }

    void TearDown() override
    {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
            released_.notify_all();
        }
        if (listener_) {
            listener_->invalidate();
        }
        std::lock_guard lock(mutex_);
        for (auto& c : accepted_) {
            c->invalidate();
        }
        for (auto& c : callbacks_) {
            c->invalidate();
        }
    }

    std::shared_ptr<Connection> client()
    {
        auto c = Connection::toService(name_);
        c->setRemoteInterface(kEcho);
        c->resume();
        return c;
    }

    // A raw socket to the service, as a peer that speaks the wire form by
    // hand.
    platform::base::UniqueFd rawPeer() const
    {
        platform::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, listener_->path().c_str(), sizeof address.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return {};
        }
        return fd;
    }

    test::TempRoot root_;
    // When set (before SetUp), every accepted connection runs on it, as the
    // daemons' connections answer on their one configuration queue.
    std::shared_ptr<platform::dispatch::SerialQueue> sharedQueue_;
    std::string name_ = "com.example.echo";
    std::shared_ptr<ExportedObject> object_ = std::make_shared<ExportedObject>();
    std::unique_ptr<Listener> listener_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> accepted_;
    std::vector<std::shared_ptr<Connection>> callbacks_;
    std::vector<std::pair<std::int64_t, Reply>> held_;  // hold: calls not yet answered
    // block: calls wait until release_.
    std::condition_variable released_;
    bool release_ = false;
    int blocking_ = 0;
};

TEST_F(XpcTest, CallsAreAnsweredWithTheirValues)
{
    auto c = client();
    const SyncResult r = callAndWait(c, "add:to:reply:", {Value(40), Value(2)}, 10s);
    ASSERT_TRUE(r.values) << (r.error ? r.error->describe() : "timed out");
    EXPECT_EQ(*r.values, (Array{Value(42)}));
    const Array mixed{Value(Dictionary{{"k", Value()}, {"d", Value(Data{1, 2})}, {"t", Value(Date{5})}})};
    const SyncResult e = callAndWait(c, "echo:reply:", mixed, 10s);
    ASSERT_TRUE(e.values);
    EXPECT_EQ(*e.values, mixed);
    c->invalidate();
}

TEST_F(XpcTest, ServiceSocketIsGroupReadableOnly)
{
    struct stat st {};
    ASSERT_EQ(::stat(listener_->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(XpcTest, ArgumentKindsAreCheckedOnBothSides)
{
    auto c = client();
    // Refused locally: the caller's table says integers.
    SyncResult local = callAndWait(c, "add:to:reply:", {Value("forty"), Value(2)}, 10s);
    ASSERT_TRUE(local.error);
    EXPECT_EQ(local.error->code, ErrorCode::InvalidArguments);

    // Refused remotely: a caller whose table disagrees with the service's.
    auto liar = Connection::toService(name_);
    liar->setRemoteInterface(Interface{"Liar", {{"add:to:reply:", {kAnyKind, kAnyKind}, true, {kAnyKind}},
                                                {"nothere:", {}, true, {}}}});
    liar->resume();
    SyncResult remote = callAndWait(liar, "add:to:reply:", {Value("forty"), Value(2)}, 10s);
    ASSERT_TRUE(remote.error);
    EXPECT_EQ(remote.error->code, ErrorCode::InvalidArguments);
    SyncResult unknown = callAndWait(liar, "nothere:", {}, 10s);
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(unknown.error->code, ErrorCode::UnknownSelector);
    // The connection still serves after refusals.
    EXPECT_TRUE(callAndWait(liar, "add:to:reply:", {Value(1), Value(2)}, 10s).values);
    liar->invalidate();
    c->invalidate();
}

TEST_F(XpcTest, DroppedReplyAnswersTheCallerWithAnError)
{
    auto c = client();
    const SyncResult r = callAndWait(c, "forget:", {}, 10s);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, ErrorCode::ReplyDropped);
    c->invalidate();
}

TEST_F(XpcTest, ReplyRunsAtMostOnce)
{
    auto c = client();
    std::atomic<int> replies{0};
    std::atomic<std::int64_t> value{0};
    c->remoteObjectProxy().call("twice:", {}, [&](Array v) {
        value = v[0].asInteger();
        ++replies;
    });
    // A later call's answer shows that anything the second reply could
    // have caused has arrived too.
    ASSERT_TRUE(callAndWait(c, "add:to:reply:", {Value(1), Value(1)}, 10s).values);
    ASSERT_TRUE(test::eventually([&] { return replies.load() >= 1; }));
    EXPECT_EQ(replies.load(), 1);
    EXPECT_EQ(value.load(), 1);
    c->invalidate();
}

TEST_F(XpcTest, EndpointCarriesOneWayCallbacksBack)
{
    auto callbackListener = Listener::anonymous();
    std::mutex m;
    std::vector<std::string> notes;
    auto callbackObject = std::make_shared<ExportedObject>();
    callbackObject->handle("notify:", [&](const CallContext&, Array args, Reply reply) {
        EXPECT_FALSE(reply.wanted());
        std::lock_guard lock(m);
        notes.push_back(args[0].asString());
    });
    callbackListener->setDelegate([&](const std::shared_ptr<Connection>& c) {
        c->setExportedInterface(kCallback);
        c->setExportedObject(callbackObject);
        c->resume();
        return true;
    });
    callbackListener->resume();
    auto c = client();
    SyncResult r = callAndWait(c, "callMeBack:", {Value(callbackListener->endpoint())}, 10s);
    ASSERT_TRUE(r.values);
    EXPECT_EQ(*r.values, (Array{Value(true)}));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(m);
        return notes == std::vector<std::string>{"hello"};
    }));
    // A null where an endpoint may stand is its own value.
    r = callAndWait(c, "callMeBack:", {Value()}, 10s);
    ASSERT_TRUE(r.values);
    EXPECT_EQ(*r.values, (Array{Value(false)}));
    c->invalidate();
}

TEST_F(XpcTest, ServiceGoingAwayInterruptsAndTheNextCallReconnects)
{
    auto c = client();
    std::atomic<int> interruptions{0};
    std::atomic<int> invalidations{0};
    c->setInterruptionHandler([&] { ++interruptions; });
    c->setInvalidationHandler([&] { ++invalidations; });
    ASSERT_TRUE(callAndWait(c, "add:to:reply:", {Value(1), Value(1)}, 10s).values);
    {
        std::lock_guard lock(mutex_);
        for (auto& a : accepted_) {
            a->invalidate();
        }
    }
    ASSERT_TRUE(test::eventually([&] { return interruptions.load() == 1; }));
    const SyncResult again = callAndWait(c, "add:to:reply:", {Value(2), Value(2)}, 10s);
    ASSERT_TRUE(again.values) << (again.error ? again.error->describe() : "timed out");
    EXPECT_EQ(*again.values, (Array{Value(4)}));
    EXPECT_EQ(invalidations.load(), 0);
    c->invalidate();
    ASSERT_TRUE(test::eventually([&] { return invalidations.load() == 1; }));
    const SyncResult after = callAndWait(c, "add:to:reply:", {Value(2), Value(2)}, 10s);
    ASSERT_TRUE(after.error);
    EXPECT_EQ(after.error->code, ErrorCode::Invalid);
}

TEST_F(XpcTest, CallToAMissingServiceFailsWithInterruption)
{
    listener_->invalidate();
    auto c = client();
    const SyncResult r = callAndWait(c, "add:to:reply:", {Value(1), Value(1)}, 10s);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, ErrorCode::Interrupted);
    c->invalidate();
}

TEST_F(XpcTest, OversizeMessageGetsAnErrorAndTheConnectionGoesOn)
{
    auto c = client();
    const SyncResult big = callAndWait(c, "store:reply:", {Value(Data(kMaxMessageBytes + 1, 'x'))}, 30s);
    ASSERT_TRUE(big.error) << "stored";
    EXPECT_EQ(big.error->code, ErrorCode::TooLarge);
    const SyncResult small = callAndWait(c, "store:reply:", {Value(Data(1000, 'x'))}, 10s);
    ASSERT_TRUE(small.values);
    EXPECT_EQ(*small.values, (Array{Value(1000)}));
    c->invalidate();
}

TEST_F(XpcTest, TextThatIsNotUtf8IsRefusedBeforeAnyHandlerAndTheConnectionGoesOn)
{
    auto c = client();
    for (const Value& bad : {Value("\xFF\xFE"), Value(Dictionary{{"label", Value("Cam \xC0\xAF")}}),
                             Value(Dictionary{{"\xED\xA0\x80", Value(1)}})}) {
        const SyncResult r = callAndWait(c, "echo:reply:", {bad}, 10s);
        ASSERT_TRUE(r.error) << "echoed " << bad.describe();
        EXPECT_EQ(r.error->code, ErrorCode::InvalidArguments);
        EXPECT_NE(r.error->text.find("UTF-8"), std::string::npos) << r.error->text;
    }
    const SyncResult good = callAndWait(c, "echo:reply:", {Value("Caf\xC3\xA9")}, 10s);
    ASSERT_TRUE(good.values);
    EXPECT_EQ(*good.values, (Array{Value("Caf\xC3\xA9")}));
    c->invalidate();
}

TEST_F(XpcTest, MalformedFrameClosesOnlyThatConnection)
{
    int raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, listener_->path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::uint8_t garbage[] = {0, 0, 0, 3, 0xC6, 0xC6, 0xC6};
    ASSERT_EQ(::write(raw, garbage, sizeof garbage), static_cast<ssize_t>(sizeof garbage));
    char byte = 0;
    EXPECT_EQ(::read(raw, &byte, 1), 0);  // end of file: the service closed it
    ::close(raw);
    auto c = client();
    EXPECT_TRUE(callAndWait(c, "add:to:reply:", {Value(1), Value(1)}, 10s).values);
    c->invalidate();
}

// Sends `bytes` with `fds` beside their first byte, as one write.
bool sendWithDescriptors(int socket, const std::vector<std::uint8_t>& bytes, const std::vector<int>& fds)
{
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return ::sendmsg(socket, &header, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Whether the service has closed `socket`: end of stream, replies read and
// dropped.
bool closedByService(int socket)
{
    char scrap[256];
    for (;;) {
        const ssize_t n = ::recv(socket, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        }
    }
}

// A peer that has spoken once may stay for good; the descriptors it sends
// beside its frames used to stay with it (up to 16 a connection), whether
// a frame referred to them or not, and those that came with the first
// bytes of a frame it never finished were held as long as it liked. Now
// either ends its connection and the descriptors are closed at once.
TEST_F(XpcTest, DescriptorsAPeerSendsBesideItsFramesAreNotKept)
{
    Message add;
    add.type = MessageType::Call;
    add.id = 1;
    add.selector = "add:to:reply:";
    add.values = {Value(1), Value(2)};
    const std::vector<std::uint8_t> frame = encodeFrame(add).bytes;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;  // sent after a first whole call
        std::size_t fds;
    };
    const Case cases[] = {
        {"beside a whole call that refers to none", frame, 16},
        {"with the first bytes of a frame never finished", {frame.begin(), frame.begin() + 3}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::base::UniqueFd peer = rawPeer();
        ASSERT_TRUE(peer);
        // It speaks, and is answered: from now on it is no stranger.
        ASSERT_TRUE(sendWithDescriptors(peer.get(), frame, {}));
        pollfd p{peer.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        ASSERT_FALSE(closedByService(peer.get()));

        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        platform::base::UniqueFd readEnd(ends[0]);
        const std::vector<int> copies(c.fds, ends[1]);
        ASSERT_TRUE(sendWithDescriptors(peer.get(), c.bytes, copies));
        ::close(ends[1]);  // the service's copies are the only ones now
        EXPECT_TRUE(test::eventually([&] { return closedByService(peer.get()); }));
        EXPECT_TRUE(test::eventually([&] {
            pollfd r{readEnd.get(), POLLIN, 0};
            return ::poll(&r, 1, 0) == 1 && (r.revents & POLLHUP) != 0;
        })) << "the service still holds a copy";
    }
    // Others are served as before.
    auto c = client();
    EXPECT_TRUE(callAndWait(c, "add:to:reply:", {Value(1), Value(1)}, 10s).values);
    c->invalidate();
}

// A call brings no more descriptors than its method has endpoint
// arguments, wherever in its values they are: echo:reply: takes one value
// of any kind, so one endpoint; two nested in an array are refused before
// any handler holds them, and closed.
TEST_F(XpcTest, ACallBringsNoMoreEndpointsThanItsMethodTakes)
{
    auto c = client();
    const auto endpointWatched = [](platform::base::UniqueFd& readEnd) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        readEnd.reset(ends[0]);
        return Value(Endpoint{platform::base::UniqueFd(ends[1])});
    };
    platform::base::UniqueFd first;
    platform::base::UniqueFd second;
    const auto two =
        callAndWait(c, "echo:reply:", {Value(Array{endpointWatched(first), endpointWatched(second)})}, 10s);
    ASSERT_TRUE(two.error) << "two endpoints were taken";
    EXPECT_EQ(two.error->code, ErrorCode::InvalidArguments);
    for (const auto* readEnd : {&first, &second}) {
        EXPECT_TRUE(test::eventually([&] {
            pollfd r{readEnd->get(), POLLIN, 0};
            return ::poll(&r, 1, 0) == 1 && (r.revents & POLLHUP) != 0;
        })) << "a refused endpoint is still held";
    }
    platform::base::UniqueFd one;
    const auto echoed = callAndWait(c, "echo:reply:", {Value(Array{endpointWatched(one)})}, 10s);
    ASSERT_TRUE(echoed.values) << (echoed.error ? echoed.error->describe() : "timed out");
    EXPECT_TRUE(echoed.values->at(0).asArray().at(0).is(Kind::Endpoint));
    c->invalidate();
}

TEST_F(XpcTest, PendingCallsFailWhenTheConnectionIsInvalidated)
{
    auto c = client();
    std::atomic<int> errors{0};
    c->remoteObjectProxy([&](const Error& e) {
         if (e.code == ErrorCode::Invalid) {
             ++errors;
         }
     }).call("slow:", {}, [](Array) {});
    c->invalidate();
    EXPECT_TRUE(test::eventually([&] { return errors.load() == 1; }));
}

// One frame of an echo call with `size` bytes of data.
std::vector<std::uint8_t> echoCall(std::uint64_t id, std::size_t size)
{
    Message call;
    call.type = MessageType::Call;
    call.id = id;
    call.selector = "echo:reply:";
    call.values = {Value(Data(size, 'a'))};
    return encodeFrame(call).bytes;
}

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads whole frames until `count` messages came or the stream ended.
std::vector<Message> readMessages(int fd, std::size_t count)
{
    FrameReader reader;
    std::vector<FrameReader::Event> events;
    std::vector<Message> messages;
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (messages.size() < count) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), reader.wanted()), 0);
        if (n <= 0) {
            break;
        }
        events.clear();
        reader.feed(buffer.data(), static_cast<std::size_t>(n), {}, events);
        for (auto& event : events) {
            if (event.kind == FrameReader::Event::Kind::Message) {
                messages.push_back(std::move(event.message));
            }
        }
    }
    return messages;
}

// A peer with kMaxCallsInFlight calls unanswered is not read further (but
// for what the read that reached the limit brought) until some are
// answered: its calls cannot pile up work without end, and none is lost.
TEST_F(XpcTest, ReadingPausesWhileTooManyCallsWaitForTheirReplies)
{
    constexpr std::int64_t kCalls = 20000;  // far more than one read brings
    platform::base::UniqueFd peer = rawPeer();
    ASSERT_TRUE(peer);
    std::atomic<bool> allSent{false};
    std::thread sender([&] {
        for (std::int64_t id = 1; id <= kCalls; ++id) {
            Message call;
            call.type = MessageType::Call;
            call.id = static_cast<std::uint64_t>(id);
            call.selector = "hold:";
            call.values = {Value(id)};
            if (!sendAll(peer.get(), encodeFrame(call).bytes)) {
                return;
            }
        }
        allSent = true;
    });
    auto heldCount = [&] {
        std::lock_guard lock(mutex_);
        return held_.size();
    };
    ASSERT_TRUE(test::eventually([&] { return heldCount() >= static_cast<std::size_t>(kMaxCallsInFlight); }));
    // Others are served meanwhile, and the paused peer got no further.
    auto other = client();
    ASSERT_TRUE(callAndWait(other, "add:to:reply:", {Value(1), Value(1)}, 30s).values);
    EXPECT_LT(heldCount(), static_cast<std::size_t>(kCalls) / 2);
    EXPECT_FALSE(allSent.load());

    std::size_t answered = 0;
    std::vector<std::int64_t> order;
    while (answered < static_cast<std::size_t>(kCalls)) {
        std::vector<std::pair<std::int64_t, Reply>> batch;
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lock(mutex_);
            batch.swap(held_);
            return !batch.empty();
        })) << answered << " answered";
        for (auto& [value, reply] : batch) {
            order.push_back(value);
            reply({Value(value)});
        }
        answered += batch.size();
    }
    sender.join();
    EXPECT_TRUE(allSent.load());
    const std::vector<Message> replies = readMessages(peer.get(), kCalls);
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kCalls));
    for (std::int64_t id = 1; id <= kCalls; ++id) {
        ASSERT_EQ(order[id - 1], id);
        ASSERT_EQ(replies[id - 1].id, static_cast<std::uint64_t>(id));
    }
    other->invalidate();
}

// Handlers that block, more of them than there are I/O threads, hold back
// their own connections only: the I/O threads used to run them all in
// place until none was left to read the others.
TEST_F(XpcTest, HandlersThatBlockDoNotStallTheOtherConnections)
{
    constexpr int kBlocked = 40;  // above the I/O threads' cap of 32
    std::vector<std::shared_ptr<Connection>> blocked;
    std::atomic<int> answered{0};
    for (int i = 0; i < kBlocked; ++i) {
        blocked.push_back(client());
        blocked.back()->remoteObjectProxy().call("block:", {}, [&answered](Array) { ++answered; });
    }
    auto blocking = [&] {
        std::lock_guard lock(mutex_);
        return blocking_;
    };
    ASSERT_TRUE(test::eventually([&] { return blocking() >= 32; })) << blocking() << " handlers blocked";
    auto other = client();
    const SyncResult r = callAndWait(other, "add:to:reply:", {Value(40), Value(2)}, 20s);
    EXPECT_EQ(r.values, (std::optional<Array>{{Value(42)}})) << (r.error ? r.error->describe() : "timed out");
    // And the service still takes new connections.
    auto newcomer = client();
    EXPECT_TRUE(callAndWait(newcomer, "echo:reply:", {Value("here")}, 20s).values);
    EXPECT_TRUE(test::eventually([&] { return blocking() == kBlocked; })) << "handlers on their queues did not start";
    {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }
    EXPECT_TRUE(test::eventually([&] { return answered.load() == kBlocked; })) << answered.load() << " answered";
    for (auto& c : blocked) {
        c->invalidate();
    }
    other->invalidate();
    newcomer->invalidate();
}

// One process holds at most its share of a listener; a silent connection
// is closed after the first message period, and when the listener is full a
// newcomer takes the place of the one silent longest; one that has spoken
// stays, idle or not.
TEST(XpcListener, SharesFirstMessagePeriodAndEvictionOfTheSilent)
{
    test::TempRoot root;
    const std::string name = "com.example.guarded";
    std::string error;
    auto listener = Listener::forService(name, PeerPolicy{::getuid(), ::getgid()}, &error);
    ASSERT_TRUE(listener) << error;
    auto object = std::make_shared<ExportedObject>();
    object->handle("echo:reply:", [](const CallContext&, Array args, Reply reply) { reply(std::move(args)); });
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> accepted;
    listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
        c->setExportedInterface(kEcho);
        c->setExportedObject(object);
        c->resume();
        std::lock_guard lock(mutex);
        accepted.push_back(c);
        return true;
    });
    auto connect = [&] {
        platform::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, listener->path().c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    auto speak = [](int fd) {
        Message call;
        call.type = MessageType::Call;
        call.id = 7;
        call.selector = "echo:reply:";
        call.values = {Value("hi")};
        return sendAll(fd, encodeFrame(call).bytes) && readMessages(fd, 1).size() == 1;
    };
    auto closedByService = [](int fd) {
        return test::eventually([fd] {
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
        });
    };
    auto stillOpen = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    };

    constexpr std::size_t kLimit = 6;
    listener->setConnectionLimit(kLimit);
    listener->setPeerConnectionLimit(4);
    listener->setUserConnectionLimit(2 * kLimit);  // every peer here is this user: no share of its own
    listener->setFirstMessageTimeout(1500ms);
    listener->resume();

    // The share: this process's fifth connection is closed at once.
    std::vector<platform::base::UniqueFd> mine;
    for (int i = 0; i < 4; ++i) {
        mine.push_back(connect());
    }
    ASSERT_TRUE(speak(mine[0].get()));
    platform::base::UniqueFd fifth = connect();
    EXPECT_TRUE(closedByService(fifth.get()));

    // The period: the three silent ones go, the one that spoke stays.
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(closedByService(mine[i].get())) << "silent connection " << i << " was kept";
    }
    EXPECT_TRUE(stillOpen(mine[0].get()));
    EXPECT_TRUE(speak(mine[0].get()));
    mine.resize(1);
    listener->setFirstMessageTimeout(0ms);

    // Eviction (with no period now, so that nothing but eviction closes
    // a silent connection): from a child process (a share of its own), the listener is
    // filled with silent connections; this process's newcomer takes the
    // place of the oldest of them.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    platform::base::UniqueFd toChild(pipeFds[1]);
    platform::base::UniqueFd fromParent(pipeFds[0]);
    int reportFds[2];
    ASSERT_EQ(::pipe2(reportFds, O_CLOEXEC), 0);
    platform::base::UniqueFd fromChild(reportFds[0]);
    platform::base::UniqueFd toParent(reportFds[1]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, listener->path().c_str(), sizeof address.sun_path - 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Four silent connections, one at a time; then reports for each
        // whether the service closed it, and waits.
        int fds[4];
        for (int& fd : fds) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::_exit(1);
            }
            ::usleep(20000);
        }
        char go = 0;
        if (::read(fromParent.get(), &go, 1) != 1) {
            ::_exit(1);
        }
        char report[4];
        for (int i = 0; i < 4; ++i) {
            pollfd p{fds[i], POLLIN, 0};
            char byte = 0;
            report[i] = ::poll(&p, 1, 0) == 1 && ::recv(fds[i], &byte, 1, MSG_DONTWAIT) == 0 ? 'c' : 'o';
        }
        [[maybe_unused]] const ssize_t n = ::write(toParent.get(), report, sizeof report);
        ::read(fromParent.get(), &go, 1);
        ::_exit(0);
    }
    auto openCount = [&] {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (auto& c : accepted) {
            n += c->invalidated() ? 0 : 1;
        }
        return n;
    };
    // Five open: this process's one and the child's four.
    EXPECT_TRUE(test::eventually([&] { return openCount() == 5; })) << openCount();
    platform::base::UniqueFd sixth = connect();
    ASSERT_TRUE(speak(sixth.get()));
    platform::base::UniqueFd newcomer = connect();
    EXPECT_TRUE(speak(newcomer.get())) << "a full listener refused a newcomer while silent connections were open";
    EXPECT_TRUE(stillOpen(mine[0].get()));
    EXPECT_TRUE(stillOpen(sixth.get()));
    ASSERT_EQ(::write(toChild.get(), "g", 1), 1);
    char report[5] = {};
    ASSERT_EQ(::read(fromChild.get(), report, 4), 4);
    EXPECT_STREQ(report, "cooo") << "the oldest silent connection should have made way";
    ASSERT_EQ(::write(toChild.get(), "g", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);

    listener->invalidate();
    std::lock_guard lock(mutex);
    for (auto& c : accepted) {
        c->invalidate();
    }
}

class XpcSharedQueueTest : public XpcTest {
protected:
    XpcSharedQueueTest() { sharedQueue_ = std::make_shared<platform::dispatch::SerialQueue>("shared"); }
};

// A peer sends call after call and reads none of the replies, far more than
// its socket holds: the queue that answers them all goes on answering
// others at once, and the peer, still connected, gets every reply in order
// when it reads at last.
TEST_F(XpcSharedQueueTest, PeerThatDoesNotReadDoesNotHoldUpOthers)
{
    constexpr std::size_t kCalls = 64;
    constexpr std::size_t kSize = 64 * 1024;  // 4 MiB of replies, under the outgoing cap
    static_assert(kCalls * kSize < kMaxOutgoingBytes && kCalls < kMaxCallsInFlight);
    platform::base::UniqueFd attacker = rawPeer();
    ASSERT_TRUE(attacker);
    for (std::uint64_t id = 1; id <= kCalls; ++id) {
        ASSERT_TRUE(sendAll(attacker.get(), echoCall(id, kSize)));
    }
    auto other = client();
    for (int i = 0; i < 3; ++i) {
        const SyncResult r = callAndWait(other, "add:to:reply:", {Value(i), Value(1)}, 30s);
        ASSERT_TRUE(r.values) << (r.error ? r.error->describe() : "timed out");
        EXPECT_EQ(*r.values, (Array{Value(i + 1)}));
    }
    const std::vector<Message> replies = readMessages(attacker.get(), kCalls);
    ASSERT_EQ(replies.size(), kCalls) << "the peer was cut off while under the cap";
    for (std::uint64_t id = 1; id <= kCalls; ++id) {
        EXPECT_EQ(replies[id - 1].type, MessageType::Reply);
        EXPECT_EQ(replies[id - 1].id, id);
        ASSERT_EQ(replies[id - 1].values.size(), 1u);
        EXPECT_EQ(replies[id - 1].values[0].asData().size(), kSize);
    }
    other->invalidate();
}

// Past the outgoing cap the peer is cut off (logged) while others are served
// as before, and the service goes on.
TEST_F(XpcSharedQueueTest, PeerOverTheOutgoingCapIsCutOff)
{
    platform::log::Capture capture;
    constexpr std::size_t kSize = 1u << 20;
    constexpr std::size_t kMostCalls = 4 * kMaxOutgoingBytes / kSize;
    platform::base::UniqueFd attacker = rawPeer();
    ASSERT_TRUE(attacker);
    std::atomic<bool> cut{false};
    std::atomic<std::size_t> sent{0};
    std::thread pump([&] {
        for (std::uint64_t id = 1; id <= kMostCalls; ++id) {
            if (!sendAll(attacker.get(), echoCall(id, kSize))) {
                cut = true;
                return;
            }
            ++sent;
        }
    });
    auto other = client();
    ASSERT_TRUE(test::eventually([&] { return sent.load() >= 4 || cut.load(); }));
    const SyncResult during = callAndWait(other, "add:to:reply:", {Value(1), Value(1)}, 30s);
    EXPECT_TRUE(during.values) << (during.error ? during.error->describe() : "timed out");
    pump.join();
    EXPECT_TRUE(cut.load()) << "sent " << sent.load() << " calls of " << kSize << " bytes unread";
    EXPECT_TRUE(capture.contains("does not read")) << "no log line for the cut";
    const SyncResult after = callAndWait(other, "add:to:reply:", {Value(2), Value(2)}, 30s);
    ASSERT_TRUE(after.values) << (after.error ? after.error->describe() : "timed out");
    EXPECT_EQ(*after.values, (Array{Value(4)}));
    other->invalidate();
}

std::size_t threadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Each connection used to cost a reader thread and a queue thread: 2,000
// connections are served by a few shared threads, and the listener's limit
// closes the next one at once until a place is free again.
TEST(XpcListener, ThousandsOfConnectionsShareAFewThreadsAndTheLimitHolds)
{
    constexpr std::size_t kLimit = 2000;
    struct rlimit files {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 3 * kLimit) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 3 * kLimit);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 3 * kLimit) {
        GTEST_SKIP() << "needs " << 3 * kLimit << " descriptors, the limit is " << files.rlim_cur;
    }
    test::TempRoot root;
    const std::string name = "com.example.many";
    std::string error;
    auto listener = Listener::forService(name, PeerPolicy{::getuid(), ::getgid()}, &error);
    ASSERT_TRUE(listener) << error;
    listener->setConnectionLimit(kLimit);
    listener->setPeerConnectionLimit(kLimit);  // all of them come from this process
    auto object = std::make_shared<ExportedObject>();
    std::atomic<std::size_t> calls{0};
    object->handle("add:to:reply:", [&calls](const CallContext&, Array args, Reply reply) {
        ++calls;
        reply({Value(args[0].asInteger() + args[1].asInteger())});
    });
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> accepted;
    listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
        c->setExportedInterface(kEcho);
        c->setExportedObject(object);
        c->resume();
        std::lock_guard lock(mutex);
        accepted.push_back(c);
        return true;
    });
    listener->resume();
    auto acceptedCount = [&] {
        std::lock_guard lock(mutex);
        return accepted.size();
    };
    auto connect = [&] {
        platform::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, listener->path().c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    // A peer that has spoken (one one-way call) holds its place however
    // long it is idle; a silent one would make way for the next.
    auto connectAndSpeak = [&] {
        platform::base::UniqueFd fd = connect();
        Message call;
        call.type = MessageType::Call;
        call.selector = "add:to:reply:";
        call.values = {Value(1), Value(2)};
        EXPECT_TRUE(sendAll(fd.get(), encodeFrame(call).bytes));
        return fd;
    };
    auto answers = [&] {
        auto c = Connection::toService(name);
        c->setRemoteInterface(kEcho);
        c->resume();
        const SyncResult r = callAndWait(c, "add:to:reply:", {Value(20), Value(22)}, 30s);
        c->invalidate();
        return r.values == Array{Value(42)};
    };
    auto closedByService = [](int fd) {
        return test::eventually([fd] {
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
        });
    };

    ASSERT_TRUE(answers());  // the shared threads exist from here on
    const std::size_t threadsBefore = threadCount();
    std::vector<platform::base::UniqueFd> peers;
    for (std::size_t i = 0; i < kLimit; ++i) {
        peers.push_back(connectAndSpeak());
    }
    ASSERT_TRUE(test::eventually([&] { return acceptedCount() == kLimit + 1; }))
        << acceptedCount() << " accepted";
    ASSERT_TRUE(test::eventually([&] { return calls.load() == kLimit + 1; })) << calls.load() << " calls";
    const std::size_t threadsAfter = threadCount();
    EXPECT_LT(threadsAfter, threadsBefore + 200) << threadsBefore << " threads before, " << threadsAfter
                                                 << " with " << kLimit << " connections";

    // Full: the next one is closed as it comes.
    platform::base::UniqueFd extra = connect();
    EXPECT_TRUE(closedByService(extra.get()));
    EXPECT_EQ(acceptedCount(), kLimit + 1);

    // A connection that ends gives its place back.
    peers.pop_back();
    EXPECT_TRUE(test::eventually(answers));

    peers.clear();
    listener->invalidate();
    std::lock_guard lock(mutex);
    for (auto& c : accepted) {
        c->invalidate();
    }
}

// A peer process forked from the test: it opens `count` connections to a
// service, each sending one whole message, and reports for each, in order,
// whether the service answered it ('a'), closed it ('c') or neither within
// 20 s ('t'); it holds them until finish(). With `uid` it first becomes that
// user, with `gid` its only group. The child runs only system calls on
// memory set up before the fork.
class ForkedPeer {
public:
    static constexpr int kMost = 16;

    ForkedPeer(const std::filesystem::path& socket, int count, const std::vector<std::uint8_t>& message,
               std::optional<uid_t> uid = std::nullopt, gid_t gid = 0)
        : count_(count)
    {
        int report[2];
        if (count > kMost || ::pipe2(report, O_CLOEXEC) != 0) {
            return;
        }
        fromChild_ = platform::base::UniqueFd(report[0]);
        platform::base::UniqueFd toParent(report[1]);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ != 0) {
            return;
        }
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*uid) != 0)) {
            ::_exit(1);
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // after the change of user, which clears it
        if (::getppid() != parent) {
            ::_exit(1);
        }
        int fds[kMost];
        char result[kMost];
        for (int i = 0; i < count; ++i) {
            fds[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fds[i], reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::_exit(1);
            }
            // A connection the service closed at once may refuse the message.
            const bool sent = ::send(fds[i], message.data(), message.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(message.size());
            result[i] = sent ? '?' : 'c';
        }
        for (int i = 0; i < count; ++i) {
            pollfd p{fds[i], POLLIN, 0};
            char byte = 0;
            if (result[i] == '?') {
                result[i] = ::poll(&p, 1, 20000) != 1                        ? 't'
                            : ::recv(fds[i], &byte, 1, MSG_DONTWAIT) > 0 ? 'a'
                                                                          : 'c';
            }
        }
        if (::write(toParent.get(), result, static_cast<std::size_t>(count)) != count) {
            ::_exit(1);
        }
        for (;;) {
            ::pause();
        }
    }
    ~ForkedPeer() { finish(); }
    ForkedPeer(const ForkedPeer&) = delete;
    ForkedPeer& operator=(const ForkedPeer&) = delete;

    // What became of each connection; short when the child failed. (Other
    // children hold copies of the pipe, so its end is no sign.)
    std::string report()
    {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + 60s;
        bool gone = false;
        while (fromChild_ && text.size() < static_cast<std::size_t>(count_) &&
               std::chrono::steady_clock::now() < end) {
            // Whether it is gone is asked before the read, so that a report
            // written just before its end is still read.
            gone = gone || pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (gone) {
                pid_ = -1;
            }
            pollfd p{fromChild_.get(), POLLIN, 0};
            char buffer[kMost];
            if (::poll(&p, 1, gone ? 0 : 100) == 1) {
                const ssize_t n = ::read(fromChild_.get(), buffer, sizeof buffer);
                if (n > 0) {
                    text.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
            }
            if (gone) {
                break;  // without (all of) its report
            }
        }
        return text;
    }
    // Ends the child; its connections end with it.
    void finish()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    int count_;
    pid_t pid_ = -1;
    platform::base::UniqueFd fromChild_;
};

// A listener of an echo service for tests of its limits, with the
// connections its delegate took.
class XpcLimitsTest : public ::testing::Test {
protected:
    void makeListener(const PeerPolicy& policy)
    {
        std::string error;
        listener_ = Listener::forService(name_, policy, &error);
        ASSERT_TRUE(listener_) << error;
        object_->handle("echo:reply:", [](const CallContext&, Array args, Reply reply) { reply(std::move(args)); });
        listener_->setDelegate([this](const std::shared_ptr<Connection>& c) {
            c->setExportedInterface(kEcho);
            c->setExportedObject(object_);
            c->resume();
            std::lock_guard lock(mutex_);
            accepted_.push_back(c);
            return true;
        });
    }
    void TearDown() override
    {
        if (listener_) {
            listener_->invalidate();
        }
        std::lock_guard lock(mutex_);
        for (auto& c : accepted_) {
            c->invalidate();
        }
    }
    std::size_t acceptedCount()
    {
        std::lock_guard lock(mutex_);
        return accepted_.size();
    }
    std::size_t openCount()
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(accepted_.begin(), accepted_.end(),
                                                      [](const auto& c) { return !c->invalidated(); }));
    }
    platform::base::UniqueFd connect() const
    {
        platform::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, listener_->path().c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
    static std::vector<std::uint8_t> echoFrame() { return echoCall(7, 4); }
    static bool speak(int fd) { return sendAll(fd, echoFrame()) && readMessages(fd, 1).size() == 1; }
    static bool closedByService(int fd)
    {
        return test::eventually([fd] {
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
        });
    }

    test::TempRoot root_;
    const std::string name_ = "com.example.limits";
    std::shared_ptr<ExportedObject> object_ = std::make_shared<ExportedObject>();
    std::unique_ptr<Listener> listener_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> accepted_;
};

// One user's processes, however many it forks, hold at most the user's
// share together (by default a quarter of the limit): each of them used to
// get a process's share, so that a few of them, each message answered,
// held every place for good. A place given back is the user's again.
TEST_F(XpcLimitsTest, OneUsersProcessesTogetherHoldOnlyTheUsersShare)
{
    makeListener(PeerPolicy{::getuid(), ::getgid()});
    listener_->setConnectionLimit(16);  // a process's share 2, a user's 4
    listener_->resume();
    const auto socket = listener_->path();
    auto first = std::make_unique<ForkedPeer>(socket, 2, echoFrame());
    EXPECT_EQ(first->report(), "aa");
    ForkedPeer second(socket, 2, echoFrame());
    EXPECT_EQ(second.report(), "aa");
    ASSERT_TRUE(test::eventually([&] { return openCount() == 4; })) << openCount();
    ForkedPeer third(socket, 2, echoFrame());
    EXPECT_EQ(third.report(), "cc") << "the user's third process got past the user's share";
    platform::base::UniqueFd mine = connect();
    EXPECT_TRUE(closedByService(mine.get())) << "this process, of the same user, got past the user's share";

    // The first process goes: its places are the user's again.
    first->finish();
    ASSERT_TRUE(test::eventually([&] { return openCount() == 2; })) << openCount();
    ForkedPeer fourth(socket, 2, echoFrame());
    EXPECT_EQ(fourth.report(), "aa");
}

// Another user is let in while one user holds its share, and counts
// against a share of its own.
TEST_F(XpcLimitsTest, AnotherUserIsLetInWhileOneHoldsItsShare)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run peers as another user";
    }
    constexpr uid_t kOther = 65534;
    constexpr gid_t kGroup = 65534;
    for (const auto& dir : {root_.path(), root_.path() / "run", platform::paths::runDir(),
                            platform::paths::runDir() / "xpc"}) {
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
    }
    makeListener(PeerPolicy{::getuid(), kGroup});
    listener_->setConnectionLimit(16);  // a process's share 2, a user's 4
    listener_->resume();
    const auto socket = listener_->path();
    ForkedPeer a(socket, 2, echoFrame());
    ForkedPeer b(socket, 2, echoFrame());
    EXPECT_EQ(a.report() + b.report(), "aaaa");
    ForkedPeer over(socket, 2, echoFrame());
    EXPECT_EQ(over.report(), "cc");
    ForkedPeer c(socket, 2, echoFrame(), kOther, kGroup);
    ForkedPeer d(socket, 2, echoFrame(), kOther, kGroup);
    EXPECT_EQ(c.report() + d.report(), "aaaa") << "another user was kept out by the first one's share";
    ForkedPeer overToo(socket, 2, echoFrame(), kOther, kGroup);
    EXPECT_EQ(overToo.report(), "cc");
}

// A new connection is listed among the silent ones a moment before its
// connection is attached to the listing. A scan of another thread in that
// moment used to drop the entry, and the connection then stayed, silent,
// for good: neither the first message period nor a newcomer of a full
// listener closed it. The test holds an accept in that moment (the hook)
// while the scan runs.
TEST_F(XpcLimitsTest, ASilentConnectionMidAcceptWhenAScanRunsIsStillClosed)
{
    struct Case {
        const char* scan;
        std::size_t limit;
        std::chrono::milliseconds period;
    };
    const Case cases[] = {
        {"a newcomer's search of a full listener", 1, 0ms},
        {"the first message period's", 16, 300ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scan);
        {
            std::lock_guard lock(mutex_);
            accepted_.clear();
        }
        makeListener(PeerPolicy{::getuid(), ::getgid()});
        listener_->setConnectionLimit(c.limit);
        listener_->setPeerConnectionLimit(16);  // every peer here is this process
        listener_->setFirstMessageTimeout(c.period);
        listener_->resume();

        // The first accept waits in the moment until released. (Its state
        // is shared with the hook, which may still be returning when a
        // failed assertion ends the case.)
        struct Hold {
            std::mutex mutex;
            std::condition_variable changed;
            bool held = false;
            bool released = false;
            std::atomic<int> accepts{0};
            void release()
            {
                std::lock_guard lock(mutex);
                released = true;
                changed.notify_all();
            }
        };
        const auto hold = std::make_shared<Hold>();
        detail::setAcceptWindowHook([hold] {
            if (hold->accepts.fetch_add(1) != 0) {
                return;
            }
            std::unique_lock lock(hold->mutex);
            hold->held = true;
            hold->changed.notify_all();
            hold->changed.wait_for(lock, 60s, [&] { return hold->released; });
        });
        struct Cleanup {
            std::shared_ptr<Hold> hold;
            ~Cleanup()
            {
                hold->release();
                detail::setAcceptWindowHook({});
            }
        } cleanup{hold};

        platform::base::UniqueFd silent = connect();
        {
            std::unique_lock lock(hold->mutex);
            ASSERT_TRUE(hold->changed.wait_for(lock, 30s, [&] { return hold->held; }));
        }
        // The scan runs on another thread while the silent connection's
        // accept waits; what it closed shows that it passed the entry.
        platform::base::UniqueFd other = connect();
        ASSERT_TRUE(closedByService(other.get()))
            << (c.period.count() == 0 ? "the newcomer to a full listener was not refused"
                                      : "a later silent connection was not closed after the period");
        const std::size_t delegated = acceptedCount();
        hold->release();
        // Its delegate runs once it is attached: from then on it may be closed.
        ASSERT_TRUE(test::eventually([&] { return acceptedCount() == delegated + 1; }));
        if (c.period.count() == 0) {
            platform::base::UniqueFd newcomer = connect();
            EXPECT_TRUE(speak(newcomer.get())) << "a newcomer could not take the silent connection's place";
        }
        EXPECT_TRUE(closedByService(silent.get())) << "the silent connection stayed";
        listener_->invalidate();
        TearDown();
    }
}

TEST(XpcPeerPolicy, AllowsRootOwnUserAndGroupMembersOnly)
{
    const PeerPolicy policy{1000, 500};
    struct Case {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        bool allowed;
    } cases[] = {
        {0, 0, {}, true},           {1000, 1000, {}, true},  {2000, 500, {}, true},
        {2000, 2000, {7, 500}, true}, {2000, 2000, {7}, false}, {65534, 65534, {}, false},
    };
    for (const auto& c : cases) {
        PeerCredentials peer;
        peer.known = true;
        peer.uid = c.uid;
        peer.gid = c.gid;
        peer.groups = c.groups;
        EXPECT_EQ(policy.allows(peer), c.allowed) << c.uid << "/" << c.gid;
    }
    EXPECT_FALSE(policy.allows(PeerCredentials{}));
}

TEST(XpcListener, SecondListenerOnALiveNameIsRefused)
{
    test::TempRoot root;
    std::string error;
    auto first = Listener::forService("com.example.one", PeerPolicy{::getuid(), ::getgid()}, &error);
    ASSERT_TRUE(first) << error;
    first->resume();
    auto second = Listener::forService("com.example.one", PeerPolicy{::getuid(), ::getgid()}, &error);
    EXPECT_FALSE(second);
    EXPECT_NE(error.find("already"), std::string::npos) << error;
    first.reset();
    // Gone with its listener; a new one may take the name.
    auto third = Listener::forService("com.example.one", PeerPolicy{::getuid(), ::getgid()}, &error);
    EXPECT_TRUE(third) << error;
}

}  // namespace

// An endpoint that is not a stream socket makes a connection that is invalid
// from birth; its invalidation handler still runs, once, when it is resumed,
// however many threads invalidate it meanwhile.
TEST(XpcEndpoint, UnusableEndpointRunsItsInvalidationHandlerOnceOnResume)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    auto connection = Connection::fromEndpoint(Endpoint(platform::base::UniqueFd(fds[0])));
    EXPECT_TRUE(connection->invalidated());
    std::atomic<int> runs{0};
    connection->setInvalidationHandler([&runs] { ++runs; });

    std::thread other([&connection] {
        for (int i = 0; i < 100; ++i) {
            connection->invalidate();
        }
    });
    connection->resume();
    other.join();
    connection->invalidate();

    EXPECT_TRUE(test::eventually([&runs] { return runs.load() >= 1; }));
    connection->queue().sync([] {});
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(connection->invalidated());
}
