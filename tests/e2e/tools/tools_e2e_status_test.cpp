// zirDevStatus and zirDevmem against booted simulated cards: what they print
// is what the card and the driver hold, option by option.
#include <chrono>
#include <cstring>
#include <string>

#include "tests/e2e/tools/tools_e2e_support.h"

namespace {

using nlohmann::json;
using tools_e2e::Result;
using tools_e2e::run;
using tools_e2e::simctl;

const std::string kRule = "===============================";

std::string title(const std::string& text)
{
    return "\n" + kRule + "\n" + text + "\n" + kRule + "\n";
}

// Asks the simulator over its control socket instead of going through the driver, so it checks the
// tools independently. Function 23 here is the copy-engine function that zirDevmem addresses as
// function 1. A reply object without "value" reads as 0.
std::uint64_t cardRead64(int card, int function, std::uint64_t offset)
{
    const json reply = simctl({{"cmd", "read"}, {"card", card}, {"function", function}, {"bar", 0},
                               {"offset", offset}, {"width", 64}});
    return reply.value("value", std::uint64_t{0});
}

class DevStatus : public tools_e2e::ToolsE2E {
protected:
    void SetUp() override
    {
        ToolsE2E::SetUp();
        // GTEST_SKIP and the ASSERT macros in the base SetUp() only return from that function, so
        // control still arrives here. Without this check the boot would run with no driver host
        // behind it.
        if (!IsSkipped() && !HasFatalFailure()) {
            bootCards();
        }
    }
};

// Loads the response register through the simulator and compares the whole printed report. In
// 0x000704D5 the low byte 0xD5 has bits 0, 2, 4, 6 and 7 set, the nibble at bits 8 to 11 is 4 and
// prints as Sync, and the part from bit 16 up is 7, the COUNT UP value.
TEST_F(DevStatus, FpgaHpsAndPtpReports)
{
    // Bits 0, 2, 4, 6 and 7, PTP sync, count 7.
    simctl({{"cmd", "rsp"}, {"card", 1}, {"value", 0x000704D5}});
    Result result = run("zirDevStatus", {"-n", "1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, title("HPS[04:00.1]") +
                              "SSBL     : Ready\nKernel   : Ready\nHPS      : Ready\nPrimary  : Link up\n"
                              "Secondary: Link up\nPTP STATE: Sync\nCOUNT UP : 0x7\n");

    // The low byte 0x11 has only bits 0 and 4 set, so the kernel (bit 2) and both links (bits 6
    // and 7) report the negative text. Nibble 3 at bits 8 to 11 selects the adjust text, which is
    // compared exactly as the tool spells it.
    simctl({{"cmd", "rsp"}, {"card", 0}, {"value", 0x00000311}});  // SSBL and HPS only, PTP adjust, link down
    // Without an index the report is that of card 0, at bus 03.
    result = run("zirDevStatus", {"-n"});
    EXPECT_EQ(result.out, title("HPS[03:00.1]") +
                              "SSBL     : Ready\nKernel   : Not ready\nHPS      : Ready\nPrimary  : Link down\n"
                              "Secondary: Link down\nPTP STATE: Adujst\nCOUNT UP : 0x0\n");

    result = run("zirDevStatus", {"-f", "1"});
    EXPECT_EQ(result.out, title("FPGA[04:00.0]") +
                              "Date     : 0x20261001\nVersion  : 0x1020003\nChip ID  : 0xc0ffee00000002\n"
                              "Design ID: 0x21100040\n");
    // "-n" after "-f" is neither the index nor carried out.
    result = run("zirDevStatus", {"-f", "-n"});
    EXPECT_EQ(result.out.find("HPS["), std::string::npos);
    EXPECT_NE(result.out.find("FPGA[03:00.0]"), std::string::npos);

    result = run("zirDevStatus", {"-p", "0"});
    // "YYYY-MM-DD hh:mm:ss.nnnnnnnnn" under the title.
    const std::string head = title("PTP Time[03:00.0]");
    // Must stop the test here: the substr() below is only meaningful, and certain not to throw,
    // when the output begins with the title.
    ASSERT_EQ(result.out.rfind(head, 0), 0u) << result.out;
    const std::string stamp = result.out.substr(head.size());
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char fraction[16] = {};
    // The fraction is read as text, because a number would lose its leading zeros. The width of 15
    // leaves room for the NUL in the 16-byte buffer and still lets a fraction of more than nine
    // digits through, so that the length check can catch it.
    ASSERT_EQ(std::sscanf(stamp.c_str(), "%4u-%2u-%2u %2u:%2u:%2u.%15[0-9]", &year, &month, &day, &hour, &minute,
                          &second, fraction),
              7)
        << stamp;
    EXPECT_EQ(std::strlen(fraction), 9u);
    EXPECT_EQ(stamp.size(), 30u);  // 19 + "." + 9 digits + line end
    // Shows that the clock carries a real date: one still near the 1970 epoch would fail.
    EXPECT_GE(year, 2024u);

    result = run("zirDevStatus", {"-a", "1"});
    const auto fpga = result.out.find("FPGA[04:00.0]");
    const auto hps = result.out.find("HPS[04:00.1]");
    const auto time = result.out.find("PTP Time[04:00.0]");
    // npos is the largest value of its type, so once `time` is known to be found, the two "less
    // than" checks also prove that the other two titles were found.
    EXPECT_TRUE(fpga < hps && hps < time && time != std::string::npos) << result.out;

}

TEST_F(DevStatus, ReportsOfAMissingCardFailWithAReason)
{
    // An empty report, and an exit status and a message that a script and a
    // person can tell from success.
    for (const char* option : {"-f", "-n", "-p", "-a"}) {
        // The host simulates cards 0 and 1 only, so index 7 is well formed but names nothing.
        const Result result = run("zirDevStatus", {option, "7"});
        EXPECT_EQ(result.status, 2) << option;
        EXPECT_EQ(result.out, "") << option;
        EXPECT_NE(result.err.find("ERR: no card 7"), std::string::npos) << option << ": " << result.err;
    }
}

// The exit status is the answer of "-P" and "-c": 0 for yes, 1 for no, 2 when the card does not
// exist and 3 when the index is left out.
TEST_F(DevStatus, ChecksAnswerByExitStatus)
{
    // `response` is loaded into card `card`, while the index in `args` is separate. A row can
    // therefore ask for a missing card although an existing one holds a good value.
    struct Case {
        const char* name;
        int card;
        std::uint64_t response;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The PTP rows differ only in bits 8 to 11: 4 and 5 pass, 3 does not. The HPS rows differ in
    // bit 2, the kernel bit: 0x15 has it and 0x11 does not. So "-c" refuses 0x11, although "-n"
    // prints "HPS      : Ready" for a register with the same low byte.
    const Case cases[] = {
        {"PTP sync", 1, 0x4D5, {"-P", "1"}, 0, ""},
        {"PTP hold over", 1, 0x5D5, {"-P", "1"}, 0, ""},
        {"PTP adjust", 1, 0x3D5, {"-P", "1"}, 1, ""},
        {"PTP of a missing card", 1, 0x4D5, {"-P", "5"}, 2, ""},
        {"HPS ready", 0, 0x15, {"-c", "0"}, 0, "Device ID[0] HPS Ready\n"},
        {"HPS not ready", 0, 0x11, {"-c", "0"}, 1, "Device ID[0] HPS Not Ready\n"},
        {"HPS of a missing card", 0, 0x15, {"-c", "5"}, 2, "CheckHPS Not found bus number=5\n"},
        {"-c without index", 0, 0x15, {"-c"}, 3, ""},
    };
    for (const Case& c : cases) {
        // Set anew for each row, so no row depends on what the one before it left in the register.
        simctl({{"cmd", "rsp"}, {"card", c.card}, {"value", c.response}});
        const Result result = run("zirDevStatus", c.args);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.out, c.out) << c.name;
    }
}

TEST_F(DevStatus, DeviceListVersionAndHelp)
{
    Result result = run("zirDevStatus", {"-l"});
    EXPECT_EQ(result.out, title("PCI Devices") +
                              "[03:00.0]\nDevice ID: 0\nChip ID  : 0xc0ffee00000001\nmaceth0  : 0.0.0.0\n"
                              "maceth1  : 0.0.0.0\n"
                              "[04:00.0]\nDevice ID: 1\nChip ID  : 0xc0ffee00000002\nmaceth0  : 0.0.0.0\n"
                              "maceth1  : 0.0.0.0\n");
    // After zirCardCtl the driver holds the port addresses.
    ASSERT_EQ(run("zirCardCtl", {"-S", bootFilePath().string()}).status, 0);
    result = run("zirDevStatus", {"-l"});
    EXPECT_NE(result.out.find("Device ID: 1\nChip ID  : 0xc0ffee00000002\nmaceth0  : 192.168.11.2\n"
                              "maceth1  : 192.168.21.2\n"),
              std::string::npos)
        << result.out;

    EXPECT_EQ(run("zirDevStatus", {"-v"}).out, title("SW version") + "ZIR Driverkit PCI: 2.4.1\n");
    result = run("zirDevStatus", {"-h"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "Application Version: 1.0.1\nUsage: StatusApp [options]\nOptions:\n  -f : Status FPGA\n"
              "  -n : Status HPS\n  -p : Status PTP\n  -P : Check PTP\n  -a : Status ALL\n  -c : Cheack HPS\n"
              "  -d <index> <is_rx> <bar> <essence_type>: Debug register print.\n"
              "  -h                  : Display this help message.\n\n");
    result = run("zirDevStatus", {"-d", "1", "0", "1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    // An unknown option and an index that is not a number both end with 3, the same status as a
    // missing index for "-c".
    EXPECT_EQ(run("zirDevStatus", {"-x"}).status, 3);
    EXPECT_EQ(run("zirDevStatus", {"-n", "one"}).status, 3);
}

// ---- zirDevmem ----------------------------------------------------------------

class Devmem : public DevStatus {};

TEST_F(Devmem, RegisterReadsAndWrites)
{
    // Bits 16-31 of the response register count seconds on their own: the
    // boot, link and PTP bits below them must match exactly, the counter must
    // lie between a read before and one after.
    const std::uint64_t before = cardRead64(0, 23, 0x140);
    const std::string read32 = run("zirDevmem", {"-r", "0", "1", "0", "0x140"}).out;
    const std::uint64_t after = cardRead64(0, 23, 0x140);
    const std::string prefix = "Read32 BAR0: 0x0000000000000140=";
    ASSERT_EQ(read32.rfind(prefix, 0), 0u) << read32;
    // Eight hex digits and the line end make the 9.
    ASSERT_EQ(read32.size(), prefix.size() + 9) << read32;
    EXPECT_EQ(read32.back(), '\n');
    const std::string digits = read32.substr(prefix.size(), 8);
    // Checked before the conversion because std::stoul throws on text without digits and silently
    // stops at the first character that is not one.
    ASSERT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << read32;
    const unsigned long value = std::stoul(digits, nullptr, 16);
    EXPECT_EQ(value & 0xFFFF, before & 0xFFFF) << read32;
    // The simulator returns 64 bits and the tool prints 32, so the counter is cut to its 16 bits
    // before the comparison.
    EXPECT_GE(value >> 16, (before >> 16) & 0xFFFF) << read32;
    EXPECT_LE(value >> 16, (after >> 16) & 0xFFFF) << read32;
    // The same number that zirDevStatus prints as the chip ID of card 1, here read as a plain
    // register of function 0.
    EXPECT_EQ(run("zirDevmem", {"-R", "1", "0", "0", "0x10"}).out, "Read64 BAR0: 0x0000000000000010=00C0FFEE00000002\n");

    // A scratch register of the copy-engine function, written and read back
    // through the card.
    EXPECT_EQ(run("zirDevmem", {"-w", "1", "1", "0", "0x200", "0x12345678"}).out, "Write32 Success\n");
    // A 64-bit read at 0x200 also covers the register at 0x204, so the mask keeps only the half
    // that was written.
    EXPECT_EQ(cardRead64(1, 23, 0x200) & 0xFFFFFFFF, 0x12345678u);
    EXPECT_EQ(run("zirDevmem", {"-W", "1", "1", "0", "0x208", "0x1122334455667788"}).out, "Write64 Success\n");
    EXPECT_EQ(cardRead64(1, 23, 0x208), 0x1122334455667788u);
    EXPECT_EQ(run("zirDevmem", {"-w", "1", "1", "0", "0x202", "1"}).out, "Write32 Fail\n");  // misaligned
}

TEST_F(Devmem, MissingFunctionsAndInterfaceNamesFailWithAReason)
{
    // `err` is a part of the expected message and also labels the row when a check fails; `out`
    // must match in full.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // A well-formed request for a card or function that does not exist exits with 1. A wrong
    // interface name is a command line error and exits with 2.
    const Case cases[] = {
        {{"-r", "5", "0", "0", "0"}, 1, "", "ERR: card 5 has no PCI function 0"},
        {{"-W", "0", "6", "0", "0x300", "1"}, 1, "", "ERR: card 0 has no PCI function 6"},
        {{"-S", "9", "1", "0", "0x300", "8"}, 1, "", "ERR: card 9 has no PCI function 1"},
        {{"-n", "5", "mactun"}, 1, "", "ERR: card 5 has no PCI function 0"},
        // An option where the interface name belongs.
        {{"-n", "0", "-r", "0x0"}, 2, "Invalid interface name\n", "ERR: '-r' is not one of mactun"},
    };
    for (const Case& c : cases) {
        const Result result = run("zirDevmem", c.args);
        EXPECT_EQ(result.status, c.status) << c.err;
        EXPECT_EQ(result.out, c.out) << c.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
}

TEST_F(Devmem, RefusedAccessesAndNumbersOutOfRange)
{
    // What the driver refuses is reported, never printed as a value.
    struct Refused {
        std::vector<std::string> args;
        std::string message;
    };
    // One row for each ground of refusal: an offset that is not a multiple of the width, the first
    // offset after the 64 KiB of BAR0, and a BAR other than 0 of the copy-engine function.
    const Refused refused[] = {
        {{"-r", "1", "1", "0", "0x202"}, "ERR: Read32 BAR0: 0x0000000000000202 refused by the driver"},
        {{"-R", "0", "1", "0", "0x10000"}, "ERR: Read64 BAR0: 0x0000000000010000 refused by the driver"},
        {{"-R", "0", "1", "4", "0"}, "ERR: Read64 BAR4: 0x0000000000000000 refused by the driver"},
    };
    for (const Refused& c : refused) {
        const Result result = run("zirDevmem", c.args);
        EXPECT_EQ(result.status, 1) << c.message;
        EXPECT_EQ(result.out, "") << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // A refused write still prints its "Fail" line on standard output, whereas the refused reads
    // above leave it empty.
    const Result write = run("zirDevmem", {"-w", "1", "1", "0", "0x202", "1"});
    EXPECT_EQ(write.status, 1);
    EXPECT_EQ(write.out, "Write32 Fail\n");

    // Numbers that would wrap to another card, function or BAR.
    struct Range {
        std::vector<std::string> args;
        std::string message;
    };
    // Cut to eight bits, 256 would become 0 and 257 would become 1, and both exist here, so the
    // access would succeed in the wrong place. Exit status 2 marks these as command line errors,
    // apart from the 1 of a driver refusal.
    const Range ranges[] = {
        {{"-r", "0", "0", "256", "0"}, "ERR: BAR index 256 is outside 0..5"},
        {{"-R", "0", "1", "-1", "0x140"}, "ERR: BAR index -1 is outside 0..5"},
        {{"-r", "256", "0", "0", "0"}, "ERR: card index 256 is outside 0..255"},
        {{"-R", "0", "257", "0", "0x10"}, "ERR: function number 257 is outside 0..7"},
        {{"-W", "0", "1", "6", "0x300", "1"}, "ERR: BAR index 6 is outside 0..5"},
        {{"-n", "-1", "mactun"}, "ERR: card index -1 is outside 0..255"},
    };
    for (const Range& c : ranges) {
        const Result result = run("zirDevmem", c.args);
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_EQ(result.out, "") << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

TEST_F(Devmem, BlockDumpAndZeroFillStayInsideTheBar)
{
    // Three neighbouring 64-bit words with different values, so that a dump or fill that runs one
    // word too far shows up.
    run("zirDevmem", {"-W", "0", "1", "0", "0x300", "0xAAAA"});
    run("zirDevmem", {"-W", "0", "1", "0", "0x308", "0xBBBB"});
    run("zirDevmem", {"-W", "0", "1", "0", "0x310", "0xCCCC"});
    // The length is in bytes and only whole 8-byte words are printed: 20 bytes give two words and
    // the remaining 4 are dropped. The 4 bytes in the next call give no line at all.
    EXPECT_EQ(run("zirDevmem", {"-S", "0", "1", "0", "0x300", "20"}).out,
              "[0]: 000000000000AAAA\n[1]: 000000000000BBBB\n");
    EXPECT_EQ(run("zirDevmem", {"-S", "0", "1", "0", "0x300", "4"}).out, "");
    EXPECT_EQ(run("zirDevmem", {"-Z", "0", "1", "0", "0x300", "16"}).status, 0);
    EXPECT_EQ(cardRead64(0, 23, 0x300), 0u);
    EXPECT_EQ(cardRead64(0, 23, 0x308), 0u);
    // The fill covered 0x300 to 0x30F, so the word right after it must keep its value.
    EXPECT_EQ(cardRead64(0, 23, 0x310), 0xCCCCu);

    // The copy-engine BAR0 is 64 KiB: a range past its end is refused.
    Result result = run("zirDevmem", {"-S", "0", "1", "0", "0xFFF8", "16"});
    // The start lies inside the BAR but the end does not: 0xFFF8 + 16 is 0x10008, beyond 0x10000.
    // Nothing may be printed, not even the one word that would fit.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("outside BAR0"), std::string::npos);
    result = run("zirDevmem", {"-Z", "0", "1", "0", "0x10000", "8"});
    EXPECT_EQ(result.status, 1);
    // 0x8 + 0xFFFFFFFFFFFFFFF8 wraps to 0 in 64 bits, so a bounds check that simply adds offset
    // and length would let this range pass.
    result = run("zirDevmem", {"-Z", "0", "1", "0", "0x8", "0xFFFFFFFFFFFFFFF8"});
    EXPECT_EQ(result.status, 1);
    // 0xFFF8 + 8 is exactly 0x10000: a range that ends at the end of the BAR is still inside.
    EXPECT_EQ(run("zirDevmem", {"-S", "0", "1", "0", "0xFFF8", "8"}).status, 0);
    EXPECT_EQ(run("zirDevmem", {"-s", "0", "1", "0", "0", "8"}).out, "");
}

TEST_F(Devmem, AddressesIndexesAndRefusals)
{
    EXPECT_EQ(run("zirDevmem", {"-n", "1", "mactun"}).out, "127.0.0.6\n");
    EXPECT_EQ(run("zirDevmem", {"-n", "0", "mactun_port"}).out, std::to_string(port_) + "\n");
    // Interface names are matched with their case.
    EXPECT_EQ(run("zirDevmem", {"-n", "0", "MACTUN"}).out, "Invalid interface name\n");
    EXPECT_EQ(run("zirDevmem", {"-n", "0", "maceth0"}).out, "0.0.0.0\n");
    EXPECT_EQ(run("zirDevmem", {"-P"}).out, "0 1 \n");
    EXPECT_EQ(run("zirDevmem", {"-p"}).out, "0\n");

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Numbers must be valid to their last character, so the G in 0x1G is not just cut off. The
    // limits are those of the target type: 0x100000000 is one more than a uint32_t can hold.
    const Case refusals[] = {
        {{"-r", "0", "1", "0", "0x1G"}, "ERR: Invalid uint64_t string: 0x1G"},
        {{"-r", "x", "1", "0", "0"}, "ERR: Invalid integer string: x"},
        {{"-r", "99999999999", "1", "0", "0"}, "ERR: Value out of range for int: 99999999999"},
        {{"-w", "0", "1", "0", "0", "0x100000000"}, "ERR: Value out of range for uint32_t: 0x100000000"},
        {{"-r", "0", "1"}, "ERR: -r needs 4 arguments"},
        {{"-q"}, "ERR: unknown option '-q'"},
    };
    for (const Case& c : refusals) {
        const Result result = run("zirDevmem", c.args);
        EXPECT_EQ(result.status, 2) << c.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    const Result help = run("zirDevmem", {"-h"});
    // Only the head of the help is fixed here; the option list after it may change without failing
    // this test.
    EXPECT_EQ(help.out.rfind("Application Version: 1.0.0\nUsage: zirDevmem [options]\n", 0), 0u);
}

}  // namespace
