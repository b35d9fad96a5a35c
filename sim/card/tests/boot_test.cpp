// The simulated copy engine and HPS boot loader, driven through the
// copy-engine function's registers as the host drives them.
#include "sim/card/boot/hps_boot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/card/boot/boot_image.h"
#include "sim/card/card.h"
#include "sim/card/host_memory.h"
#include "sim/hps/HpsServer.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using sim::Card;
using sim::CopyEngineFunction;
using sim::boot::HpsBoot;

// A transfer is set up in source, destination and size, then started by bit 0 of kStart. The low
// two bits of kStatus read 1 while busy, 2 after success and 3 after a failure.
constexpr std::uint64_t kSrc = 0x110;
constexpr std::uint64_t kDst = 0x118;
constexpr std::uint64_t kSize = 0x120;
constexpr std::uint64_t kStart = 0x128;
constexpr std::uint64_t kStatus = 0x130;
// The host's side of the boot handshake: 1 once the image is in card memory, 7 once the boot
// arguments are, and 0 in between. The card answers in the low five bits of kRsp, whose bits from
// 16 up are a running counter.
constexpr std::uint64_t kImgXfr = 0x138;
constexpr std::uint64_t kRsp = 0x140;

// The firmware image the build makes for the simulated card, without its
// 4096-byte header.
std::vector<std::uint8_t> builtItb()
{
    std::ifstream in(test::programDir() / ".." / "Resources" / "hps.hfw", std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that is absent or no longer than the header gives an empty vector, which the tests
    // check for before they use the image.
    if (bytes.size() <= 4096) {
        return {};
    }
    return std::vector<std::uint8_t>(bytes.begin() + 4096, bytes.end());
}

// Wraps `text` as the boot argument block: a 32-byte begin record, the text with its NUL padded to
// a multiple of 32, and a 32-byte end record. Both records carry the end record's offset at byte
// 28. A text of 23 characters needs 24 bytes, padded to 32, so `end` is 64 and the block is 96
// bytes long.
std::vector<std::uint8_t> block(const std::string& text)
{
    const std::uint32_t end = static_cast<std::uint32_t>((text.size() + 1 + 31) / 32 * 32 + 32);
    std::vector<std::uint8_t> out(end + 32, 0);
    // Copies the 27 characters without their NUL; byte 27 stays zero from the vector's fill, and
    // the offset follows at 28.
    std::memcpy(out.data(), "ZIRTAL_BOOTARG_ENV_MAGIC_BG", 27);
    std::memcpy(out.data() + 28, &end, 4);
    std::memcpy(out.data() + 32, text.c_str(), text.size() + 1);
    std::memcpy(out.data() + end, "ZIRTAL_BOOTARG_ENV_MAGIC_ED", 27);
    std::memcpy(out.data() + end + 28, &end, 4);
    return out;
}

// The handshake test finds these values again in the HPS state: 200 from macethS as the VLAN of
// maceth1, and 127 from macptp as the PTP domain.
const std::string kBootText = "macethP=192.168.10.2/24,100,64,184 macethS=192.168.20.2/24,200,64,184 "
                              "macptp=127,-3,3,0,-3 mactun=127.0.0.1/30,0,100us ";

class SimBoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        card_ = std::make_unique<Card>(sim::defaultCards(1)[0], 0);
        card_->enableForTest();
        boot().setHpsPort(0);  // a free port
        // Keeps short the wait between the handshake and the running HPS.
        boot().setKernelBootTime(20ms);
    }

    CopyEngineFunction& engine() { return card_->copyEngine(); }
    HpsBoot& boot() { return engine().boot(); }

    std::uint64_t read64(std::uint64_t offset)
    {
        std::uint64_t value = 0;
        EXPECT_TRUE(engine().read64(0, offset, value));
        return value;
    }
    void write64(std::uint64_t offset, std::uint64_t value) { EXPECT_TRUE(engine().write64(0, offset, value)); }

    // Host memory holding `bytes`, mapped for the card; its device address.
    std::uint64_t hostBuffer(const std::vector<std::uint8_t>& bytes)
    {
        // memory_ owns the buffer until the fixture goes, so the mapping's memory outlives this
        // call. The reference below is good just until the next push_back, which may move the
        // elements.
        memory_.push_back(sim::HostMemory::create(bytes.size(), "boot test"));
        sim::HostMemory& memory = memory_.back();
        std::memcpy(memory.data(), bytes.data(), bytes.size());
        auto address = card_->iommu().map(memory.fd(), 0, bytes.size());
        EXPECT_TRUE(address.has_value());
        return address.value_or(0);
    }

    // One transfer; the statuses the host saw until it was not busy.
    std::vector<std::uint64_t> transfer(std::uint64_t destination, std::uint64_t source, std::uint64_t size)
    {
        write64(kSrc, source);
        write64(kDst, destination);
        write64(kSize, size);
        // Sets the start bit last, when the other three registers are complete, and keeps the
        // other bits of kStart as they were.
        write64(kStart, read64(kStart) | 1);
        std::vector<std::uint64_t> seen;
        // Reads the status at least once and gives up after ten reads. A transfer that stays busy
        // therefore ends with 1, which callers comparing the last status with 2 or 3 take as a
        // failure.
        do {
            seen.push_back(read64(kStatus) & 3);
        } while (seen.back() == 1 && seen.size() < 10);
        return seen;
    }

    // Chunked copy of `size` bytes as the host does it; true when every
    // transfer succeeded.
    bool copy(std::uint64_t destination, std::uint64_t source, std::uint64_t size)
    {
        // The last chunk may be shorter: 2500 bytes go as 1024, 1024 and 452. The copy stops at
        // the first transfer that fails, and a size of 0 succeeds without any transfer.
        const std::uint64_t chunk = 1024;
        for (std::uint64_t offset = 0; offset < size; offset += chunk) {
            if (transfer(destination + offset, source + offset, std::min(chunk, size - offset)).back() != 2) {
                return false;
            }
        }
        return true;
    }

    // Polls until the masked bits match, so bits outside `mask`, such as the counter, may change
    // meanwhile. Returns false when the time runs out.
    bool waitResponse(std::uint64_t mask, std::uint64_t value,
                      std::chrono::milliseconds timeout = test::kDefaultDeadline)
    {
        return test::eventually([&] { return (read64(kRsp) & mask) == value; }, timeout);
    }

    std::unique_ptr<Card> card_;
    std::vector<sim::HostMemory> memory_;
};

