/*
 * Runs the driver host as a child process and lets tests call it from two sides. Connection makes
 * calls from the test's own process, while Peer starts a second process and drives it with
 * one-line text commands, each answered by one line that is parsed here. The host has to be
 * started and ready before either side opens a service, because services are looked up by their
 * position in the current list. HostProcess remembers in running_ whether the child is still to be
 * waited for, and DriverHostTest ties start, readiness and a clean stop to each test.
 */
#include "tests/e2e/driver/driver_e2e_support.h"

#include <signal.h>
#include <sys/wait.h>

#include <sstream>
#include <thread>

#include "driver-client/ziruio.h"
#include "platform/paths/paths.h"
#include "tests/support/temp_root.h"

namespace driver_e2e {

namespace iokit = platform::iokit;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------

bool HostProcess::start(const std::vector<std::string>& args)
{
    test::DriverHostOptions options;
    options.out = test::Redirect::devNull();
    options.descriptorLimit = descriptorLimit_;
    // After a failed launch running_ stays false, so waitReady() fails at once and stop() and
    // wait() return nothing.
    running_ = host_.launch(args, nullptr, options);
    return running_;
}

// Polls every 10 ms until the host is usable. Gives false when the host ends early or the time
// runs out.
bool HostProcess::waitReady(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (running_) {
        // A wait of zero only asks whether the host has ended, so a crash at startup is reported
        // without sitting out the timeout.
        if (reaped(host_.process().waitFor(0ms))) {
            return false;
        }
        // Looked at once more at the deadline: a host that got there while
        // the test slept counts.
        const bool last = std::chrono::steady_clock::now() >= end;
        std::vector<iokit::ServiceInfo> list;
        // The count has to match exactly; a longer list is not ready either. The socket is needed
        // as well, because simulator control requests go through it.
        if (iokit::getMatchingServices(ZIRUIO_SERVICE_NAME, &list) == kIOReturnSuccess &&
            list.size() == count && std::filesystem::exists(test::simControlSocketPath())) {
            return true;
        }
        if (last) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Each wait of this class passes its result through here, so an exit status clears running_ and a
// host that has been collected is not signalled or waited for again. An empty status leaves it
// marked as running.
std::optional<int> HostProcess::reaped(std::optional<int> status)
{
    if (status) {
        running_ = false;
    }
    return status;
}

std::optional<int> HostProcess::stop(int signal, std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds* elapsed)
{
    // Nothing to stop. The elapsed time is left untouched in this case.
    if (!running_) {
        return std::nullopt;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto status = reaped(host_.stop(signal, timeout));
    if (elapsed != nullptr) {
        *elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    return status;
}

// Waits for the host to end by itself, without sending a signal.
std::optional<int> HostProcess::wait(std::chrono::milliseconds timeout)
{
    return running_ ? reaped(host_.process().waitFor(timeout)) : std::nullopt;
}

std::string HostProcess::log() const
{
    return test::readFile(platform::paths::root() / "host.log");
}

// For runs that are expected to finish alone. The result is the exit code, or -1 when the host did
// not start, did not end within 20 s or was ended by a signal; in the first two cases output is
// left as it was.
int runHostToEnd(const std::vector<std::string>& args, std::string* output)
{
    const auto logFile = platform::paths::root() / "host-run.log";
    std::filesystem::remove(logFile);
    test::SpawnOptions options;
    options.out = test::Redirect::truncate(logFile);
    options.err = test::Redirect::truncate(logFile);
    std::vector<std::string> argv{test::driverHostPath().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess host = test::ChildProcess::spawn(argv, options);
    if (!host.started()) {
        return -1;
    }
    const auto status = host.waitFor(20s);
    if (!status) {
        return -1;  // killed on the way out
    }
    if (output != nullptr) {
        *output = test::readFile(logFile);
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// ---------------------------------------------------------------------------

bool Peer::start()
{
    test::SpawnOptions options;
    options.in = test::Redirect::pipe();
    options.out = test::Redirect::pipe();
    process_ = test::ChildProcess::spawn({(test::programDir() / "driver_e2e_peer").string()}, options);
    return process_.started();
}

// Strict exchange of one line for one line. A failed write and a missing reply both give an empty
// string, which the callers below parse as no words at all and turn into their own failure value.
std::string Peer::command(const std::string& line, std::chrono::milliseconds timeout)
{
    if (!process_.write(line + "\n")) {
        return {};
    }
    return process_.readLine(timeout).value_or(std::string());
}

void Peer::kill(int signal)
{
    process_.stop(signal, 10s);
}

// Lets the peer end on its own instead of by a signal. A peer that was not started has no pid and
// is skipped.
void Peer::exit()
{
    if (pid() > 0) {
        process_.write("exit\n");
        process_.waitFor(10s);
    }
}

// Expects "ok <handle>". Any other reply gives 0, which callers take as the sign of failure.
std::uint32_t Peer::open(unsigned serviceIndex, std::uint32_t type)
{
    std::istringstream in(command("open " + std::to_string(serviceIndex) + " " + std::to_string(type)));
    std::string word;
    std::uint32_t handle = 0;
    in >> word;
    if (word != "ok") {
        return 0;
    }
    in >> handle;
    return handle;
}

// Names the memory and maps it in two commands, in that order, since the mapping uses the stored
// naming. Gives 0 if either is refused. The address belongs to the peer's address space and cannot
// be followed from the test.
std::uint64_t Peer::mapNamed(std::uint32_t connection, const ziruio_config_copy& naming, std::uint64_t* size)
{
    if (call(connection, ExternalMethodType_ConfigCopy, hexOf(naming), 0) != 0) {
        return 0;
    }
    // "ret <status> <address> <size>"
    std::istringstream in(command("map " + std::to_string(connection) + " 0"));
    std::string word;
    std::string status;
    std::uint64_t address = 0;
    std::uint64_t length = 0;
    in >> word >> status >> address >> length;
    if (size != nullptr) {
        *size = length;
    }
    // Compared as text, so the peer has to print the status with all eight digits.
    return status == "0x00000000" ? address : 0;
}

// An empty input is sent as "-" so that the command keeps its number of words. The reply is "ret
// <status> <bytes>", with the bytes as text.
std::uint32_t Peer::call(std::uint32_t connection, std::uint32_t selector, const std::string& inputHex,
                         std::size_t outputCapacity, std::string* output)
{
    std::istringstream in(command("call " + std::to_string(connection) + " " + std::to_string(selector) +
                                  " " + (inputHex.empty() ? "-" : inputHex) + " " +
                                  std::to_string(outputCapacity)));
    std::string word;
    std::string status;
    std::string bytes;
    in >> word >> status >> bytes;
    if (word != "ret") {
        // Stands for a peer that gave no proper answer, as distinct from a status that came from
        // the driver.
        return 0xDEADBEEF;
    }
    if (output != nullptr) {
        *output = bytes;
    }
    // Base 16 accepts the 0x prefix: "0xe00002c2" becomes the value of kIOReturnBadArgument.
    return static_cast<std::uint32_t>(std::stoul(status, nullptr, 16));
}

std::uint32_t Peer::clientOpen(std::uint32_t connection)
{
    // The peer's pid, not the test's: the driver refuses a pid other than that of the calling
    // process.
    const ziruio_process_id record{peerPid(*this)};
    return call(connection, ExternalMethodType_ClientOpen, hexOf(record), 0);
}

std::uint64_t peerPid(Peer& peer)
{
    std::istringstream in(peer.command("pid"));
    std::string word;
    std::uint64_t pid = 0;
    in >> word >> pid;
    return pid;
}

std::uint32_t Peer::registerInterrupts(std::uint32_t connection, bool read)
{
    std::istringstream in(command("register " + std::to_string(connection) + (read ? "" : " noread")));
    std::string word;
    std::string status;
    in >> word >> status;
    return word == "ret" ? static_cast<std::uint32_t>(std::stoul(status, nullptr, 16)) : 0xDEADBEEF;
}

std::size_t Peer::completionCount()
{
    std::istringstream in(command("count"));
    std::string word;
    std::size_t n = 0;
    in >> word >> n;
    return n;
}

std::size_t Peer::waitCompletions(std::size_t count, std::chrono::milliseconds timeout)
{
    // The peer does the waiting; reading its reply is allowed 5 s more, so that an answer sent
    // right at the peer's deadline still arrives.
    std::istringstream in(
        command("wait " + std::to_string(count) + " " + std::to_string(timeout.count()), timeout + 5s));
    std::string word;
    std::size_t n = 0;
    in >> word >> n;
    return n;
}

// Each item after the count has the form "<hex status>:<value>,<value>". "0x00000000:1,2" gives
// status 0 and the arguments 1 and 2; nothing after the colon gives no arguments. The vector's
// length comes from the items found, not from the count.
std::vector<Peer::Completion> Peer::completions()
{
    std::istringstream in(command("completions"));
    std::string word;
    std::size_t n = 0;
    in >> word >> n;
    std::vector<Completion> out;
    for (std::string item; in >> item;) {
        Completion c;
        const auto colon = item.find(':');
        c.status = static_cast<std::uint32_t>(std::stoul(item.substr(0, colon), nullptr, 16));
        std::istringstream values(item.substr(colon + 1));
        for (std::string v; std::getline(values, v, ',');) {
            c.args.push_back(std::stoull(v));
        }
        out.push_back(std::move(c));
    }
    return out;
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

ziruio_buffer_malloc_info_t buffer(std::uint32_t id, std::uint32_t size, std::uint32_t depth)
{
    ziruio_buffer_malloc_info_t b{};
    b.id = id;
    b.size = size;
    b.depth = depth;
    return b;
}

DriverHostTest::DriverHostTest(std::vector<std::string> extraHostArgs) : hostArgs_{"--simulate", "2"}
{
    // Extra arguments follow "--simulate 2", the two cards that the wait for four services in
    // SetUp counts on.
    hostArgs_.insert(hostArgs_.end(), extraHostArgs.begin(), extraHostArgs.end());
}

void DriverHostTest::SetUp()
{
    ASSERT_TRUE(host_.start(hostArgs_));
    ASSERT_TRUE(host_.waitReady(4)) << host_.log();
}

void DriverHostTest::TearDown()
{
    // The host has to be still running here: a test that ended it and did not start it again gets
    // no status and fails.
    const auto status = host_.stop(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << host_.log();
}

std::uint32_t DriverHostTest::openPeer(Peer& peer, unsigned index, std::uint32_t type)
{
    // Non-fatal checks, because a fatal one needs a function returning void. After a failure the
    // caller still receives the handle, possibly 0.
    EXPECT_TRUE(peer.start());
    const std::uint32_t connection = peer.open(index, type);
    EXPECT_NE(connection, 0u);
    EXPECT_EQ(peer.clientOpen(connection), 0u);
    return connection;
}

std::optional<test::DriverHostBounds> DriverHostTest::hostBounds()
{
    std::optional<test::DriverHostBounds> bounds;
    // The host writes its log in its own time, so the file is read afresh on each try until the
    // bounds appear in it.
    test::eventually([&] {
        bounds = test::driverHostBounds(host_.log());
        return bounds.has_value();
    });
    return bounds;
}

nlohmann::json simctl(const nlohmann::json& request)
{
    std::string error;
    auto reply = test::simControl(request, &error);
    if (!reply) {
        // A request that got no reply takes the shape of a refused one, so callers need to look
        // only at "ok".
        return nlohmann::json{{"ok", false}, {"error", error}};
    }
    return *reply;
}

Connection::~Connection()
{
    close();
}

// Looks the index up in a fresh list. An open connection should be closed first, since close()
// releases only the handle held at that moment.
std::uint32_t Connection::open(unsigned index, std::uint32_t type)
{
    const auto list = services();
    if (index >= list.size()) {
        return static_cast<std::uint32_t>(kIOReturnNotFound);
    }
    return static_cast<std::uint32_t>(iokit::serviceOpen(list[index], type, &handle_));
}

void Connection::close()
{
    if (handle_ != 0) {
        iokit::serviceClose(handle_);
        // Clearing the handle makes a second close harmless, which the destructor relies on after
        // an explicit one.
        handle_ = 0;
    }
}

std::uint32_t Connection::call(std::uint32_t selector, const void* input, std::size_t inputSize, void* output,
                               std::size_t outputSize, std::size_t* received)
{
    // Goes in as the room available and comes back as the length of the reply; a copy is used so
    // that the caller's value stays unchanged.
    std::size_t size = outputSize;
    const IOReturn ret = iokit::connectCallStructMethod(handle_, selector, input, inputSize, output, &size);
    if (received != nullptr) {
        *received = size;
    }
    return static_cast<std::uint32_t>(ret);
}

std::uint32_t Connection::clientOpen()
{
    const ziruio_process_id record{static_cast<std::uint64_t>(::getpid())};
    return callIn(ExternalMethodType_ClientOpen, record);
}

// Asks anew at each call. The status of the query is not passed on, so callers have to check the
// size of the list, as open() does.
std::vector<iokit::ServiceInfo> services()
{
    std::vector<iokit::ServiceInfo> list;
    iokit::getMatchingServices(ZIRUIO_SERVICE_NAME, &list);
    return list;
}

} // namespace driver_e2e
