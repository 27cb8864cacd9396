#include "Mcp/PageOwners.hpp"

#include "Platform/ManualClock.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::Mcp {
namespace {

using namespace std::chrono_literals;
using Commands::AgentIdentity;
using Ownership = PageOwners::Ownership;

constexpr const char* Browser = "chrome-abcdefgh";
constexpr const char* Page = "page_aaaaaaaaaaaaaaaa";

class PageOwnersTest : public ::testing::Test {
protected:
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    PageOwners owners{clock, 600s};
    AgentIdentity alice = AgentIdentity::Named("alice");
    AgentIdentity bob = AgentIdentity::Named("bob");
};

TEST_F(PageOwnersTest, RefusesABrokenSetUp) {
    EXPECT_THROW(PageOwners(nullptr, 600s), std::invalid_argument);
    EXPECT_THROW(PageOwners(clock, 0s), std::out_of_range);
    EXPECT_THROW(PageOwners(clock, -1s), std::out_of_range);
}

TEST_F(PageOwnersTest, AnotherAgentIsRefusedUntilTheOwnerIdlesThenThePageIsFreeForGood) {
    owners.Claim(Browser, Page, alice);
    EXPECT_FALSE(owners.Verdict(Browser, Page, bob));
    EXPECT_FALSE(owners.Peek(Browser, Page, bob));
    EXPECT_EQ(owners.View(Browser, Page, bob), Ownership::Other);
    EXPECT_EQ(owners.View(Browser, Page, alice), Ownership::Caller);

    clock->Advance(600s);
    EXPECT_EQ(owners.View(Browser, Page, alice), Ownership::None);
    EXPECT_TRUE(owners.Verdict(Browser, Page, bob));
    // Bob did not become the owner, and Alice can no longer take it back.
    EXPECT_TRUE(owners.Verdict(Browser, Page, alice));
    EXPECT_EQ(owners.View(Browser, Page, alice), Ownership::None);
    EXPECT_TRUE(owners.Verdict(Browser, Page, bob));
    EXPECT_EQ(owners.Count(), 1u) << "a freed entry stays until the page goes";
}

TEST_F(PageOwnersTest, EveryAcceptedCommandOfTheOwnerRestartsTheIdleTime) {
    owners.Claim(Browser, Page, alice);
    clock->Advance(599s);
    EXPECT_TRUE(owners.Verdict(Browser, Page, alice));
    clock->Advance(599s);
    EXPECT_FALSE(owners.Verdict(Browser, Page, bob));
    // Peek and View never refresh.
    EXPECT_TRUE(owners.Peek(Browser, Page, alice));
    EXPECT_EQ(owners.View(Browser, Page, alice), Ownership::Caller);
    clock->Advance(1s);
    EXPECT_EQ(owners.View(Browser, Page, bob), Ownership::None);
}

TEST_F(PageOwnersTest, TheLastOwnerTakesAnExpiredPageBackWithAFreshIdleTime) {
    owners.Claim(Browser, Page, alice);
    clock->Advance(700s);
    // Peek clears the live owner but keeps the last owner.
    EXPECT_TRUE(owners.Peek(Browser, Page, bob));
    EXPECT_TRUE(owners.Verdict(Browser, Page, alice));
    EXPECT_EQ(owners.View(Browser, Page, bob), Ownership::Other);
    clock->Advance(599s);
    EXPECT_FALSE(owners.Verdict(Browser, Page, bob));
}

TEST_F(PageOwnersTest, UnownedPagesAreEveryonesAndClaimNothing) {
    EXPECT_TRUE(owners.Verdict(Browser, Page, alice));
    EXPECT_TRUE(owners.Verdict(Browser, Page, bob));
    EXPECT_EQ(owners.View(Browser, Page, alice), Ownership::None);
    EXPECT_EQ(owners.Count(), 0u);
}

TEST_F(PageOwnersTest, DefaultIdentitiesAreOneAgent) {
    owners.Claim(Browser, Page, AgentIdentity::Default());
    EXPECT_TRUE(owners.Verdict(Browser, Page, AgentIdentity{}));
    EXPECT_FALSE(owners.Verdict(Browser, Page, alice));
}

TEST_F(PageOwnersTest, OpenedPagesInheritOnlyALiveOwner) {
    owners.Claim(Browser, Page, alice);
    owners.Opened(Browser, "page_bbbbbbbbbbbbbbbb", Page);
    EXPECT_EQ(owners.View(Browser, "page_bbbbbbbbbbbbbbbb", bob), Ownership::Other);
    // An already known page keeps its entry.
    owners.Claim(Browser, "page_cccccccccccccccc", bob);
    owners.Opened(Browser, "page_cccccccccccccccc", Page);
    EXPECT_EQ(owners.View(Browser, "page_cccccccccccccccc", bob), Ownership::Caller);
    // From an unowned page or an expired one: no entry.
    owners.Opened(Browser, "page_dddddddddddddddd", "page_zzzzzzzzzzzzzzzz");
    clock->Advance(600s);
    owners.Opened(Browser, "page_eeeeeeeeeeeeeeee", Page);
    EXPECT_EQ(owners.Count(), 3u);
}

TEST_F(PageOwnersTest, RetainAndForgetDropOnlyTheirBrowsersPages) {
    owners.Claim(Browser, Page, alice);
    owners.Claim(Browser, "page_bbbbbbbbbbbbbbbb", alice);
    owners.Claim("chrome-bcdefghi", Page, alice);
    owners.Claim("chrome", Page, alice);
    owners.Retain(Browser, {Page});
    EXPECT_EQ(owners.View(Browser, "page_bbbbbbbbbbbbbbbb", bob), Ownership::None);
    EXPECT_EQ(owners.View(Browser, Page, bob), Ownership::Other);
    EXPECT_EQ(owners.View("chrome-bcdefghi", Page, bob), Ownership::Other);
    EXPECT_EQ(owners.View("chrome", Page, bob), Ownership::Other);
    owners.Forget(Browser, Page);
    EXPECT_EQ(owners.View(Browser, Page, bob), Ownership::None);
    EXPECT_EQ(owners.Count(), 2u);
}

} // namespace
} // namespace Tovra::Bridge::Mcp
