#pragma once
// Every test program ends all the processes it started, however it ends:
// a normal exit, an abort, or a SIGKILL from ctest's time-out or a person.
// Before main the program moves itself into a cgroup of its own (a child of
// the cgroup v2 it runs in), which every descendant inherits whatever it
// does (double fork, setsid, a thread that started it); a small guardian
// process outside that cgroup waits for the program's end (a pidfd) and
// then kills the cgroup and removes it. Linked into every GoogleTest
// program (zir_add_gtest).
//
// Where no cgroup can be made (no cgroup v2, or a user without a delegated
// one) the program runs as before: children started on the main thread
// still die with it (ChildProcess), double-forked daemons do not. The
// reason is kept for tests that need the guard.
//
// Thread model: set up before main; the query may be called from any thread.

#include <string>

namespace test {

// Empty when the guard is active; otherwise why it is not.
const std::string& processGuardUnavailable();
// The cgroup folder of this program while the guard is active, else empty.
// A test program it starts makes its own below it, named zir-test-<pid>.
const std::string& processGuardCgroup();

}  // namespace test
