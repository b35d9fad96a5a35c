// Test build of the pass-through program: the main routine with a card
// reached through plain memory, run in a network namespace of its own.
// Usage: tun_test_program <fail_after> [program options...]
// fail_after: word reads of the slot memory that succeed before every
// further read fails (0: none fails).

#include "passthrough/tun/pass_through_cli.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

class CountingMemory : public PassThrough::CSharedSlotMemory {
public:
    CountingMemory(std::shared_ptr<PassThrough::CSlotMemory> target, long fail_after)
        : CSharedSlotMemory(std::move(target)), fail_after_(fail_after)
    {
    }
    int Read64(std::uint64_t o, std::uint64_t* v) override
    {
        if (fail_after_ > 0 && ++reads_ > fail_after_) {
            return -5;
        }
        return CSharedSlotMemory::Read64(o, v);
    }

private:
    long fail_after_;
    std::atomic<long> reads_{0};
};

class PlainCardAccess : public PassThrough::CCardAccess {
public:
    explicit PlainCardAccess(long fail_after) : fail_after_(fail_after), memory_(PassThrough::MakePlainSlotWindow()) {}
    PassThrough::CCardAccessResult Open(std::uint32_t) override
    {
        PassThrough::CCardAccessResult result;
        result.memory = std::make_unique<CountingMemory>(memory_, fail_after_);
        return result;
    }

private:
    long fail_after_;
    std::shared_ptr<PassThrough::CSlotMemory> memory_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: tun_test_program <fail_after> [options...]\n", stderr);
        return 125;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return 126;
    }
    PlainCardAccess access(std::strtol(argv[1], nullptr, 10));
    std::vector<char*> args;
    args.push_back(argv[0]);
    for (int i = 2; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    return pass_through_main(static_cast<int>(args.size()) - 1, args.data(), access);
}