TEST(SimBootImage, ChecksTheBuiltImage)
{
    std::vector<std::uint8_t> itb = builtItb();
    ASSERT_FALSE(itb.empty()) << "Resources/hps.hfw is not built";
    std::string error;
    auto info = sim::boot::checkBootImage(itb.data(), itb.size(), &error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->totalSize, itb.size());
    EXPECT_GT(info->dataSize, 100000u);
    // Trailing zeros of a buffer rounded up to the chunk do not matter.
    itb.resize(itb.size() + 1000, 0);
    EXPECT_TRUE(sim::boot::checkBootImage(itb.data(), itb.size(), &error)) << error;

    struct Case {
        const char* name;
        std::size_t at;
        std::string error;
    };
    // `itb` is 1000 bytes longer by now, so the first offset lies 500 bytes past the middle of the
    // built image. The case relies on the kernel's data being there.
    const Case cases[] = {
        {"payload byte", itb.size() / 2, "/images/kernel fails its crc32 check"},
        {"magic", 0, "no device tree magic at the start of the image"},
    };
    for (const Case& c : cases) {
        // A new copy for each case, so that one case's damage does not reach the next.
        std::vector<std::uint8_t> bad = builtItb();
        bad[c.at] ^= 0x40;
        EXPECT_FALSE(sim::boot::checkBootImage(bad.data(), bad.size(), &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    const std::vector<std::uint8_t> whole = builtItb();
    // Cut by 100 bytes while the header still states the full size.
    EXPECT_FALSE(sim::boot::checkBootImage(whole.data(), whole.size() - 100, &error));
    EXPECT_NE(error.find("does not fit the image received"), std::string::npos) << error;
}

// A flattened device tree whose structure block holds `tokens` (32-bit
// words, big-endian) and whose strings block holds `strings`.
std::vector<std::uint8_t> fdt(const std::vector<std::uint32_t>& tokens, const std::string& strings = {})
{
    // The device tree header is ten 32-bit words. Those not set below, the offset of the memory
    // reservation map and the boot CPU, stay 0.
    std::vector<std::uint8_t> out(40, 0);
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            // Most significant byte first, whatever the host's order: 0xD00DFEED is stored as D0
            // 0D FE ED.
            out[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
        }
    };
    for (std::uint32_t token : tokens) {
        out.resize(out.size() + 4);
        put(out.size() - 4, token);
    }
    const std::size_t stringsAt = out.size();
    out.insert(out.end(), strings.begin(), strings.end());
    // The magic and the total size, then where the structure block (right after the header) and
    // the strings block begin, version 17 compatible back to 16, and the sizes of the two blocks.
    // The offsets are known only now that both blocks are in place.
    put(0, 0xD00DFEED);
    put(4, static_cast<std::uint32_t>(out.size()));
    put(8, 40);
    put(12, static_cast<std::uint32_t>(stringsAt));
    put(20, 17);
    put(24, 16);
    put(32, static_cast<std::uint32_t>(strings.size()));
    put(36, static_cast<std::uint32_t>(tokens.size() * 4));
    return out;
}

TEST(SimBootImage, RefusesMalformedTrees)
{
    // A begin token is followed by the node's name, NUL-terminated and padded to whole words, so a
    // single 0 word is the empty name of a root. A property token is followed by the value's
    // length, the offset of its name in the strings block, and the value.
    constexpr std::uint32_t kBegin = 1, kEnd = 2, kProp = 3, kNop = 4, kFinish = 9;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        std::string error;
    };
    // Each tree breaks one rule. The overlong property claims 64 bytes where two words, 8 bytes,
    // are left; the bad name offset is 5 in a strings block of one byte; and 0x41414141 is a name
    // of four letters with no NUL after it.
    const Case cases[] = {
        {"no node at all", fdt({kNop, kFinish}), "device tree holds no node"},
        {"only the end token", fdt({kFinish}), "device tree holds no node"},
        {"empty structure block", fdt({}), "device tree has no end token"},
        {"two roots", fdt({kBegin, 0, kEnd, kBegin, 0, kEnd, kFinish}), "device tree has more than one root node"},
        {"end of a node never begun", fdt({kEnd, kFinish}), "unbalanced end of node"},
        {"ends inside a node", fdt({kBegin, 0, kFinish}), "device tree ends inside a node"},
        {"property before any node", fdt({kProp, 0, 0, kFinish}, "a"), "property outside a node"},
        {"property cut short", fdt({kBegin, 0, kProp, 0}), "property outside a node"},
        {"property longer than the block", fdt({kBegin, 0, kProp, 64, 0, kEnd, kFinish}, "a"),
         "property runs past the structure block"},
        {"name outside the strings", fdt({kBegin, 0, kProp, 0, 5, kEnd, kFinish}, "a"),
         "property runs past the structure block"},
        {"unterminated property name", fdt({kBegin, 0, kProp, 0, 0, kEnd, kFinish}, "ab"),
         "unterminated property name"},
        {"unterminated node name", fdt({kBegin, 0x41414141}), "unterminated node name"},
        {"unknown token", fdt({kBegin, 0, 7, kEnd, kFinish}), "unknown device tree token 7"},
        {"a root without images", fdt({kBegin, 0, kEnd, kFinish}), "image holds no /images node"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(sim::boot::checkBootImage(c.image.data(), c.image.size(), &error)) << c.name;
        // The exact text is compared, so a tree refused by a different check than the intended one
        // fails the test.
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(SimBootImage, FindsTheKernelBesideDeepSubtrees)
{
    // A kernel under /images/k with its crc32, after a subtree nested far
    // deeper than any real image.
    constexpr std::uint32_t kBegin = 1, kEnd = 2, kProp = 3, kFinish = 9;
    // The length of 16 is given because the text contains NULs, at which the constructor would
    // otherwise stop. The names begin at offsets 0, 5 and 10, which the property tokens below use.
    const std::string strings = std::string("data\0algo\0value\0", 16);
    std::vector<std::uint32_t> tokens{kBegin, 0};
    // Every node opens inside the one before, so a walk that recursed once per level would need
    // 20000 nested calls. The loop after it closes them all and leaves just the root open.
    for (int i = 0; i < 20000; ++i) {
        tokens.insert(tokens.end(), {kBegin, 0x64000000});  // "d"
    }
    for (int i = 0; i < 20000; ++i) {
        tokens.push_back(kEnd);
    }
    const std::uint8_t payload[4] = {'z', 'i', 'r', '!'};
    // Taken over the same four bytes that the data property holds as the word 0x7a697221.
    const std::uint32_t crc = sim::boot::crc32(payload, 4);
    // The algo value is 6 bytes with its NUL and takes two words, the last two bytes being
    // padding. The four end tokens close hash-1, k, images and the root.
    tokens.insert(tokens.end(), {kBegin, 0x696d6167, 0x65730000,  // "images"
                                 kBegin, 0x6b000000,              // "k"
                                 kProp, 4, 0, 0x7a697221,         // data "zir!"
                                 kBegin, 0x68617368, 0x2d310000,  // "hash-1"
                                 kProp, 6, 5, 0x63726333, 0x32000000,  // algo "crc32"
                                 kProp, 4, 10, crc,               // value
                                 kEnd, kEnd, kEnd, kEnd, kFinish});
    const std::vector<std::uint8_t> image = fdt(tokens, strings);
    std::string error;
    auto info = sim::boot::checkBootImage(image.data(), image.size(), &error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->dataSize, 4u);

    std::vector<std::uint32_t> broken = tokens;
    // The list ends in four end tokens and the finish token, so the sixth word from the end is the
    // stored crc.
    broken[broken.size() - 6] ^= 1;  // the crc
    const std::vector<std::uint8_t> bad = fdt(broken, strings);
    EXPECT_FALSE(sim::boot::checkBootImage(bad.data(), bad.size(), &error));
    EXPECT_EQ(error, "/images/k fails its crc32 check");
}

TEST(SimBootImage, ParsesTheBootArgumentBlock)
{
    const std::vector<std::uint8_t> good = block(kBootText);
    std::string error;
    auto text = sim::boot::parseBootArgBlock(good.data(), good.size(), &error);
    ASSERT_TRUE(text) << error;
    EXPECT_EQ(*text, kBootText);

    std::vector<std::uint8_t> noEnd = good;
    // The end record is the last 32 bytes, so this spoils the first letter of its marker.
    noEnd[good.size() - 32] = 'X';
    EXPECT_FALSE(sim::boot::parseBootArgBlock(noEnd.data(), noEnd.size(), &error));
    std::vector<std::uint8_t> badLength = good;
    // Offset 28 is the lowest byte of the begin record's length on a little-endian host. The
    // result is no multiple of 32 and differs from the copy in the end record.
    badLength[28] = 33;
    EXPECT_FALSE(sim::boot::parseBootArgBlock(badLength.data(), badLength.size(), &error));
    std::vector<std::uint8_t> noBegin = good;
    noBegin[0] = 'z';
    EXPECT_FALSE(sim::boot::parseBootArgBlock(noBegin.data(), noBegin.size(), &error));
}

TEST_F(SimBoot, TransfersGoThroughTheIommuIntoCardMemory)
{
    EXPECT_EQ(read64(0x108) & 3, 3u);  // 1024-byte chunks
    std::vector<std::uint8_t> data(1024);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    const std::uint64_t device = hostBuffer(data);
    // The first read still shows the transfer busy and the second shows it done.
    EXPECT_EQ(transfer(0x2000000, device, 1024), (std::vector<std::uint64_t>{1, 2}));
    // The start bit clears itself, so the next transfer can set it again.
    EXPECT_EQ(read64(kStart) & 1, 0u);

    struct Case {
        const char* name;
        std::uint64_t destination;
        std::uint64_t source;
        std::uint64_t size;
    };
    // Each case departs from the good transfer in one value. The second keeps the low 32 bits of a
    // mapped address and sets bit 32, so a card that dropped the upper half would wrongly succeed.
    const Case failures[] = {
        {"unmapped source", 0x2000000, 0x8000, 64},
        {"source above 4 GiB", 0x2000000, device | (1ull << 32), 64},
        {"size zero", 0x2000000, device, 0},
        {"size above the chunk", 0x2000000, device, 2048},
        {"outside card memory", 0x20000000, device, 64},
    };
    for (const Case& c : failures) {
        EXPECT_EQ(transfer(c.destination, c.source, c.size).back(), 3u) << c.name;
    }
    // One injected error fails just the next transfer; the same transfer succeeds when repeated.
    boot().injectDmaErrors(1);
    EXPECT_EQ(transfer(0x2000000, device, 64).back(), 3u);
    EXPECT_EQ(transfer(0x2000000, device, 64).back(), 2u);
    const auto state = boot().describe();
    // One good transfer, five failures, then the injected failure and its repeat make 8. Failed
    // ones count as transfers but add no bytes, which leaves 1024 + 64.
    EXPECT_EQ(state["transfers"], 8);
    EXPECT_EQ(state["bytes"], 1024 + 64);
}

TEST_F(SimBoot, HandshakeBootsTheHpsWithTheBootArguments)
{
    const std::vector<std::uint8_t> itb = builtItb();
    ASSERT_FALSE(itb.empty());
    EXPECT_EQ(read64(kRsp) & 0x1F, 0u);
    ASSERT_TRUE(copy(0x2000000, hostBuffer(itb), itb.size()));
    write64(kImgXfr, 1);
    // 0x13 is the answer to an accepted image; a refused one gives 0x02.
    EXPECT_EQ(read64(kRsp) & 0x1F, 0x13u);
    // The image request is taken back before the boot arguments are copied to their own place in
    // card memory.
    write64(kImgXfr, 0);
    const std::vector<std::uint8_t> args = block(kBootText);
    ASSERT_TRUE(copy(0xB5FF000, hostBuffer(args), args.size()));
    write64(kImgXfr, 7);
    // Looks at two bits that are also set in the final 0x15, so the check holds whether or not the
    // HPS is already up.
    EXPECT_EQ(read64(kRsp) & 0x11, 0x11u);
    ASSERT_TRUE(waitResponse(0x1F, 0x15));
    EXPECT_EQ(boot().phase(), HpsBoot::Phase::Running);
    // Links and PTP state stay the card's.
    EXPECT_EQ(read64(kRsp) & 0xFC0, 0x4C0u);

    auto server = boot().hpsServer();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->address(), "127.0.0.1");
    EXPECT_NE(server->port(), 0);
    const auto state = server->snapshot();
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_NE(state.findInterface("maceth0"), nullptr);
    EXPECT_EQ(state.findInterface("maceth0")->ipAddr, "192.168.10.2");
    EXPECT_EQ(state.findInterface("maceth1")->vlanId, 200);
    EXPECT_EQ(state.ptp.domainNumber, 127);
    // Settings that came with the boot arguments do not show up as reconfiguration commands.
    EXPECT_TRUE(state.reconfigCommands.empty());
    EXPECT_EQ(state.chipId, "0xc0ffee00000001");

    // The counter runs once the HPS is up.
    const std::uint64_t before = read64(kRsp) >> 16;
    EXPECT_TRUE(test::eventually([&] { return (read64(kRsp) >> 16) > before; }));
}

TEST_F(SimBoot, RefusedImageAndBootArguments)
{
    std::vector<std::uint8_t> itb = builtItb();
    ASSERT_FALSE(itb.empty());
    itb[itb.size() / 2] ^= 1;
    // The copy itself succeeds with a damaged image; the refusal comes after the 1 is written to
    // kImgXfr.
    ASSERT_TRUE(copy(0x2000000, hostBuffer(itb), itb.size()));
    write64(kImgXfr, 1);
    EXPECT_EQ(read64(kRsp) & 0x1F, 0x02u);
    EXPECT_EQ(boot().phase(), HpsBoot::Phase::ImageRejected);

    // A good image after a bad one is accepted; then a bad block is refused.
    const std::vector<std::uint8_t> good = builtItb();
    ASSERT_TRUE(copy(0x2000000, hostBuffer(good), good.size()));
    // The register still holds 1 from the refused image, so it goes to 0 first and the next write
    // is a change again.
    write64(kImgXfr, 0);
    write64(kImgXfr, 1);
    EXPECT_EQ(read64(kRsp) & 0x1F, 0x13u);
    write64(kImgXfr, 0);
    // The block itself is well formed; it is the address inside it that gets refused.
    const std::vector<std::uint8_t> args = block("macethP=not-an-address ");
    ASSERT_TRUE(copy(0xB5FF000, hostBuffer(args), args.size()));
    write64(kImgXfr, 7);
    // The accepted image's 0x13 with bit 3 added, and no HPS server is started.
    EXPECT_EQ(read64(kRsp) & 0x1F, 0x1Bu);
    EXPECT_FALSE(boot().hpsServer());
}

TEST_F(SimBoot, ControlModesAndTheTestOverride)
{
    // Makes the card refuse an intact image with the same 0x02 as a damaged one.
    boot().setMode(HpsBoot::Mode::RejectImage);
    const std::vector<std::uint8_t> itb = builtItb();
    ASSERT_TRUE(copy(0x2000000, hostBuffer(itb), itb.size()));
    write64(kImgXfr, 1);
    EXPECT_EQ(read64(kRsp) & 0x1F, 0x02u);

    std::string error;
    // Starts the HPS without the handshake, even though the image has just been refused.
    ASSERT_TRUE(boot().runNow("127.0.0.1", &error)) << error;
    // Bit 4 is left out of the mask; the remaining 5 matches the low bits of the 0x15 that a full
    // handshake ends with.
    EXPECT_EQ(read64(kRsp) & 0xF, 5u);
    ASSERT_TRUE(boot().hpsServer());

    engine().setResponse(0x00070000 | 0x4D5);
    // The whole register is compared, so the set value replaces the handshake bits and the counter
    // alike.
    EXPECT_EQ(read64(kRsp), 0x000704D5u);
    boot().powerCycle();
    // The power cycle also ends the override. The mask covers the handshake bits and the counter's
    // bits 16-31, and leaves out the link and PTP bits, which belong to the card.
    EXPECT_EQ(read64(kRsp) & 0xFFFF001F, 0u);
    EXPECT_FALSE(boot().hpsServer());
}

}  // namespace
