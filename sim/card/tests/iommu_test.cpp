#include "sim/card/iommu.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "sim/card/host_memory.h"

namespace {

using sim::HostMemory;
using sim::Iommu;

HostMemory makeMemory(std::size_t size)
{
    std::string error;
    HostMemory memory = HostMemory::create(size, "iommu-test", &error);
    EXPECT_TRUE(memory.valid()) << error;
    return memory;
}

TEST(IommuTest, CardAndHostSeeTheSameBytes)
{
    Iommu iommu(Iommu::window32("test"));
    HostMemory memory = makeMemory(3 * 4096);
    auto address = iommu.map(memory.fd(), 0, memory.size());
    ASSERT_TRUE(address.has_value());
    EXPECT_GE(*address, Iommu::kWindow32Base);
    EXPECT_LT(*address + memory.size(), Iommu::kWindow32End);

    // Host writes, card reads.
    std::memcpy(memory.data() + 5000, "hello", 5);
    char seen[5] = {};
    ASSERT_TRUE(iommu.read(*address + 5000, seen, 5, "test"));
    EXPECT_EQ(std::string(seen, 5), "hello");

    // Card writes, host reads.
    ASSERT_TRUE(iommu.write64(*address + 8, 0x1122334455667788ULL, "test"));
    std::uint64_t value = 0;
    std::memcpy(&value, memory.data() + 8, 8);
    EXPECT_EQ(value, 0x1122334455667788ULL);
    EXPECT_EQ(iommu.faultCount(), 0u);
}

TEST(IommuTest, WiringABufferBringsInAllItsPagesOnceAndKeepsItsBytes)
{
    // A card about to write a frame into a buffer first has its pages in
    // memory, as a host's wired DMA memory is, not faulted in one by one
    // in the middle of the copy.
    Iommu iommu(Iommu::window32("test"));
    constexpr std::size_t kSize = 64 * 4096;
    HostMemory memory = makeMemory(kSize);
    std::memcpy(memory.data() + 3 * 4096, "kept", 4);
    auto address = iommu.map(memory.fd(), 0, kSize);
    ASSERT_TRUE(address.has_value());
    auto allocated = [&] {
        struct stat st {};
        EXPECT_EQ(::fstat(memory.fd(), &st), 0);
        return static_cast<std::size_t>(st.st_blocks) * 512;
    };
    ASSERT_LT(allocated(), kSize) << "the host touched only a page of it";

    EXPECT_FALSE(iommu.wire(*address + 2 * kSize)) << "nothing mapped there";
    EXPECT_TRUE(iommu.wire(*address + 5 * 4096)) << "any address inside the buffer";
    EXPECT_GE(allocated(), kSize);
    EXPECT_EQ(std::memcmp(memory.data() + 3 * 4096, "kept", 4), 0);
    EXPECT_TRUE(iommu.wire(*address)) << "again: nothing more to do";
    EXPECT_EQ(iommu.faultCount(), 0u);
}

TEST(IommuTest, WiringAnElementBringsInThatElementOnly)
{
    // A buffer's elements are ranges of one memory file that share one
    // mapping of the whole file here: a card about to write one element
    // brings in that element, not the buffer (a sparse buffer of gigabytes
    // would otherwise come into memory whole with one push).
    Iommu iommu(Iommu::window32("test"));
    constexpr std::size_t kElement = 4 << 20;
    constexpr std::size_t kElements = 16;
    HostMemory memory = makeMemory(kElement * kElements);
    std::vector<std::uint64_t> addresses;
    for (std::size_t i = 0; i < kElements; ++i) {
        auto address = iommu.map(memory.fd(), i * kElement, kElement);
        ASSERT_TRUE(address.has_value()) << i;
        addresses.push_back(*address);
    }
    auto allocated = [&] {
        struct stat st {};
        EXPECT_EQ(::fstat(memory.fd(), &st), 0);
        return static_cast<std::size_t>(st.st_blocks) * 512;
    };
    // Pages of element `i` in memory.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto resident = [&](std::size_t i) {
        std::vector<unsigned char> pages(kElement / page);
        EXPECT_EQ(::mincore(memory.data() + i * kElement, kElement, pages.data()), 0);
        return static_cast<std::size_t>(
            std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; }));
    };
    ASSERT_LT(allocated(), kElement);

    ASSERT_TRUE(iommu.wire(addresses[5] + 3 * page)) << "any address inside the element";
    EXPECT_EQ(resident(5), kElement / page);
    for (std::size_t i = 0; i < kElements; ++i) {
        if (i != 5) {
            EXPECT_EQ(resident(i), 0u) << "element " << i;
        }
    }
    EXPECT_GE(allocated(), kElement);
    EXPECT_LT(allocated(), 2 * kElement)
        << "brought in " << allocated() << " bytes of the buffer's " << kElement * kElements;
    EXPECT_EQ(iommu.faultCount(), 0u);
}

