/*
 * Checks the table that records which agent owns a page of a browser, and how that ownership runs
 * out when the owner idles. Claim and Opened create entries, Verdict decides on a command and may
 * change the entry, and Peek and View only ask. Time comes from a manual clock, so the edges of
 * the 600 s limit are hit exactly. The order of calls matters after expiry, because a Verdict for
 * another agent frees the page for good while a Peek does not.
 */
#include "Mcp/PageOwners.hpp"

#include "Platform/ManualClock.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::Mcp {
namespace {

using namespace std::chrono_literals;
using Commands::AgentIdentity;
using Ownership = PageOwners::Ownership;

constexpr const char* OwnedBrowser = "chrome-abcdefgh";
constexpr const char* OwnedPage = "page_aaaaaaaaaaaaaaaa";

// Each test gets its own table and a clock that moves only by Advance, so no entry or elapsed time
// carries over.
class PageOwnersTest : public ::testing::Test {
protected:
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    PageOwners owners{clock, 600s};
    AgentIdentity alice = AgentIdentity::Named("alice");
    AgentIdentity bob = AgentIdentity::Named("bob");
};

TEST_F(PageOwnersTest, RefusesABrokenSetUp) {
    // A missing clock and a bad idle time throw different types; the idle time has to be above
    // zero.
    EXPECT_THROW(PageOwners(nullptr, 600s), std::invalid_argument);
    EXPECT_THROW(PageOwners(clock, 0s), std::out_of_range);
    EXPECT_THROW(PageOwners(clock, -1s), std::out_of_range);
}

TEST_F(PageOwnersTest, AnotherAgentIsRefusedUntilTheOwnerIdlesThenThePageIsFreeForGood) {
    owners.Claim(OwnedBrowser, OwnedPage, alice);
    EXPECT_FALSE(owners.Verdict(OwnedBrowser, OwnedPage, bob));
    EXPECT_FALSE(owners.Peek(OwnedBrowser, OwnedPage, bob));
    EXPECT_EQ(owners.View(OwnedBrowser, OwnedPage, bob), Ownership::Other);
    EXPECT_EQ(owners.View(OwnedBrowser, OwnedPage, alice), Ownership::Caller);

    // The limit itself counts as expired: at 599 s the page would still be Alice's.
    clock->Advance(600s);
    EXPECT_EQ(owners.View(OwnedBrowser, OwnedPage, alice), Ownership::None);
    // This call, not the passing of time, ends Alice's right to return, so it has to come before
    // her own Verdict.
    EXPECT_TRUE(owners.Verdict(OwnedBrowser, OwnedPage, bob));
    // Bob did not become the owner, and Alice can no longer take it back.
    EXPECT_TRUE(owners.Verdict(OwnedBrowser, OwnedPage, alice));
    EXPECT_EQ(owners.View(OwnedBrowser, OwnedPage, alice), Ownership::None);
    EXPECT_TRUE(owners.Verdict(OwnedBrowser, OwnedPage, bob));
    EXPECT_EQ(owners.Count(), 1u) << "a freed entry stays until the page goes";
}

TEST_F(PageOwnersTest, EveryAcceptedCommandOfTheOwnerRestartsTheIdleTime) {
    owners.Claim(OwnedBrowser, OwnedPage, alice);
    clock->Advance(599s);
    EXPECT_TRUE(owners.Verdict(OwnedBrowser, OwnedPage, alice));
    // 1198 s after the claim but only 599 s after her last accepted command, so Bob is still
    // refused.
    clock->Advance(599s);
    EXPECT_FALSE(owners.Verdict(OwnedBrowser, OwnedPage, bob));
    // Peek and View never refresh.
    EXPECT_TRUE(owners.Peek(OwnedBrowser, OwnedPage, alice));
    EXPECT_EQ(owners.View(OwnedBrowser, OwnedPage, alice), Ownership::Caller);
    // 600 s after Alice's Verdict. Had Peek or View restarted the idle time, just 1 s would have
    // passed and Bob would see Other.
    clock->Advance(1s);
    EXPECT_EQ(owners.View(OwnedBrowser, OwnedPage, bob), Ownership::None);
}

TEST_F(PageOwnersTest, TheLastOwnerTakesAnExpiredPageBackWithAFreshIdleTime) {
    owners.Claim(OwnedBrowser, OwnedPage, alice);
    clock->Advance(700s);
    // Peek clears the live owner but keeps the last owner.
    EXPECT_TRUE(owners.Peek(OwnedBrowser, OwnedPage, bob));
    // Nobody else has had a Verdict since the expiry, so Alice becomes the owner again and not
    // just a permitted caller.
    EXPECT_TRUE(owners.Verdict(OwnedBrowser, OwnedPage, alice));
    EXPECT_EQ(owners.View(OwnedBrowser, OwnedPage, bob), Ownership::Other);
    // Counted from the take-back at 700 s; counted from the claim, 1299 s would be far over the
    // limit.
    clock->Advance(599s);
    EXPECT_FALSE(owners.Verdict(OwnedBrowser, OwnedPage, bob));
}

TEST_F(PageOwnersTest, UnownedPagesAreEveryonesAndClaimNothing) {
    EXPECT_TRUE(owners.Verdict(OwnedBrowser, OwnedPage, alice));
    EXPECT_TRUE(owners.Verdict(OwnedBrowser, OwnedPage, bob));
    EXPECT_EQ(owners.View(OwnedBrowser, OwnedPage, alice), Ownership::None);
    // Asking for a verdict on an unknown page leaves no entry behind.
    EXPECT_EQ(owners.Count(), 0u);
}

TEST_F(PageOwnersTest, DefaultIdentitiesAreOneAgent) {
    owners.Claim(OwnedBrowser, OwnedPage, AgentIdentity::Default());
    // An identity built without a name equals Default(), so callers without a name share their
    // pages with one another.
    EXPECT_TRUE(owners.Verdict(OwnedBrowser, OwnedPage, AgentIdentity{}));
    EXPECT_FALSE(owners.Verdict(OwnedBrowser, OwnedPage, alice));
}

TEST_F(PageOwnersTest, OpenedPagesInheritOnlyALiveOwner) {
    owners.Claim(OwnedBrowser, OwnedPage, alice);
    // The new page comes second and the page that opened it third; the owner is copied from the
    // third to the second.
    owners.Opened(OwnedBrowser, "page_bbbbbbbbbbbbbbbb", OwnedPage);
    EXPECT_EQ(owners.View(OwnedBrowser, "page_bbbbbbbbbbbbbbbb", bob), Ownership::Other);
    // An already known page keeps its entry.
    owners.Claim(OwnedBrowser, "page_cccccccccccccccc", bob);
    owners.Opened(OwnedBrowser, "page_cccccccccccccccc", OwnedPage);
    EXPECT_EQ(owners.View(OwnedBrowser, "page_cccccccccccccccc", bob), Ownership::Caller);
    // From an unowned page or an expired one: no entry.
    owners.Opened(OwnedBrowser, "page_dddddddddddddddd", "page_zzzzzzzzzzzzzzzz");
    // Expires the three claims at once, so the next page is opened from one without a live owner.
    clock->Advance(600s);
    owners.Opened(OwnedBrowser, "page_eeeeeeeeeeeeeeee", OwnedPage);
    // The first page, the inherited one and Bob's. Expired entries still count, and the last two
    // openings added nothing.
    EXPECT_EQ(owners.Count(), 3u);
}

TEST_F(PageOwnersTest, RetainAndForgetDropOnlyTheirBrowsersPages) {
    owners.Claim(OwnedBrowser, OwnedPage, alice);
    owners.Claim(OwnedBrowser, "page_bbbbbbbbbbbbbbbb", alice);
    owners.Claim("chrome-bcdefghi", OwnedPage, alice);
    // "chrome" is the start of the other two browser ids, and the page id is the same in all
    // three. Matching by prefix or by page alone would drop too much.
    owners.Claim("chrome", OwnedPage, alice);
    // The list names the pages to keep. Of this browser's two entries one goes, which leaves three
    // in the table until Forget takes another.
    owners.Retain(OwnedBrowser, {OwnedPage});
    EXPECT_EQ(owners.View(OwnedBrowser, "page_bbbbbbbbbbbbbbbb", bob), Ownership::None);
    EXPECT_EQ(owners.View(OwnedBrowser, OwnedPage, bob), Ownership::Other);
    EXPECT_EQ(owners.View("chrome-bcdefghi", OwnedPage, bob), Ownership::Other);
    EXPECT_EQ(owners.View("chrome", OwnedPage, bob), Ownership::Other);
    owners.Forget(OwnedBrowser, OwnedPage);
    EXPECT_EQ(owners.View(OwnedBrowser, OwnedPage, bob), Ownership::None);
    EXPECT_EQ(owners.Count(), 2u);
}

} // namespace
} // namespace Tovra::Bridge::Mcp
