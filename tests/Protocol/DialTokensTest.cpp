/*
 * Pins what DialTokens returns and refuses. Known answers fix both derivations, a reformatted pair
 * code must give the same token as the plain one, and a relay id that differs in its last
 * character must give another. Bad arguments must raise an argument error with a fixed text, and
 * the order in which the arguments are checked is part of that contract.
 */
#include "Protocol/DialTokens.hpp"
#include "support/ProtocolTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tovra::Bridge::Protocol {
namespace {

std::vector<std::uint8_t> secret(std::size_t size) { return Testing::ByteRange(0, size); }

constexpr std::string_view RelayId = "relayId-0123456789_abc";
constexpr std::string_view PairCode = "ABCDEFGHIJKLMNOPQRSTUVWX27";

// Computed independently with Python: base64.urlsafe_b64encode(hmac.new(key,
// label + relay_id, sha256).digest()) with the padding stripped. They pin the
// labels and the unframed message the extension must reproduce.
TEST(DialTokensTest, TokensMatchKnownAnswers) {
    EXPECT_EQ(DialTokens::LinkToken(secret(32), RelayId), "3npTtRNN2p7LueXYjox_-QOEM4G97jidD-Bj7LW9iE9");
    EXPECT_EQ(DialTokens::PairToken(PairCode, RelayId), "Jlw6Prb6IPVFypT6yyidtvUPD9_2NNSQvnfXwMDlhVY");
}

TEST(DialTokensTest, PairTokenNormalisesTheCodeFirst) {
    const std::string token = DialTokens::PairToken(PairCode, RelayId);
    EXPECT_EQ(DialTokens::PairToken("abcd-efgh ijkl-mnop qrst-uvwx-27", RelayId), token);
    EXPECT_NE(DialTokens::PairToken(PairCode, "relayId-0123456789_abd"), token);
    // HMAC-SHA-256 yields 32 bytes; 256 bits at 6 bits a character make 43 characters once the
    // padding is gone.
    EXPECT_EQ(token.size(), 43u);
}

TEST(DialTokensTest, ArgumentErrorsCarryFixedTexts) {
    const std::string secretText = "link token needs the 32-byte pairing secret";
    const std::string codeText = "pair token needs a valid pair code";
    const std::string idText = "relayId must be 22 base64url characters";

    Testing::ExpectArgumentError([] { DialTokens::LinkToken(secret(31), RelayId); }, secretText);
    Testing::ExpectArgumentError([] { DialTokens::LinkToken(secret(33), RelayId); }, secretText);
    // Both arguments are bad, so the secret's text proves that the secret is checked before the
    // relay id.
    Testing::ExpectArgumentError([] { DialTokens::LinkToken(secret(31), "short"); }, secretText);
    Testing::ExpectArgumentError([] { DialTokens::PairToken("ABCDEFGHIJKLMNOPQRSTUVWX2", RelayId); }, codeText);
    // The code has the right 26 characters but ends in 0, which base32 (A-Z, 2-7) lacks. It is
    // reported ahead of the bad id.
    Testing::ExpectArgumentError([] { DialTokens::PairToken("ABCDEFGHIJKLMNOPQRSTUVWX20", "short"); }, codeText);
    // Three ids have the wrong length (0, 21 and 23); the last two have 22 characters but use +, /
    // or =.
    for (std::string_view badId :
         {"", "relayId-0123456789_ab", "relayId-0123456789_abcd", "relayId+0123456789/abc", "relayId-0123456789_ab="}) {
        SCOPED_TRACE(badId);
        Testing::ExpectArgumentError([&] { DialTokens::LinkToken(secret(32), badId); }, idText);
        Testing::ExpectArgumentError([&] { DialTokens::PairToken(PairCode, badId); }, idText);
    }
}

} // namespace
} // namespace Tovra::Bridge::Protocol
