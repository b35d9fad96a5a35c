#pragma once
// The registrar program of the daemons' end-to-end tests (daemon_registrar)
// run as another user of the daemon's socket group, and its answers; and a
// flood of registrations of that user from one process and from many.
// Thread model: one test thread.

#include "tests/support/child_process.h"
#include "tests/support/descriptor_audit.h"
#include "tests/support/temp_root.h"

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test {

class Registrar {
public:
    // Registers `count` clients with the daemon `service` ("nmos" or
    // "utility") as user `uid` of group 65534, under `identity` when given.
    // Its soft descriptor limit is its hard one: what it can hold is not
    // what is tested.
    bool start(const std::string& service, int count, uid_t uid, const std::optional<std::string>& identity = {})
    {
        SpawnOptions options;
        options.in = Redirect::pipe();
        options.out = Redirect::pipe();
        options.beforeExec = [uid] {
            rlimit files{};
            if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
                return false;
            }
            files.rlim_cur = files.rlim_max;
            return ::setrlimit(RLIMIT_NOFILE, &files) == 0 && ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 &&
                   ::setuid(uid) == 0;
        };
        std::vector<std::string> argv{(programDir() / "daemon_registrar").string(), service, std::to_string(count)};
        if (identity) {
            argv.push_back(*identity);
        }
        std::string error;
        process_ = ChildProcess::spawn(argv, options, &error);
        error_ = error;
        return process_.started();
    }
    const std::string& error() const { return error_; }
    // Reads its answers up to "done"; false when it never got there.
    bool finish(std::chrono::milliseconds deadline = std::chrono::seconds(120))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto line = left.count() > 0 ? process_.readLine(left) : std::nullopt;
            if (!line || *line == "done") {
                return line.has_value();
            }
            if (line->rfind("registered ", 0) == 0) {
                ++registered;
                clientIDs.push_back(line->substr(11));
            } else {
                refusals.push_back(*line);
            }
        }
    }
    int registered = 0;
    std::vector<std::string> clientIDs;  // of those registered, in order
    std::vector<std::string> refusals;   // every other answer

private:
    ChildProcess process_;
    std::string error_;
};

// Another user's registrations with the daemon `service` ("nmos" or
// "utility", process `daemon`): `overOne` over one connection of one
// process, then `each` from each of `processes` processes, all of user
// 65534, held until this is destroyed.
struct RegistrationFlood {
    int firstProcess = 0;                // registered by the first process
    std::size_t registered = 0;          // by all of them
    std::vector<std::string> refusals;   // every other answer
    std::size_t mostDescriptors = 0;     // the daemon held, sampled as they answered
    std::vector<std::unique_ptr<Registrar>> registrars;
    bool finished = false;

    RegistrationFlood(const std::string& service, pid_t daemon, int overOne, int processes, int each)
    {
        const auto sample = [&] { mostDescriptors = std::max(mostDescriptors, descriptorsOf(daemon)); };
        registrars.push_back(std::make_unique<Registrar>());
        if (!registrars.back()->start(service, overOne, 65534) || !registrars.back()->finish()) {
            return;
        }
        sample();
        firstProcess = registrars.back()->registered;
        for (int i = 0; i < processes; ++i) {
            registrars.push_back(std::make_unique<Registrar>());
            if (!registrars.back()->start(service, each, 65534)) {
                return;
            }
        }
        for (auto& registrar : registrars) {
            if (registrar.get() != registrars.front().get() && !registrar->finish()) {
                return;
            }
            sample();
            registered += static_cast<std::size_t>(registrar->registered);
            refusals.insert(refusals.end(), registrar->refusals.begin(), registrar->refusals.end());
        }
        finished = true;
    }
};

}  // namespace test
