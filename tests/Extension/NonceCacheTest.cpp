/*
 * Drives a nonce cache with hand-made time stamps, so that expiry is tested without waiting. The
 * tests give a cache a lifetime and a capacity, record 16-byte values with TryUse and look them up
 * with WasUsed. The time is an argument of both calls, and the tests only ever move it forward.
 */
#include "Extension/NonceCache.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace Tovra::Bridge::Extension {
namespace {

using namespace std::chrono_literals;

// A fixed moment keeps the results independent of the real clock; the tests add their offsets to
// it.
constexpr NonceCache::UtcTime T0{std::chrono::sys_days{std::chrono::January / 1 / 2025}};

std::array<std::uint8_t, 16> nonce(std::uint8_t seed) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(seed);
    return bytes;
}

TEST(NonceCacheTest, RecordsOnceAndWasUsedRecordsNothing) {
    NonceCache cache(600s, 100000);
    EXPECT_FALSE(cache.WasUsed(nonce(1), T0));
    EXPECT_FALSE(cache.WasUsed(nonce(1), T0)); // asking twice records nothing
    EXPECT_EQ(cache.TryUse(nonce(1), T0), NonceUse::Fresh);
    EXPECT_EQ(cache.TryUse(nonce(1), T0 + 1s), NonceUse::Replayed);
    EXPECT_TRUE(cache.WasUsed(nonce(1), T0 + 1s));
    EXPECT_FALSE(cache.WasUsed(nonce(2), T0 + 1s));
    EXPECT_EQ(cache.Count(), 1U);
}

TEST(NonceCacheTest, AnEntryOfExactlyTheTtlStaysAndGoesAMomentLater) {
    NonceCache cache(600s, 100000);
    ASSERT_EQ(cache.TryUse(nonce(1), T0), NonceUse::Fresh);
    EXPECT_TRUE(cache.WasUsed(nonce(1), T0 + 600s));
    EXPECT_EQ(cache.TryUse(nonce(1), T0 + 600s), NonceUse::Replayed);
    // The replay at T0 + 600s must not renew the entry: its age still counts from T0, so at 601 s
    // it is gone.
    EXPECT_FALSE(cache.WasUsed(nonce(1), T0 + 601s));
    EXPECT_EQ(cache.TryUse(nonce(1), T0 + 601s), NonceUse::Fresh);
}

TEST(NonceCacheTest, ExpiryFollowsRecordingOrder) {
    NonceCache cache(10s, 100000);
    ASSERT_EQ(cache.TryUse(nonce(1), T0), NonceUse::Fresh);
    ASSERT_EQ(cache.TryUse(nonce(2), T0 + 5s), NonceUse::Fresh);
    // At T0+11s the first has expired, the second (6 s old) has not.
    EXPECT_FALSE(cache.WasUsed(nonce(1), T0 + 11s));
    EXPECT_TRUE(cache.WasUsed(nonce(2), T0 + 11s));
    // Count takes no time, so the expired first entry must have been dropped by the lookups above.
    EXPECT_EQ(cache.Count(), 1U);
}

TEST(NonceCacheTest, AFullCacheRefusesNewNoncesAndForgetsNothingEarly) {
    NonceCache cache(600s, 3);
    for (std::uint8_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(cache.TryUse(nonce(i), T0 + std::chrono::seconds(i)), NonceUse::Fresh);
    }
    EXPECT_EQ(cache.TryUse(nonce(9), T0 + 10s), NonceUse::Full);
    EXPECT_FALSE(cache.WasUsed(nonce(9), T0 + 10s)); // nothing recorded
    // A known nonce is still reported as replayed when the cache is full.
    EXPECT_EQ(cache.TryUse(nonce(2), T0 + 10s), NonceUse::Replayed);
    // Once the oldest has expired there is room again.
    EXPECT_EQ(cache.TryUse(nonce(9), T0 + 602s), NonceUse::Fresh);
    // Nonce 1 was recorded at T0 + 1s and is now 601 s old, while nonce 2 is exactly 600 s old and
    // therefore stays.
    EXPECT_TRUE(cache.WasUsed(nonce(2), T0 + 602s));
}

TEST(NonceCacheTest, RefusesBrokenLimits) {
    EXPECT_THROW(NonceCache(600s, 0), std::invalid_argument);
    EXPECT_THROW(NonceCache(-1s, 10), std::invalid_argument);
}

} // namespace
} // namespace Tovra::Bridge::Extension
