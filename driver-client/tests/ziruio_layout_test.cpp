// The user-client records as bytes on the wire: the layouts are checked at
// compile time by the header; these cases check values and byte order.

#include "driver-client/ziruio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Copies the record as it lies in memory, in the byte order of the machine, so the little-endian
// expectations below hold only on a little-endian one.
template <class T>
std::vector<std::uint8_t> bytesOf(const T& record)
{
    std::vector<std::uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

TEST(Ziruio, SelectorsAndConnectionTypesHaveTheirNumbers)
{
    const std::pair<int, int> selectors[] = {
        {ExternalMethodType_GetDriverInfo, 4},
        {ExternalMethodType_PCIRead32, 5},
        {ExternalMethodType_PCIWrite64, 8},
        {ExternalMethodType_IOBufferMalloc, 10},
        {ExternalMethodType_IOBufferFree, 11},
        {ExternalMethodType_ConfigCopy, 13},
        {ExternalMethodType_GetIOBusAdsress, 14},
        {ExternalMethodType_GetPTPEpochTime, 16},
        {ExternalMethodType_ResetBuffer, 19},
        {ExternalMethodType_RegisterInterruptAsyncCallback, 22},
        {ExternalMethodType_ClientOpen, 24},
        {ExternalMethodType_ClientClose, 25},
        {ExternalMethodType_LoadBootConfig, 26},
        {ExternalMethodType_SetDecriptorAnc, 27},
        {ExternalMethodType_GetDeviceConf, 31},
        {ExternalMethodType_GetUseResourcedata, 34},
        {ExternalMethodType_GetPCIInfo, 35},
    };
    // The selector travels to the driver as a bare number, so an enumerator that shifts would call
    // a different method. The highest one listed is 35, which fits a count of 36.
    for (const auto& [value, expected] : selectors) {
        EXPECT_EQ(value, expected);
    }
    EXPECT_EQ(ZIRUIO_SELECTOR_COUNT, 36u);
    EXPECT_EQ(pf0_st2110_id, 0x16);
    EXPECT_EQ(pf1_cpeng_id, 0x17);
}

TEST(Ziruio, StatusCodesAreThePlatformValues)
{
    const std::pair<IOReturn, std::uint32_t> codes[] = {
        {kIOReturnSuccess, 0},
        {kIOReturnError, 0xE00002BC},
        {kIOReturnNoMemory, 0xE00002BD},
        {kIOReturnNoResources, 0xE00002BE},
        {kIOReturnNoDevice, 0xE00002C0},
        {kIOReturnBadArgument, 0xE00002C2},
        {kIOReturnUnsupported, 0xE00002C7},
        {kIOReturnInternalError, 0xE00002C9},
        {kIOReturnBusy, 0xE00002D5},
        {kIOReturnTimeout, 0xE00002D6},
        {kIOReturnNotReady, 0xE00002D8},
        {kIOReturnNotPermitted, 0xE00002E2},
        {kIOReturnAborted, 0xE00002EB},
        {kIOReturnNotFound, 0xE00002F0},
        {ZIRUIO_REFUSED, 0xFFFFFFFF},
    };
    // The cast compares bit patterns, so a code that is negative as a signed number still matches
    // its hexadecimal form: -1 becomes 0xFFFFFFFF.
    for (const auto& [code, expected] : codes) {
        EXPECT_EQ(static_cast<std::uint32_t>(code), expected);
    }
}

TEST(Ziruio, RecordsAreLittleEndianAndPacked)
{
    ziruio_device_conf conf{};
    conf.card_index = 7;
    conf.maceth0 = 0xC0A80001;  // 192.168.0.1, first octet most significant
    conf.hps_port = 0x1F90;
    conf.ptp_selected = 1;
    // Twenty bytes: the card index with three zero bytes after it, three 32-bit addresses from
    // byte 4, the port at 16 and the PTP flag at 18. 0xC0A80001 is stored as 01 00 A8 C0.
    const std::vector<std::uint8_t> expected{7, 0, 0, 0, 0x01, 0x00, 0xA8, 0xC0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0x90, 0x1F, 1, 0};
    EXPECT_EQ(bytesOf(conf), expected);

    ziruio_pci_access access{};
    access.bar = 1;
    access.offset = 0x10040;
    access.value32 = 0x11;
    access.value64 = 0x0102030405060708ull;
    const auto bytes = bytesOf(access);
    ASSERT_EQ(bytes.size(), 32u);
    // The offset starts at byte 8, so 0x10040 reads 40 00 01. The 32-bit value starts at 16 and
    // the 64-bit one fills 24 to 31, lowest byte first.
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[8], 0x40);
    EXPECT_EQ(bytes[9], 0x00);
    EXPECT_EQ(bytes[10], 0x01);
    EXPECT_EQ(bytes[16], 0x11);
    EXPECT_EQ(bytes[24], 0x08);
    EXPECT_EQ(bytes[31], 0x01);

    ziruio_boot_conf_t boot{};
    boot.bus = 3;
    boot.function = 1;
    // The record was zeroed and the copy stops one byte short of the array, so a terminator
    // remains. The six letters fill bytes 56 to 61 and the zero is at 62.
    std::strncpy(boot.slot_name, "Slot-1", sizeof(boot.slot_name) - 1);
    const auto bootBytes = bytesOf(boot);
    EXPECT_EQ(bootBytes[40], 3);
    EXPECT_EQ(bootBytes[42], 1);
    EXPECT_EQ(bootBytes[56], 'S');
    EXPECT_EQ(bootBytes[62], 0);

    ziruio_anc_desc_t desc{};
    desc.count = 254;
    desc.desc[254].word1 = 0xAB;
    const auto descBytes = bytesOf(desc);
    EXPECT_EQ(descBytes[4], 254);
    // Descriptors start at byte 8 and take 16 bytes each, with word1 in the second half: 8 + 254 *
    // 16 + 8 = 4080.
    EXPECT_EQ(descBytes[8 + 254 * 16 + 8], 0xAB);
}

}  // namespace