TEST(IommuTest, MapsARangeThatStartsInsideAPage)
{
    Iommu iommu(Iommu::window32("test"));
    HostMemory memory = makeMemory(4 * 4096);
    auto address = iommu.map(memory.fd(), 4096 + 100, 200);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(*address % 4096, 100u);
    memory.data()[4096 + 100] = 0x5A;
    std::uint8_t byte = 0;
    ASSERT_TRUE(iommu.read(*address, &byte, 1, "test"));
    EXPECT_EQ(byte, 0x5A);
    // The rest of the page is not part of the mapping.
    EXPECT_FALSE(iommu.read(*address + 200, &byte, 1, "test"));
    EXPECT_FALSE(iommu.read(*address - 1, &byte, 1, "test"));
    EXPECT_EQ(iommu.faultCount(), 2u);
}

// Accesses the card must never perform, with the reason the report gives.
TEST(IommuTest, RefusedAccessesAreCountedLoggedAndNotPerformed)
{
    platform::log::Capture capture;
    Iommu iommu(Iommu::window32("card 9"));
    HostMemory memory = makeMemory(4096);
    HostMemory other = makeMemory(4096);
    auto address = iommu.map(memory.fd(), 0, 4096);
    auto freed = iommu.map(other.fd(), 0, 4096);
    ASSERT_TRUE(address && freed);
    ASSERT_TRUE(iommu.unmap(*freed));
    std::memset(other.data(), 0x77, 4096);

    struct Case {
        const char* name;
        std::uint64_t address;
        std::size_t length;
        const char* reason;
    };
    const Case cases[] = {
        {"never mapped", 0x20000, 4, "unmapped"},
        {"freed buffer", *freed + 16, 8, "freed"},
        {"runs past the end", *address + 4090, 16, "out of range"},
        {"zero address", 0, 8, "unmapped"},
    };
    std::uint64_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t buffer[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_FALSE(iommu.write(c.address, buffer, c.length, "dma test"));
        EXPECT_FALSE(iommu.read(c.address, buffer, c.length, "dma test"));
        EXPECT_EQ(buffer[0], 0xEE) << "a refused read must not fill the buffer";
        expected += 2;
        EXPECT_EQ(iommu.faultCount(), expected);
        auto faults = iommu.recentFaults();
        ASSERT_FALSE(faults.empty());
        EXPECT_EQ(faults.back().reason, c.reason);
        EXPECT_EQ(faults.back().deviceAddress, c.address);
        EXPECT_EQ(faults.back().who, "dma test");
    }
    // The freed buffer's pages were not touched by the refused write.
    EXPECT_EQ(other.data()[16], 0x77);
    // The end of the live buffer was not written either.
    EXPECT_EQ(memory.data()[4095], 0);
    EXPECT_TRUE(capture.contains("IOMMU fault"));
    EXPECT_TRUE(capture.contains("card 9"));
}

