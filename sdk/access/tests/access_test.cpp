// The macOS register access: forwarding to the driver client, and the
// refusal of every call when enumeration did not find the function.

#include "sdk/access/DeviceAccessMacOS.h"

#include <gtest/gtest.h>

namespace zir::access {
namespace {

TEST(SdkDeviceAccess, WithoutAClientEveryCallFails)
{
    DeviceAccessMacOS access(nullptr, 1);
    EXPECT_EQ(access.getFunctionNumber(), 1u);
    EXPECT_FALSE(access.isOpen());
    EXPECT_EQ(access.open(), -1);
    EXPECT_EQ(access.close(), -1);
    std::uint32_t v32 = 5;
    std::uint64_t v64 = 5;
    EXPECT_EQ(access.readRegister32(0, 0, v32), -1);
    EXPECT_EQ(access.readRegister64(0, 0, v64), -1);
    EXPECT_EQ(access.writeRegister32(0, 0, 1), -1);
    EXPECT_EQ(access.writeRegister64(0, 0, 1), -1);
    EXPECT_EQ(access.getPtpTai(v64), -1);
    std::uint8_t a = 9, b = 9, c = 9;
    EXPECT_EQ(access.getTxUseResourceData(a, b, c), -1);
    EXPECT_EQ(access.getRxUseResourceData(a, b, c), -1);
    EXPECT_EQ(a, 9);  // nothing stored on failure
    std::uint64_t x = 0, y = 0, z = 0;
    EXPECT_NE(access.getEpochAnd2point(x, y, z), 0);
    EXPECT_EQ(access.getLinkStatus(a, b), -1);
    EXPECT_EQ(access.selected_ptp_card(), 0);
    std::uint32_t ip = 1, port = 1;
    EXPECT_EQ(access.getTunIP(ip, port), 0);
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(port, 0u);
    EXPECT_EQ(v32, 5u);
    EXPECT_EQ(v64, 5u);
}

}  // namespace
}  // namespace zir::access
