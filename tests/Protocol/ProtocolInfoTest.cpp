/*
 * These tests pin the version table: the accepted range is 1 to 19, and a message needs a version
 * that depends on its kind and on which optional members are set.
 */
#include <gtest/gtest.h>

#include "Protocol/ProtocolInfo.hpp"

#include <limits>

namespace Tovra::Bridge::Protocol {
namespace {

TEST(ProtocolInfo, SupportedRange) {
    EXPECT_FALSE(ProtocolInfo::IsSupported(0));
    EXPECT_TRUE(ProtocolInfo::IsSupported(1));
    EXPECT_TRUE(ProtocolInfo::IsSupported(19));
    EXPECT_FALSE(ProtocolInfo::IsSupported(20));
    EXPECT_FALSE(ProtocolInfo::IsSupported(std::numeric_limits<std::int64_t>::min()));
}

// The kind must be known under its exact spelling and the version must lie in range; either one
// failing gives false, as "hello" at 5 and "HELLO" at 20 show.
TEST(ProtocolInfo, Supports) {
    EXPECT_TRUE(ProtocolInfo::Supports("HELLO", 1));
    EXPECT_FALSE(ProtocolInfo::Supports("HELLO", 20));
    EXPECT_FALSE(ProtocolInfo::Supports("HELLO", 0));
    EXPECT_FALSE(ProtocolInfo::Supports("NATIVE_SETUP", 5));
    EXPECT_FALSE(ProtocolInfo::Supports("hello", 5));
}

TEST(ProtocolInfo, NeededVersionCountsPresentMembersOnly) {
    EXPECT_EQ(ProtocolInfo::NeededVersion(IMessage{Ready{}}), 1);
    // Setting bridgeVersion lifts READY from 1 to 14, the same number MemberMinimums gives below.
    EXPECT_EQ(ProtocolInfo::NeededVersion(IMessage{Ready{"1.0.0"}}), 14);
    EXPECT_EQ(ProtocolInfo::NeededVersion(Pong{"/tmp"}), 13);
    EXPECT_EQ(ProtocolInfo::NeededVersion(Pong{}), 1);
    EXPECT_EQ(ProtocolInfo::MemberMinimums().at("READY").at("bridgeVersion"), 14);
    EXPECT_EQ(ProtocolInfo::KindMinimums().at("PAGE_UPSERT"), 1);
}

} // namespace
} // namespace Tovra::Bridge::Protocol