TEST(IommuTest, ABatchOfWritesPutsEachPieceWhereItGoesAndNothingElse)
{
    // A receive pipe writes packets of any length at any offset into the
    // buffers of several mappings in one batch; each lands whole, the bytes
    // around it keep theirs, and a piece that leaves its mapping is refused.
    Iommu iommu(Iommu::window32("test"));
    HostMemory a = makeMemory(3 * 4096);
    HostMemory b = makeMemory(2 * 4096);
    // Mapped from byte 100 of the file: device addresses and pages do not
    // start together.
    auto atA = iommu.map(a.fd(), 100, a.size() - 100);
    auto atB = iommu.map(b.fd(), 0, b.size());
    ASSERT_TRUE(atA && atB);
    std::memset(a.data(), 0x11, a.size());
    std::memset(b.data(), 0x22, b.size());
    std::vector<std::uint8_t> expectA(a.data(), a.data() + a.size());
    std::vector<std::uint8_t> expectB(b.data(), b.data() + b.size());

    struct Piece {
        bool toA;
        std::size_t offset;  // from the mapping's first byte
        std::size_t length;
    };
    // Short pieces, pieces of every alignment that span many lines, pieces
    // that end at a mapping's last byte, and back and forth between the two.
    const Piece pieces[] = {
        {true, 0, 1},      {true, 1, 63},       {false, 7, 1200}, {true, 1220, 1200}, {true, 2400, 1201},
        {false, 1207, 64}, {true, 4093, 65},    {false, 8192 - 129, 129}, {true, 12188 - 1200, 1200},
        {false, 3, 15},    {true, 8000, 4096},
    };
    std::uint8_t fill = 1;
    {
        Iommu::WriteBatch batch(iommu);
        for (const Piece& piece : pieces) {
            std::vector<std::uint8_t> bytes(piece.length);
            for (std::uint8_t& byte : bytes) {
                byte = fill++;
            }
            const std::uint64_t device = (piece.toA ? *atA : *atB) + piece.offset;
            ASSERT_TRUE(batch.write(device, bytes.data(), bytes.size(), "batch test")) << piece.offset;
            std::vector<std::uint8_t>& expect = piece.toA ? expectA : expectB;
            std::copy(bytes.begin(), bytes.end(), expect.begin() + (piece.toA ? 100 : 0) + piece.offset);
        }
        std::uint8_t twelve[12] = {};
        EXPECT_FALSE(batch.write(*atB + 8190, twelve, sizeof twelve, "batch test")) << "past the end";
        EXPECT_FALSE(batch.write(*atA - 64, twelve, sizeof twelve, "batch test")) << "before the start";
        // Writes go on after a refused one.
        EXPECT_TRUE(batch.write(*atA, twelve, sizeof twelve, "batch test"));
        std::fill(expectA.begin() + 100, expectA.begin() + 112, 0);
    }
    EXPECT_EQ(iommu.faultCount(), 2u);
    EXPECT_TRUE(std::equal(expectA.begin(), expectA.end(), a.data()));
    EXPECT_TRUE(std::equal(expectB.begin(), expectB.end(), b.data()));
}

TEST(IommuTest, ABatchLetGoDoesNotWriteIntoAMappingRemovedMeanwhile)
{
    Iommu iommu(Iommu::window32("test"));
    HostMemory memory = makeMemory(4096);
    auto address = iommu.map(memory.fd(), 0, 4096);
    ASSERT_TRUE(address);
    Iommu::WriteBatch batch(iommu);
    const std::uint8_t byte = 0x5A;
    ASSERT_TRUE(batch.write(*address + 10, &byte, 1, "batch test"));
    batch.release();
    ASSERT_TRUE(iommu.unmap(*address));
    EXPECT_FALSE(batch.write(*address + 20, &byte, 1, "batch test"));
    EXPECT_EQ(memory.data()[10], 0x5A);
    EXPECT_EQ(memory.data()[20], 0);
    ASSERT_EQ(iommu.faultCount(), 1u);
    EXPECT_EQ(iommu.recentFaults().back().reason, "freed");
}

TEST(IommuTest, UnmapNeedsTheMappedAddress)
{
    Iommu iommu(Iommu::window32("test"));
    HostMemory memory = makeMemory(8192);
    auto address = iommu.map(memory.fd(), 0, 8192);
    ASSERT_TRUE(address);
    EXPECT_FALSE(iommu.unmap(*address + 4096));
    EXPECT_TRUE(iommu.unmap(*address));
    EXPECT_FALSE(iommu.unmap(*address));
    EXPECT_EQ(iommu.mappingCount(), 0u);
}

TEST(IommuTest, FreedAddressesAreNotHandedOutAgainSoon)
{
    Iommu iommu(Iommu::window32("test"));
    HostMemory memory = makeMemory(4096);
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 200; ++i) {
        auto address = iommu.map(memory.fd(), 0, 4096);
        ASSERT_TRUE(address);
        EXPECT_TRUE(seen.insert(*address).second) << "address reused after " << i << " maps";
        ASSERT_TRUE(iommu.unmap(*address));
    }
}

TEST(IommuTest, RefusesEmptyAndBadMappings)
{
    Iommu iommu(Iommu::window32("test"));
    HostMemory memory = makeMemory(4096);
    std::string error;
    EXPECT_FALSE(iommu.map(memory.fd(), 0, 0, &error));
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_FALSE(iommu.map(-1, 0, 4096, &error));
    EXPECT_NE(error.find("mmap"), std::string::npos);
}

// This process's mappings of the file behind `fd`: the lines of its maps
// with the file's inode (the fifth field). Other mappings come and go
// besides (a sanitizer's runtime maps regions of its own at any time).
std::size_t mappingsOf(int fd)
{
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    std::ifstream maps("/proc/self/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device;
        std::uint64_t inode = 0;
        if (fields >> range >> permissions >> offset >> device >> inode && inode == st.st_ino &&
            line.find("memfd:") != std::string::npos) {
            ++lines;
        }
    }
    return lines;
}

