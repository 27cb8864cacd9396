/*
 * Checks that issuing a native pairing stores a pairing and a token for a browser id and reports
 * the change through a hook. Each test builds a Harness, may seed its pairing store, calls Issue,
 * and then reads the result back by loading the stores again from the temporary folder. That
 * second load shows that the data reached the disk and is not just held in memory. The harness
 * collects the hook calls so that tests can compare the previous extension id handed over with
 * each one.
 */
#include "Pairing/NativePairing.hpp"

#include "Mcp/TokenStore.hpp"
#include "Pairing/BridgeIdentity.hpp"
#include "Pairing/PairingStore.hpp"
#include "Platform/ManualClock.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tovra::Bridge::Pairing {
namespace {

using Protocol::AuthCrypto;

constexpr std::string_view NativeExtA = "abcdefghijklmnopabcdefghijklmnop";
constexpr std::string_view NativeExtB = "ponmlkjihgfedcbaponmlkjihgfedcba";
constexpr std::string_view RelayX = "relay:AAAAAAAAAAAAAAAAAAAAAA";

struct Harness {
    Harness() {
        pairings = PairingStore::Load(data.Path());
        tokens = Mcp::TokenStore::Load(data.Path());
        identity = std::make_shared<const BridgeIdentity>(BridgeIdentity::LoadOrCreate(data.Path()));
        // The hook captures this, so a Harness has to stay at the address where it was built.
        native = std::make_unique<NativePairing>(
            pairings, tokens, identity, clock,
            [this](std::string_view browserId, std::optional<std::string_view> previous) {
                // The hook receives views, so both values are copied into strings that the list
                // owns.
                hookCalls.emplace_back(std::string(browserId),
                                       previous ? std::optional<std::string>(*previous) : std::nullopt);
            });
    }

    // The pairing and token as a fresh daemon would read them from the data folder.
    std::optional<std::string> StoredSecret(std::string_view browserId, std::string_view extensionId) const {
        const auto pairing = PairingStore::Load(data.Path())->TryGet(browserId);
        // A pairing held by another extension counts as missing, so one call checks both the
        // browser id and its owner.
        if (!pairing || pairing->ExtensionId != extensionId) {
            return std::nullopt;
        }
        // Encoded as base64url, the form Issue returns, so that tests can compare the two strings
        // directly.
        return AuthCrypto::EncodeBase64Url(pairing->Secret.Bytes());
    }
    std::optional<std::string> TokenName(const std::string& token) const {
        const auto match = Mcp::TokenStore::Load(data.Path())->Find(token, false);
        return match ? std::optional<std::string>(match->Name) : std::nullopt;
    }

    // Declared first, so the folder exists before the stores load from it and outlives them on
    // destruction.
    Testing::TempFolder data;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    std::shared_ptr<PairingStore> pairings;
    std::shared_ptr<Mcp::TokenStore> tokens;
    std::shared_ptr<const BridgeIdentity> identity;
    std::vector<std::pair<std::string, std::optional<std::string>>> hookCalls;
    std::unique_ptr<NativePairing> native;
};

TEST(NativePairingTest, IssuesAPairingAndATokenAndOnlyTheLatestIssueCounts) {
    Harness h;
    // This other browser is seeded with NativeExtB, the extension used for the second issue below.
    // Replacement must therefore go by browser id: matching on the extension id would remove this
    // entry.
    h.pairings->TryAdd(
        "other-abcdefgh", std::vector<std::uint8_t>(32, 1), NativeExtB, h.clock->UtcNow(),
        [](std::optional<std::string_view>) { return true; }, false);

    const auto first = h.native->Issue("chrome-abcdefgh", NativeExtA);
    EXPECT_EQ(first.BridgeId, h.identity->BridgeId());
    EXPECT_EQ(first.Fingerprint, AuthCrypto::Fingerprint(BridgeIdentity::LoadOrCreate(h.data.Path()).BridgeId()));
    EXPECT_TRUE(AuthCrypto::TryDecodeBase64Url(first.PairingSecret, 32));
    EXPECT_EQ(h.StoredSecret("chrome-abcdefgh", NativeExtA), first.PairingSecret);
    EXPECT_EQ(h.TokenName(first.McpToken), "chrome-abcdefgh");

    // Again, now from another extension on this PC: it replaces the pairing and the token.
    const auto second = h.native->Issue("chrome-abcdefgh", NativeExtB);
    EXPECT_NE(second.PairingSecret, first.PairingSecret);
    EXPECT_NE(second.McpToken, first.McpToken);
    EXPECT_EQ(h.StoredSecret("chrome-abcdefgh", NativeExtB), second.PairingSecret);
    EXPECT_EQ(h.TokenName(second.McpToken), "chrome-abcdefgh");
    // The first token no longer resolves after a fresh load, so the replacement was written to
    // disk too.
    EXPECT_FALSE(h.TokenName(first.McpToken));
    EXPECT_TRUE(h.StoredSecret("other-abcdefgh", NativeExtB)) << "other browsers' pairings are not touched";

    // The first issue has no previous pairing and reports none; the second reports NativeExtA, the
    // extension it displaced.
    EXPECT_EQ(h.hookCalls, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                               {"chrome-abcdefgh", std::nullopt}, {"chrome-abcdefgh", std::string(NativeExtA)}}));
}

TEST(NativePairingTest, ReplacesARelayPairingAndTellsTheRelayTargets) {
    Harness h;
    h.pairings->TryAdd(
        "chrome-abcdefgh", std::vector<std::uint8_t>(32, 2), RelayX, h.clock->UtcNow(),
        [](std::optional<std::string_view>) { return true; }, true);
    const auto issued = h.native->Issue("chrome-abcdefgh", NativeExtA);
    EXPECT_EQ(h.StoredSecret("chrome-abcdefgh", NativeExtA), issued.PairingSecret);
    // Stops the test here on a wrong count, because the next line indexes the first call.
    ASSERT_EQ(h.hookCalls.size(), 1u);
    EXPECT_EQ(h.hookCalls[0].second, std::string(RelayX));
}

TEST(NativePairingTest, ATokenRefusalFailsTheIssueButKeepsThePairing) {
    Harness h;
    // A browser instance id too long for a token name: the route would not let it through.
    const std::string browserId = std::string(70, 'a') + "-abcdefgh";
    try {
        (void)h.native->Issue(browserId, NativeExtA);
        FAIL() << "expected a failure";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "token name rejected for a valid browserId");
    }
    // The pairing is written before the token is refused and is not rolled back, so it is still on
    // disk after the exception.
    EXPECT_TRUE(h.StoredSecret(browserId, NativeExtA));
    EXPECT_TRUE(h.tokens->List().empty());
}

} // namespace
} // namespace Tovra::Bridge::Pairing
