// Test helper: runs the interface query inside a network namespace of its
// own with links made for it, and prints what the query answers.
//
// It moves into new network and mount namespaces, mounts a sysfs of the new
// network namespace over /sys (so that /sys/class/net shows its links, not
// the host's), makes the links with iproute2 (argv, no shell) and prints
// one line per listed interface and query:
//   <query>\t<id>\t<name>\t<mac or ->\t<ip or ->\t<active 0/1>\t<ethernet 0/1>
// and one line "sysfs\t<id>\t<address>" per link with the kernel's own
// record of its address.
// Argument: the set of links, "dummy-veth" (dummy and veth links) or
// "builtin" (ifb, tap, tun and bridge links, for kernels without the
// dummy and veth drivers).
// Exit status 77: the namespaces could not be made; 78: the kernel lacks
// the link types (the test skips either way).

#include "apps/utility/model/network_interface.h"

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool ip(std::vector<std::string> args)
{
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start ip\n");
        return false;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : args) {
            line += a + " ";
        }
        std::fprintf(stderr, "failed: %s\n", line.c_str());
        return false;
    }
    return true;
}

void print(const char* query, const std::vector<brimlow::NetworkInterface>& list)
{
    for (const auto& i : list) {
        std::printf("%s\t%s\t%s\t%s\t%s\t%d\t%d\n", query, i.id.c_str(), i.name.c_str(),
                    i.hardwareAddress.value_or("-").c_str(), i.ipAddress.value_or("-").c_str(), i.isActive ? 1 : 0,
                    i.isEthernet ? 1 : 0);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string set = argc > 1 ? argv[1] : "dummy-veth";
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
        return 77;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        std::fprintf(stderr, "mount: %s\n", std::strerror(errno));
        return 77;
    }
    bool made = false;
    if (set == "dummy-veth") {
        if (!ip({"link", "add", "enx0", "type", "dummy"}) ||
            !ip({"link", "add", "vethA", "type", "veth", "peer", "name", "vethB"})) {
            return 78;
        }
        made = ip({"link", "set", "enx0", "address", "02:00:00:00:00:01"}) &&
               ip({"addr", "add", "10.77.0.1/24", "dev", "enx0"}) && ip({"addr", "add", "fd00:77::1/64", "dev", "enx0"}) &&
               ip({"link", "set", "enx0", "up"}) && ip({"link", "add", "dummyplain", "type", "dummy"}) &&
               ip({"link", "set", "vethA", "address", "02:00:00:00:00:0a"}) && ip({"link", "set", "vethA", "up"}) &&
               ip({"link", "add", "wg0", "type", "dummy"}) && ip({"link", "set", "wg0", "up"});
    } else {
        if (!ip({"link", "add", "enx0", "type", "ifb"}) || !ip({"tuntap", "add", "dev", "ethT", "mode", "tap"}) ||
            !ip({"tuntap", "add", "dev", "vpnx", "mode", "tun"}) || !ip({"link", "add", "br0", "type", "bridge"})) {
            return 78;
        }
        made = ip({"addr", "add", "10.77.0.1/24", "dev", "enx0"}) && ip({"addr", "add", "fd00:77::1/64", "dev", "enx0"}) &&
               ip({"link", "set", "enx0", "up"}) && ip({"link", "add", "plain0", "type", "ifb"}) &&
               ip({"link", "set", "ethT", "up"}) && ip({"link", "set", "vpnx", "up"});
    }
    if (!made) {
        return 1;
    }
    for (const auto& i : brimlow::NetworkInterface::availableInterfaces(false, false)) {
        char address[64] = "-";
        if (FILE* f = std::fopen(("/sys/class/net/" + i.id + "/address").c_str(), "r")) {
            if (std::fscanf(f, "%63s", address) != 1) {
                std::strcpy(address, "-");
            }
            std::fclose(f);
        }
        std::printf("sysfs\t%s\t%s\n", i.id.c_str(), address);
    }
    print("all", brimlow::NetworkInterface::availableInterfaces(false, false));
    print("active", brimlow::NetworkInterface::availableInterfaces(true, false));
    print("ethernet", brimlow::NetworkInterface::availableInterfaces(false, true));
    print("activeEthernet", brimlow::NetworkInterface::availableInterfaces(true, true));
    return 0;
}
