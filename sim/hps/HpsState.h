#pragma once
// The state of one simulated card's HPS, as its REST server keeps it.
//
// `HpsState` is a plain value: the media interfaces, the network and PTP
// settings the last reconfiguration gave, IGMP joins, firmware slots and the
// write in progress, hardware-monitor sensors, PTP data, alive registrations,
// packet captures and the log text. `SharedHpsState` puts one behind a mutex
// so that the REST server and the card simulator (which reads link, PTP and
// chip identity from it) work on the same state.
//
// Thread model: `HpsState` has no locking of its own; every access to a
// shared one goes through `SharedHpsState::with` (or takes its mutex).

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim::hps {

// One network interface of the HPS (a media port or any other the HPS
// lists). The last three fields are the PTP packet settings of a media port.
struct Interface {
    std::string name;     // "maceth0", "maceth1"
    std::string ipAddr;   // dotted decimal
    std::string netmask;  // dotted decimal
    std::string hwAddr;   // "xx:xx:xx:xx:xx:xx"
    int vlanId = 0;       // 0: none
    int ttl = 64;
    int tos = 0;
};

struct IgmpJoin {
    int pid = 0;
    std::string dstIpAddr;
    std::string ifName;
    std::string ssmSourceAddr;
};

// PTP settings of the HPS's PTP stack, as the "macptp=" item sets them.
struct PtpSettings {
    int domainNumber = 127;
    int logAnnounceInterval = -3;
    int announceReceiptTimeout = 3;
    int unicastDelayReq = 0;
    int logDelayReqInterval = -3;
};

// The data behind "/hps/ptp/master".
struct PtpMasterData {
    int currentUtcOffset = 37;
    int currentUtcOffsetValid = 1;
    int ethNum = 0;
    int clockAccuracy = 33;
    int clockClass = 6;
    int offsetScaledLogVariance = 20061;
    std::string grandmasterIdentity = "001122fffe334455";
    int grandmasterPriority1 = 128;
    int grandmasterPriority2 = 128;
    int leap59 = 0;
    int leap61 = 0;
    int logMinDelayReqInterval = -3;
    int logSyncInterval = -3;
    std::string parentIpAddr = "192.168.10.1";
    std::string parentClockIdentity = "001122fffe334455";
    int parentPortNumber = 1;
    int stepsRemoved = 1;
    int timeSource = 32;
    int twoStepMode = 1;
};

// The SMPTE ST 2059-2 synchronization metadata behind "/hps/ptp/management".
struct PtpManagementData {
    int currentLocalOffset = 0;
    int currDst = 0;
    int dstAtNextDiscontinuity = 0;
    int dstAtPrevJamEvent = 0;
    int frameRateDenominator = 1001;
    int frameRateNumerator = 60000;
    int jumpSeconds = 0;
    int leapSecondJump = 0;
    int masterLockingStatus = 4;  // 4: locked
    int previousJamLocalOffset = 0;
    int colorFrame = 0;
    int dropFrame = 1;
    std::uint64_t timeOfNextJam = 0;
    std::uint64_t timeOfNextJump = 0;
    std::uint64_t timeOfPreviousJam = 0;
};

// One hardware-monitor entry. Temperatures in millidegrees Celsius, the
// board power in milliwatts.
struct Sensor {
    std::string label;
    int input = 0;
    int max = 0;
    int critical = 0;
};

struct AliveClient {
    int registrations = 0;  // POSTs
    int renewals = 0;       // PATCHes
    std::chrono::steady_clock::time_point lastSeen{};
};

struct TcpdumpSession {
    std::string ifName;
    unsigned seconds = 0;
};

// The firmware store: two image slots ("User1", "User2") holding the MD5
// text of their image, the slot booted next, the last uploaded file and a
// write in progress.
struct Firmware {
    std::array<std::string, 2> slotMd5{};  // 32 lower-case hex digits, or empty
    int nextBoot = 0;                      // 0 or 1
    bool uploaded = false;
    std::string uploadName;
    std::string uploadMd5;
    std::size_t uploadSize = 0;
    std::string lastStartMd5;  // the "md5hush" text of the last start
    // A write in progress ends at `busyUntil`; it then lands in `targetSlot`.
    bool writing = false;
    int targetSlot = 1;
    std::chrono::steady_clock::time_point busyUntil{};
    std::chrono::milliseconds writeDuration{1500};
    std::string busyText = "writing";
    int writesDone = 0;
};

struct HpsState {
    std::string chipId = "0x1";
    std::vector<Interface> interfaces;
    std::string tunnelAddr;  // the "mactun=" address last set
    int tunnelPrefix = 30;
    PtpSettings ptp;
    std::optional<int> rpFilter;
    std::optional<int> igmpVersion;
    std::vector<std::string> reconfigCommands;  // every accepted command, in order
    std::vector<IgmpJoin> igmpJoins;
    Firmware firmware;
    std::vector<Sensor> sensors;  // "Board Power" is one of them
    PtpMasterData master;
    PtpManagementData management;
    std::map<int, AliveClient> alive;  // by process id
    std::vector<TcpdumpSession> tcpdumps;
    std::string logText;

    // A card's HPS as it comes up: "maceth0" at 192.168.(10+index).2/24 and
    // "maceth1" at 192.168.(20+index).2/24 with locally administered MAC
    // addresses that differ per index, the seven temperature sensors and the
    // board power, both image slots filled, User1 booted next, PTP locked.
    static HpsState defaults(int index = 0);

    // The interface of that name, or nullptr.
    Interface* findInterface(const std::string& name);
    const Interface* findInterface(const std::string& name) const;

    // Completes a firmware write whose time is up. Every reader of the
    // firmware state calls it first.
    void settleFirmware(std::chrono::steady_clock::time_point now);
};

// One state shared by the REST server and the card simulator.
class SharedHpsState {
public:
    explicit SharedHpsState(HpsState initial = HpsState::defaults()) : state_(std::move(initial)) {}

    // Runs `f(state)` under the mutex and returns what it returns. `f` must
    // not call back into this object.
    template <class F>
    decltype(auto) with(F&& f)
    {
        std::lock_guard lock(mutex_);
        return f(state_);
    }

    HpsState snapshot()
    {
        std::lock_guard lock(mutex_);
        return state_;
    }

private:
    std::mutex mutex_;
    HpsState state_;
};

// Dotted netmask of a prefix length (0..32), and the prefix length of a
// dotted netmask (count of set bits; -1 when the text is not an address).
std::string netmaskOfPrefix(int prefix);
int prefixOfNetmask(const std::string& netmask);

// Whether `text` is a dotted-decimal IPv4 address (four numbers 0..255).
bool isIpv4(const std::string& text);

// Applies a network reconfiguration command ("macethP=a/p,vlan,ttl,tos
// macethS=... macptp=d,ai,at,u,dri mactun=a/p,0,100us [rp_filter=n]
// [igmp_version=n]", items separated by blanks, a trailing NUL allowed).
// Every item is checked before anything changes; on a bad command the
// state stays as it was and `error` says why. Returns true when applied.
bool applyReconfig(HpsState& state, const std::string& command, std::string* error);

}  // namespace sim::hps
