/*
 * These tests hold the six pairing records to one wire contract, seen from three sides. Text goes
 * through ProtocolJson::Parse into an IMessage and back through Serialize, which must reproduce it
 * byte for byte. Hand-built records go straight to ProtocolValidation::FirstViolation, so the
 * reported reason and its order are checked without JSON in the way. The last tests join the two:
 * Parse reports a violation as its Invalid reason, and Serialize throws with the same reason in
 * its message. The constants at the top are shared by these tests, so changing one changes both
 * inputs and expected texts.
 */
#include <gtest/gtest.h>

#include "Protocol/JsonError.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Protocol/ProtocolValidation.hpp"
#include "support/ProtocolTestSupport.hpp"

#include <string>

namespace Tovra::Bridge::Protocol {
namespace {

using Testing::kBridgeId;
using Testing::kBytes32Pattern;

// 22 base64url characters carry 132 bits, 4 more than 16 bytes need, and the canonical form has
// those 4 bits zero. The last character can therefore only be A, Q, g or w; Q is 16, binary
// 010000, so it fits, while B is 1 and does not.
const std::string kNonce = "AAAAAAAAAAAAAAAAAAAAAQ";    // 16 bytes, canonical
const std::string kProof = std::string(63, 'a') + "0";  // lower-case hex
// 43 characters carry 258 bits, 2 more than 32 bytes need, so the value of the last character must
// be divisible by 4. 8 stands for 60 and fits; the B used in a violation case below stands for 1
// and does not.
const std::string kPairingSecret = std::string(42, 'x') + "8"; // 32 bytes, canonical

// The patterns are repeated here because the violation text quotes them literally, so a changed
// pattern in the validator must be changed here too. \z matches only at the very end of the text,
// which is why the id with a trailing newline below is refused.
const std::string kBrowserIdPattern = R"(^[a-z0-9]+-[a-z2-7]{8}\z)";
const std::string kBytes16Pattern = R"(^[A-Za-z0-9_-]{21}[AQgw]\z)";
const std::string kHexPattern = R"(^[0-9a-f]{64}\z)";

// The texts are already in written form, with members in declared order, no spaces and type at the
// end. Comparing strings therefore also catches a change of order or spacing that a comparison of
// parsed records would miss.
TEST(PairingMessages, RoundTripByteForByteWithTypeLast) {
    const std::string texts[] = {
        R"({"protocolVersion":19,"browserInstanceId":"chrome2-abcdefgh","extNonce":")" + kNonce +
            R"(","type":"PAIR_HELLO"})",
        R"({"type":"PAIR_WAIT"})",
        R"({"bridgeNonce":")" + kNonce + R"(","proof":")" + kProof + R"(","type":"PAIR_PROOF"})",
        R"({"type":"PAIR_MISMATCH"})",
        R"({"proof":")" + kProof + R"(","type":"PAIR_CONFIRM"})",
        R"({"pairingSecret":")" + kPairingSecret + R"(","bridgeId":")" + kBridgeId + R"(","type":"PAIR_DONE"})",
    };
    for (const auto& text : texts) {
        const auto r = ProtocolJson::Parse(text);
        // ASSERT rather than EXPECT, because the next line dereferences AsOk() and a failed parse
        // leaves it null.
        ASSERT_NE(r.AsOk(), nullptr) << text << " -> " << ToString(r);
        EXPECT_EQ(ProtocolJson::Serialize(r.AsOk()->Message), text);
    }
    // Members read in any order; the written form has the declared order.
    const auto done = ProtocolJson::Parse(R"({"type":"PAIR_DONE","bridgeId":")" + kBridgeId + R"(","pairingSecret":")" +
                                          kPairingSecret + R"("})");
    ASSERT_NE(done.AsOk(), nullptr) << ToString(done);
    EXPECT_EQ(done.AsOk()->Message, (IMessage{PairDone{kPairingSecret, kBridgeId}}));
    // A bare record goes in here, while the loop passes an IMessage; both ways must give the same
    // text. Index 5 is the PAIR_DONE row, so that row has to keep its place.
    EXPECT_EQ(ProtocolJson::Serialize(PairDone{kPairingSecret, kBridgeId}), texts[5]);
}

struct PairingViolationCase {
    IMessage Message;
    std::string Expect; // empty: valid
};

