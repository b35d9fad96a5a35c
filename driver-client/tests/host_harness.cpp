/*
 * Wraps the shared test support classes so that a test owns each process it starts. Spawning a
 * child or starting the host gives an owning pointer, or null with the reason in the error string,
 * and destroying the object terminates its process. Control requests report failure by exception
 * instead. The two counts list this process's own folders under /proc.
 */
#include "driver-client/tests/host_harness.h"

#include <dirent.h>

#include <stdexcept>

namespace driverclient_test {

// ---- Child --------------------------------------------------------------------

std::unique_ptr<Child> Child::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    std::string* error)
{
    test::SpawnOptions options;
    options.program = program;
    options.out = test::Redirect::pipe();
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<Child> child(new Child);
    child->process_ = test::ChildProcess::spawn(args, options, error);
    // Returning null also destroys the child, so its destructor calls terminate() on a process
    // that never started.
    if (!child->process_.started()) {
        return nullptr;
    }
    return child;
}

Child::~Child()
{
    stop(std::chrono::seconds(2));
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout)
{
    if (process_.reaped()) {
        return std::nullopt;
    }
    const std::optional<int> status = process_.waitFor(timeout);
    // A child killed by SIGKILL (signal 9) gives 137, while a timeout stays empty.
    return status ? std::optional<int>(test::exitCodeOf(*status)) : std::nullopt;
}

void Child::stop(std::chrono::milliseconds grace)
{
    process_.terminate(grace);
}

// ---- Host ---------------------------------------------------------------------

std::unique_ptr<Host> Host::start(int cards, std::string* error)
{
    std::unique_ptr<Host> host(new Host);
    if (!host->host_.start(cards, {}, error)) {
        return nullptr;
    }
    return host;
}

Host::~Host()
{
    stop();
}

void Host::stop()
{
    host_.process().terminate(std::chrono::seconds(5));
}

// ---- Control socket -------------------------------------------------------------

nlohmann::json simControl(const nlohmann::json& request)
{
    std::string error;
    std::optional<nlohmann::json> reply = test::simControl(request, &error);
    if (!reply) {
        throw std::runtime_error(error);
    }
    return *reply;
}

// ---- Resource counts --------------------------------------------------------------

namespace {

int countEntries(const char* folder)
{
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Drops "." and ".."; descriptors and threads are listed by number, so none is missed.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

}  // namespace

// With descriptors 0, 1 and 2 open, the folder lists four entries and the result is 3.
int countOpenFds()
{
    // The directory stream itself holds one descriptor while counting.
    return countEntries("/proc/self/fd") - 1;
}

int countThreads()
{
    return countEntries("/proc/self/task");
}

}  // namespace driverclient_test