TEST(IommuTest, RangesOfOneFileShareOneMappingInTheHost)
{
    // A buffer's elements are slices of one file: a host mapping each
    // would exhaust the process's mappings long before its memory.
    Iommu iommu(Iommu::window32("test"));
    constexpr std::size_t kPages = 256;
    HostMemory memory = makeMemory(kPages * 4096);
    const std::size_t before = mappingsOf(memory.fd());
    ASSERT_EQ(before, 1u) << "the test's own mapping of the file";
    std::vector<std::uint64_t> addresses;
    for (std::size_t page = 0; page < kPages; ++page) {
        auto address = iommu.map(memory.fd(), page * 4096, 100);
        ASSERT_TRUE(address) << page;
        addresses.push_back(*address);
    }
    EXPECT_EQ(mappingsOf(memory.fd()), before + 1);
    for (std::size_t page = 0; page < kPages; ++page) {
        ASSERT_TRUE(iommu.write64(addresses[page], page + 1, "test"));
        std::uint64_t value = 0;
        std::memcpy(&value, memory.data() + page * 4096, 8);
        ASSERT_EQ(value, page + 1) << page;
        // Each range is still its own: the card does not reach past it.
        EXPECT_FALSE(iommu.isMapped(addresses[page] + 100, 1)) << page;
    }
    for (std::size_t page = 0; page + 1 < kPages; ++page) {
        ASSERT_TRUE(iommu.unmap(addresses[page]));
    }
    EXPECT_TRUE(iommu.write64(addresses.back(), 7, "test"));
    ASSERT_TRUE(iommu.unmap(addresses.back()));
    EXPECT_EQ(mappingsOf(memory.fd()), before);
}

TEST(IommuTest, RefusesARangePastTheEndOfItsFile)
{
    // Pages past the end of a file cannot be read: an access there would
    // be a SIGBUS in the host rather than a fault the card sees.
    Iommu iommu(Iommu::window32("test"));
    HostMemory memory = makeMemory(4 * 4096);
    Iommu::MapFailure failure = Iommu::MapFailure::None;
    EXPECT_FALSE(iommu.map(memory.fd(), 4 * 4096, 4096, nullptr, &failure));
    EXPECT_EQ(failure, Iommu::MapFailure::BadArgument);
    EXPECT_FALSE(iommu.map(memory.fd(), 3 * 4096, 2 * 4096, nullptr, &failure));
    EXPECT_TRUE(iommu.map(memory.fd(), 3 * 4096, 4096, nullptr, &failure));
}

TEST(IommuTest, FullWindowRefusesThenWrapsAroundToFreedSpace)
{
    // Sparse 1 GiB memory files: the window (3.5 GiB) holds three.
    constexpr std::size_t kGiB = 1ULL << 30;
    Iommu iommu(Iommu::window32("test"));
    HostMemory memory = makeMemory(kGiB);
    std::vector<std::uint64_t> addresses;
    Iommu::MapFailure failure = Iommu::MapFailure::None;
    while (auto address = iommu.map(memory.fd(), 0, kGiB, nullptr, &failure)) {
        addresses.push_back(*address);
        ASSERT_LT(addresses.size(), 4u);
    }
    EXPECT_EQ(addresses.size(), 3u);
    EXPECT_EQ(failure, Iommu::MapFailure::Exhausted);
    // Too large for the window at all.
    EXPECT_FALSE(iommu.map(memory.fd(), 0, 4 * kGiB, nullptr, &failure));
    EXPECT_EQ(failure, Iommu::MapFailure::Exhausted);

    // Freeing the first makes room again, found by wrapping around.
    ASSERT_TRUE(iommu.unmap(addresses[0], kGiB));
    auto again = iommu.map(memory.fd(), 0, kGiB, nullptr, &failure);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, addresses[0]);
    EXPECT_TRUE(iommu.write64(*again + kGiB - 8, 1, "test"));
    EXPECT_FALSE(iommu.isMapped(addresses[0] + kGiB, 1));
}

TEST(IommuTest, HostMemoryOutlivesTheCardMapping)
{
    // Unmapping is what the card loses; the host's own mapping stays valid.
    Iommu iommu(Iommu::window32("test"));
    HostMemory memory = makeMemory(4096);
    auto address = iommu.map(memory.fd(), 0, 4096);
    ASSERT_TRUE(address);
    ASSERT_TRUE(iommu.write64(*address, 42, "test"));
    ASSERT_TRUE(iommu.unmap(*address));
    std::uint64_t value = 0;
    std::memcpy(&value, memory.data(), 8);
    EXPECT_EQ(value, 42u);
    EXPECT_FALSE(iommu.write64(*address, 43, "test"));
    std::memcpy(&value, memory.data(), 8);
    EXPECT_EQ(value, 42u);
}

}  // namespace