// Several rows break more than one member on purpose, and only the first reason may come back. For
// PairHello the order is protocolVersion, browserInstanceId, extNonce; for PairProof bridgeNonce
// precedes proof; for PairDone pairingSecret precedes bridgeId. The safe range ends at
// 9007199254740991, which is 2^53 - 1, so the rows with one more, or its negative, are refused.
TEST(PairingMessages, FirstViolationInTheListedOrder) {
    const PairingViolationCase cases[] = {
        // The session, not validation, refuses an unsupported version.
        {PairHello{20, "chrome-abcdefgh", kNonce}, ""},
        {PairHello{-3, "chrome-abcdefgh", kNonce}, ""},
        {PairHello{9007199254740991, "chrome-abcdefgh", kNonce}, ""},
        // The safe range comes first, also when the other members are broken as well.
        {PairHello{9007199254740992, "Chrome-abcdefgh", "x"}, "protocolVersion outside the safe integer range"},
        {PairHello{-9007199254740992, "chrome-abcdefgh", kNonce}, "protocolVersion outside the safe integer range"},
        {PairHello{1, "Chrome-abcdefgh", "x"}, "browserInstanceId does not match " + kBrowserIdPattern},
        {PairHello{1, "chrome-abc-defgh", kNonce}, "browserInstanceId does not match " + kBrowserIdPattern},
        {PairHello{1, "chrome-abcdefg", kNonce}, "browserInstanceId does not match " + kBrowserIdPattern},
        {PairHello{1, "chrome-abcdefghi", kNonce}, "browserInstanceId does not match " + kBrowserIdPattern},
        {PairHello{1, "chrome-abcdefg1", kNonce}, "browserInstanceId does not match " + kBrowserIdPattern},
        {PairHello{1, "-abcdefgh", kNonce}, "browserInstanceId does not match " + kBrowserIdPattern},
        {PairHello{1, "chrome-abcdefgh\n", kNonce}, "browserInstanceId does not match " + kBrowserIdPattern},
        // 22 base64url characters that are not the canonical form of 16 bytes.
        {PairHello{1, "chrome-abcdefgh", "AAAAAAAAAAAAAAAAAAAAAB"}, "extNonce does not match " + kBytes16Pattern},
        {PairHello{1, "chrome-abcdefgh", kNonce + "A"}, "extNonce does not match " + kBytes16Pattern},
        {PairProof{"AAAAAAAAAAAAAAAAAAAA/A", "nope"}, "bridgeNonce does not match " + kBytes16Pattern},
        {PairProof{kNonce, std::string(64, 'A')}, "proof does not match " + kHexPattern},
        {PairProof{kNonce, std::string(63, 'a')}, "proof does not match " + kHexPattern},
        {PairConfirm{std::string(64, 'F')}, "proof does not match " + kHexPattern},
        {PairConfirm{std::string(65, 'f')}, "proof does not match " + kHexPattern},
        {PairDone{std::string(42, 'x') + "B", "bridge-x"}, "pairingSecret does not match " + kBytes32Pattern},
        {PairDone{kPairingSecret.substr(1), kBridgeId}, "pairingSecret does not match " + kBytes32Pattern},
        {PairDone{kPairingSecret, "bridge-ABCDEFGHIJKLMNOP"}, R"(bridgeId does not match ^bridge-[a-z2-7]{16}\z)"},
        {PairDone{kPairingSecret, "bridge-abcdefghijklmno"}, R"(bridgeId does not match ^bridge-[a-z2-7]{16}\z)"},
        {PairWait{}, ""},
        {PairMismatch{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProtocolValidation::FirstViolation(c.Message).value_or(""), c.Expect) << ToString(c.Message);
}

TEST(PairingMessages, ReadingIsStrict) {
    struct Row {
        std::string Text;
        std::string Reason; // "*": any reason
    };
    // PAIR_MISMATCH with "x":null shows that nulls are refused before undeclared members are
    // looked at, since x is not declared either. The version 9007199254740992 still fits a 64-bit
    // integer, so it binds and the validation reason is reported, whereas the quoted "1" already
    // has the wrong JSON type.
    const Row rows[] = {
        {R"({"type":"PAIR_WAIT","proof":")" + kProof + R"("})", "*"},
        {R"({"type":"PAIR_MISMATCH","seq":1})", "*"},
        {R"({"type":"PAIR_MISMATCH","x":null})", "null is not allowed"},
        {R"({"type":"PAIR_CONFIRM","proof":")" + std::string(64, 'A') + R"("})", "proof does not match " + kHexPattern},
        {R"({"type":"PAIR_CONFIRM"})", "*"},
        {R"({"type":"PAIR_HELLO","protocolVersion":9007199254740992,"browserInstanceId":"c-abcdefgh","extNonce":")" +
             kNonce + R"("})",
         "protocolVersion outside the safe integer range"},
        {R"({"type":"PAIR_HELLO","protocolVersion":"1","browserInstanceId":"c-abcdefgh","extNonce":")" + kNonce +
             R"("})",
         "*"},
        {R"({"type":"PAIR_DONE","pairingSecret":")" + kPairingSecret + R"(","bridgeId":")" + kBridgeId +
             R"(","profileName":"x"})",
         "*"},
    };
    for (const auto& row : rows) {
        const auto r = ProtocolJson::Parse(row.Text);
        ASSERT_NE(r.AsInvalid(), nullptr) << row.Text << " -> " << ToString(r);
        // Rows marked "*" still have to be Invalid; only the wording of the reason is left open.
        if (row.Reason != "*") {
            EXPECT_EQ(r.AsInvalid()->Reason, row.Reason) << row.Text;
        }
    }
}

// Serialize checks the record before returning any text and throws "refusing to send", the type
// and the first violation. One case passes an IMessage and the other a bare record, so both ways
// in must refuse.
TEST(PairingMessages, RefusesToSendABrokenRecord) {
    try {
        ProtocolJson::Serialize(IMessage{PairDone{"secret", kBridgeId}});
        // Reached only when Serialize returns normally. Without this line a missing exception
        // would let the test pass.
        FAIL() << "expected a refusal";
    } catch (const InvalidOperationError& e) {
        EXPECT_EQ(std::string(e.what()), "refusing to send PAIR_DONE: pairingSecret does not match " + kBytes32Pattern);
    }
    try {
        // The length of 64 is right, so the character G, which is no hex digit in either case, is
        // the sole reason for the refusal.
        ProtocolJson::Serialize(PairProof{kNonce, std::string(64, 'G')});
        FAIL() << "expected a refusal";
    } catch (const InvalidOperationError& e) {
        EXPECT_EQ(std::string(e.what()), "refusing to send PAIR_PROOF: proof does not match " + kHexPattern);
    }
}

} // namespace
} // namespace Tovra::Bridge::Protocol
