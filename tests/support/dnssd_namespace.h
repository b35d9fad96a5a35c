#pragma once
// A network namespace of the test's own for programs that do DNS-SD through
// Avahi: a D-Bus system bus and an Avahi daemon of its own, Avahi allowed
// on the loopback interface only, so that no multicast or unicast DNS ever
// reaches the machine's network. A veth pair whose ends both stay in the
// namespace gives programs that want a LAN interface one; Avahi does not
// use it. Root only.
//
// Avahi runs in a private mount namespace too: its own /run/avahi-daemon,
// and an /etc/resolv.conf of the test's choosing (wide-area DNS-SD asks the
// server it names, in the search domains it names).

#include "platform/tun/tests/netns.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test {

// A system bus of the test's own, listening at `address`, open to everyone
// in the namespace.
inline void writeBusConfig(const std::filesystem::path& file, const std::string& address)
{
    std::ofstream(file) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>system</type><listen>"
                        << address
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
}

// Avahi on `interface` only, IPv4, wide-area DNS-SD on, publishing nothing
// of its host but what clients ask.
inline void writeAvahiConfig(const std::filesystem::path& file, const std::string& interface)
{
    std::ofstream(file) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << interface
                        << "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=yes\n"
                           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
}

// Run in the Avahi daemon's child before exec: a private mount namespace,
// so that its pid file and socket go to a /run/avahi-daemon of its own and
// it reads `resolvConf` as /etc/resolv.conf, not the machine's.
inline std::function<bool()> avahiPrivateMounts(std::string resolvConf)
{
    return [resolv = std::move(resolvConf)] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return false;
        }
        ::mkdir("/run/avahi-daemon", 0755);
        return ::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "mode=0755") == 0 &&
               ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    };
}

class DnsSdNamespace {
public:
    struct Options {
        // Avahi's /etc/resolv.conf.
        std::string resolvConf = "nameserver 127.0.0.1\n";
        // "a.b.c.d/len" on the veth end "lan0"; none when empty.
        std::string lanAddress;
    };

    // Files (the bus socket, configurations, logs) go to `folder`.
    DnsSdNamespace(std::filesystem::path folder, Options options) : folder_(std::move(folder))
    {
        if (const std::string why = tun_test::netnsUnavailable(); !why.empty()) {
            skip_ = why;
            return;
        }
        for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon", "/usr/sbin/ip"}) {
            if (::access(tool, X_OK) != 0) {
                skip_ = std::string(tool) + " is not installed";
                return;
            }
        }
        writeBusConfig(folder_ / "bus.conf", busAddress());
        writeAvahiConfig(folder_ / "avahi.conf", "lo");
        std::ofstream(folder_ / "resolv.conf") << options.resolvConf;

        ns_ = std::make_unique<tun_test::NetnsThread>();
        if (!ns_->error().empty()) {
            skip_ = ns_->error();
            return;
        }
        const int linkStatus = ns_->run([&] {
            int rc = run({"ip", "link", "set", "lo", "multicast", "on", "up"});
            if (rc == 0 && !options.lanAddress.empty()) {
                rc = run({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
                rc = rc ? rc : run({"ip", "link", "set", "lan1", "up"});
                rc = rc ? rc : run({"ip", "addr", "add", options.lanAddress, "dev", "lan0"});
                rc = rc ? rc : run({"ip", "link", "set", "lan0", "up"});
            }
            return rc;
        });
        if (linkStatus != 0) {
            skip_ = "cannot set up the namespace's interfaces (ip exited " + std::to_string(linkStatus) + ")";
            return;
        }
        dbus_ = spawn({"dbus-daemon", "--config-file=" + (folder_ / "bus.conf").string(), "--nofork", "--nopidfile",
                       "--nosyslog"},
                      {.out = Redirect::append(folder_ / "dbus.log"), .err = Redirect::append(folder_ / "dbus.log")});
        if (!dbus_.started() || !eventually([&] { return std::filesystem::exists(folder_ / "bus"); })) {
            failure_ = "the D-Bus daemon did not start: " + readFile(folder_ / "dbus.log");
            return;
        }
        SpawnOptions avahi{.out = Redirect::append(avahiLog()), .err = Redirect::append(avahiLog())};
        avahi.beforeExec = avahiPrivateMounts((folder_ / "resolv.conf").string());
        avahi_ = spawn({"avahi-daemon", "-f", (folder_ / "avahi.conf").string(), "--no-drop-root", "--no-chroot",
                        "--no-rlimits", "--no-proc-title"},
                       avahi);
        if (!avahi_.started() ||
            !eventually([&] { return readFile(avahiLog()).find("Server startup complete") != std::string::npos ||
                                     !avahi_.running(); }) ||
            !avahi_.running()) {
            failure_ = "the Avahi daemon did not start: " + readFile(avahiLog());
        }
    }
    ~DnsSdNamespace()
    {
        avahi_.terminate(std::chrono::seconds(10));
        dbus_.terminate(std::chrono::seconds(10));
    }
    DnsSdNamespace(const DnsSdNamespace&) = delete;
    DnsSdNamespace& operator=(const DnsSdNamespace&) = delete;

    // Why the namespace cannot be had here (a reason to skip); empty when
    // it can.
    const std::string& skipReason() const { return skip_; }
    // A step that should have worked and did not; empty when ready.
    const std::string& failure() const { return failure_; }

    std::string busAddress() const { return "unix:path=" + (folder_ / "bus").string(); }
    std::filesystem::path avahiLog() const { return folder_ / "avahi.log"; }
    tun_test::NetnsThread& ns() { return *ns_; }

    // Starts a program in the namespace, on the namespace's system bus.
    ChildProcess spawn(const std::vector<std::string>& argv, SpawnOptions options, std::string* error = nullptr)
    {
        options.env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", busAddress());
        return ns_->run([&] { return ChildProcess::spawn(argv, options, error); });
    }

private:
    static int run(const std::vector<std::string>& argv)
    {
        auto child = ChildProcess::spawn(argv, {.out = Redirect::devNull(), .err = Redirect::devNull()});
        if (!child.started()) {
            return -1;
        }
        const auto status = child.waitFor(std::chrono::seconds(60));
        return status ? exitCodeOf(*status) : -1;
    }

    std::filesystem::path folder_;
    std::string skip_;
    std::string failure_;
    std::unique_ptr<tun_test::NetnsThread> ns_;
    ChildProcess dbus_;
    ChildProcess avahi_;
};

}  // namespace test
