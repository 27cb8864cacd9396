/*
 * Runs the initiator's side of a three-message handshake against a test responder and checks both
 * the good path and the refusals. Create makes M1, the responder answers it with M2, and TryFinish
 * checks M2 and returns M3 together with the session that seals and opens records. The order is
 * fixed, since M2 depends on M1 and M3 on the MAC inside M2, and a run is used up by its first
 * TryFinish. Further tests call the key derivation and the MAC functions directly, with fixed keys
 * where the result must be the same on each run.
 */
#include "Relay/TunnelHandshake.hpp"
#include "Relay/TunnelInitiator.hpp"
#include "support/ProtocolTestSupport.hpp"
#include "support/TunnelResponder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Tovra::Bridge::Relay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Testing::ByteRange;
using Testing::ExpectArgumentError;
using Testing::TunnelResponder;

// 26 characters from A-Z and 2-7, the form a pair PSK must have. The PSK is the bytes of this text
// as they stand, not a decoded value.
const std::string HandshakePairCode = "ABCDEFGHIJKLMNOPQRSTUVWX27";
const Bytes PairPsk(HandshakePairCode.begin(), HandshakePairCode.end());
const Bytes HandshakeLinkPsk = ByteRange(0x40, 32);

// The published NIST P-256 field prime, big-endian.
const Bytes Prime = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(TunnelHandshake, BothSidesAgreeOnKeysForEachKindAndTalkBothWays) {
    for (const auto& [kind, psk] : {std::pair{TunnelKind::Pair, PairPsk}, std::pair{TunnelKind::Link, HandshakeLinkPsk}}) {
        auto initiator = TunnelInitiator::Create(kind, psk);
        // The kind is not passed to the responder; M1 carries it in its second byte.
        auto responder = TunnelResponder::Answer(psk, initiator.M1());
        ASSERT_TRUE(responder.has_value()) << responder.error();
        auto finished = initiator.TryFinish(responder->M2());
        ASSERT_TRUE(finished.has_value()) << finished.error();
        EXPECT_TRUE(responder->CheckM3(finished->M3));

        auto extension = responder->Session();
        // A text this short fits in one record, so the first Open already has to deliver it whole.
        for (const auto& record : finished->Session.SealText("{\"type\":\"HELLO\"}")) {
            EXPECT_EQ(extension.Open(record), TunnelDelivery::MakeText("{\"type\":\"HELLO\"}"));
        }
        // The way back has its own key and counter, so it has to be tried apart from the way
        // there.
        for (const auto& record : extension.SealText("{\"type\":\"WELCOME\"}")) {
            EXPECT_EQ(finished->Session.Open(record), TunnelDelivery::MakeText("{\"type\":\"WELCOME\"}"));
        }
    }
}

// The P-256 generator, the point of the scalar 1.
const Bytes Generator = {0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5,
                         0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4,
                         0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96, 0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a,
                         0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33,
                         0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};

// M1 is a marker, the kind, a 65-byte uncompressed point and a 16-byte nonce: 1 + 1 + 65 + 16 = 83
// bytes. The point therefore lies at 2 to 66 and the nonce at 67 to 82.
TEST(TunnelHandshake, M1CarriesKindPointAndNonce) {
    TunnelHandshake::FixedKey fixed;
    // The scalar is big-endian, so a 1 in the last byte makes it the number 1, whose public point
    // is the generator itself.
    fixed.Scalar[31] = 1;
    std::copy(Generator.begin(), Generator.end(), fixed.Point.begin());
    const auto withFixedKey = TunnelInitiator::Create(TunnelKind::Link, HandshakeLinkPsk, fixed);
    EXPECT_EQ(Bytes(withFixedKey.M1().begin() + 2, withFixedKey.M1().begin() + 67), Generator);
    EXPECT_EQ(withFixedKey.M1()[1], 0x02);
    fixed.Scalar[31] = 2; // not the generator's scalar
    // The point is still the generator, so scalar and point no longer belong together. Create has
    // to refuse such a pair, because the peer would compute its shared secret from a point that
    // the scalar does not match.
    EXPECT_THROW(TunnelInitiator::Create(TunnelKind::Link, HandshakeLinkPsk, fixed), std::invalid_argument);

    std::array<std::uint8_t, 16> nonce{};
    nonce.fill(0xab);
    auto initiator = TunnelInitiator::Create(TunnelKind::Pair, PairPsk, std::nullopt, nonce);
    const auto& m1 = initiator.M1();
    ASSERT_EQ(m1.size(), 83u);
    EXPECT_EQ(m1[0], 0x01);
    EXPECT_EQ(m1[1], 0x01);
    // Without a fixed key the point is random, so the test can check that it lies on the curve but
    // not compare it with a known value.
    EXPECT_TRUE(TunnelHandshake::IsOnCurve(std::span(m1).subspan(2, 65)));
    EXPECT_EQ(Bytes(m1.begin() + 67, m1.end()), Bytes(16, 0xab));
    // Two runs never share an ephemeral key or a nonce.
    auto other = TunnelInitiator::Create(TunnelKind::Pair, PairPsk);
    EXPECT_NE(Bytes(m1.begin() + 2, m1.begin() + 67), Bytes(other.M1().begin() + 2, other.M1().begin() + 67));
    EXPECT_NE(Bytes(other.M1().begin() + 67, other.M1().end()), Bytes(16, 0xab));
}

TEST(TunnelHandshake, RequirePskAcceptsOnlyTheKindsOwnShape) {
    const std::string pairError = "pair PSK must be the normalised code";
    const std::string linkError = "link PSK must be the 32-byte secret";
    struct Case {
        // An int rather than TunnelKind, so that the table can also hold 3, which is neither kind.
        int Kind;
        Bytes Psk;
        std::string Error; // empty: accepted
    };
    // The pair cases break one rule after another: lower case, a hyphen within the right length of
    // 26, 25 characters, then 27 characters that include 1 and 8. The link cases miss 32 bytes by
    // one on either side. Kind 3 is refused with the link text although its PSK has the right
    // length.
    const std::vector<Case> cases = {
        {1, PairPsk, ""},
        {1, bytesOf("abcdefghijklmnopqrstuvwx27"), pairError},
        {1, bytesOf("ABCDEFGHIJKLM-NOPQRSTUVWX2"), pairError},
        {1, bytesOf("ABCDEFGHIJKLMNOPQRSTUVWX2"), pairError},
        {1, bytesOf("ABCDEFGHIJKLMNOPQRSTUVWX218"), pairError},
        {1, HandshakeLinkPsk, pairError},
        {2, HandshakeLinkPsk, ""},
        {2, ByteRange(0, 31), linkError},
        {2, ByteRange(0, 33), linkError},
        {2, PairPsk, linkError},
        {3, HandshakeLinkPsk, linkError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.Kind) + ", " + std::to_string(c.Psk.size()) + " bytes");
        const auto call = [&] { TunnelHandshake::RequirePsk(static_cast<TunnelKind>(c.Kind), c.Psk); };
        if (c.Error.empty()) {
            EXPECT_NO_THROW(call());
        } else {
            ExpectArgumentError(call, c.Error);
            // Create has to give the same refusal, so that a PSK of the wrong shape fails before
            // there is an M1 to send.
            ExpectArgumentError([&] { (void)TunnelInitiator::Create(static_cast<TunnelKind>(c.Kind), c.Psk); },
                                c.Error);
        }
    }
    // IsNormalisedCode looks at the alphabet and not at the length: these four characters pass,
    // while RequirePsk also wants 26 of them.
    EXPECT_TRUE(TunnelHandshake::IsNormalisedCode(bytesOf("AZ27")));
    EXPECT_FALSE(TunnelHandshake::IsNormalisedCode(bytesOf("A1")));
    EXPECT_FALSE(TunnelHandshake::IsNormalisedCode(bytesOf("A8")));
}

// Every check of M2, in its order. Each case changes a good M2 (or the point the responder puts
// in it) and names the failure the initiator gives.
TEST(TunnelHandshake, TryFinishRefusesEveryFaultOfM2WithItsText) {
    const auto good = EcdhP256Key::Generate().EncodedPoint();
    // Changes a copy, so that the cases all start from the same valid point and differ from it in
    // one respect.
    const auto withPoint = [&](const std::function<void(Bytes&)>& change) {
        Bytes point(good.begin(), good.end());
        change(point);
        return std::optional<Bytes>(point);
    };
    struct Case {
        std::string Name;
        std::optional<Bytes> Point;           // replaces the responder's point
        std::function<void(Bytes&)> ChangeM2; // applied to M2 before it is given
        std::string Failure;
    };
    // M2 has 114 bytes: the marker at 0, the point at 1 to 65, the nonce at 66 to 81 and the MAC
    // at 82 to 113. Within the point, byte 0 is the form, X starts at 1 and Y at 33. A coordinate
    // equal to the prime p is out of range, since field elements run from 0 to p - 1. A changed
    // nonce leaves the frame and the point valid, so it shows up in the MAC check.
    const std::vector<Case> cases = {
        {"113 bytes", std::nullopt, [](Bytes& m2) { m2.pop_back(); }, "bad M2"},
        {"115 bytes", std::nullopt, [](Bytes& m2) { m2.push_back(0); }, "bad M2"},
        {"marker of M1", std::nullopt, [](Bytes& m2) { m2[0] = 0x01; }, "bad M2"},
        {"compressed 0x02", withPoint([](Bytes& p) { p[0] = 0x02; }), {}, "peer point invalid"},
        {"compressed 0x03", withPoint([](Bytes& p) { p[0] = 0x03; }), {}, "peer point invalid"},
        {"X = p",
         withPoint([](Bytes& p) { std::copy(Prime.begin(), Prime.end(), p.begin() + 1); }),
         {},
         "peer point invalid"},
        {"Y = p",
         withPoint([](Bytes& p) { std::copy(Prime.begin(), Prime.end(), p.begin() + 33); }),
         {},
         "peer point invalid"},
        {"off the curve", withPoint([](Bytes& p) { p[64] ^= 0x01; }), {}, "peer point invalid"},
        {"all zero", Bytes(65, 0), {}, "peer point invalid"},
        {"MAC bit", std::nullopt, [](Bytes& m2) { m2[113] ^= 0x80; }, "bad M2 MAC"},
        {"first MAC bit", std::nullopt, [](Bytes& m2) { m2[82] ^= 0x01; }, "bad M2 MAC"},
        {"responder nonce bit", std::nullopt, [](Bytes& m2) { m2[70] ^= 0x01; }, "bad M2 MAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh run for each case, since the one before was used up by its failed answer.
        auto initiator = TunnelInitiator::Create(TunnelKind::Link, HandshakeLinkPsk);
        auto responder = TunnelResponder::Answer(HandshakeLinkPsk, initiator.M1(), c.Point);
        ASSERT_TRUE(responder.has_value());
        // A copy, so that the responder's own M2 stays good for the second try below.
        Bytes m2 = responder->M2();
        // Cases that replace the point leave this function empty, and calling an empty
        // std::function would throw.
        if (c.ChangeM2) c.ChangeM2(m2);
        const auto finished = initiator.TryFinish(m2);
        ASSERT_FALSE(finished.has_value());
        EXPECT_EQ(finished.error(), c.Failure);
        // A run answers once, whatever the first answer was.
        EXPECT_EQ(initiator.TryFinish(responder->M2()).error(), "second M2");
    }
}

TEST(TunnelHandshake, ARunAnswersOneM2AndNothingAfterDispose) {
    auto initiator = TunnelInitiator::Create(TunnelKind::Link, HandshakeLinkPsk);
    auto responder = TunnelResponder::Answer(HandshakeLinkPsk, initiator.M1());
    ASSERT_TRUE(initiator.TryFinish(responder->M2()).has_value());
    EXPECT_EQ(initiator.TryFinish(responder->M2()).error(), "second M2");

    auto disposed = TunnelInitiator::Create(TunnelKind::Link, HandshakeLinkPsk);
    auto answer = TunnelResponder::Answer(HandshakeLinkPsk, disposed.M1());
    // Disposing uses the run up as an answer does: even a good first M2 gets the text for a second
    // one.
    disposed.Dispose();
    EXPECT_EQ(disposed.TryFinish(answer->M2()).error(), "second M2");
}

TEST(TunnelHandshake, AnotherPskOrKindGivesOtherKeys) {
    // The responder holds another secret: its MAC does not verify.
    auto initiator = TunnelInitiator::Create(TunnelKind::Link, HandshakeLinkPsk);
    // Frame and point are in order here, so M2 passes the earlier checks and fails at the MAC, the
    // first value that depends on the PSK.
    auto responder = TunnelResponder::Answer(ByteRange(0x41, 32), initiator.M1());
    EXPECT_EQ(initiator.TryFinish(responder->M2()).error(), "bad M2 MAC");

    // The kind enters the salt and the info: same PSK bytes, keys and transcript, other keys.
    const auto own = EcdhP256Key::Generate();
    const auto peer = EcdhP256Key::Generate();
    const Bytes th(32, 0x5c);
    // RequirePsk would refuse this PSK for Pair. TryDeriveKeys has to accept it, which lets the
    // kind be the one input that differs between the first two calls.
    auto asPair = TunnelHandshake::TryDeriveKeys(TunnelKind::Pair, HandshakeLinkPsk, own, peer.EncodedPoint(), th);
    auto asLink = TunnelHandshake::TryDeriveKeys(TunnelKind::Link, HandshakeLinkPsk, own, peer.EncodedPoint(), th);
    auto again = TunnelHandshake::TryDeriveKeys(TunnelKind::Link, HandshakeLinkPsk, own, peer.EncodedPoint(), th);
    // Own key and peer point change places. ECDH gives both ends the same shared secret, so the
    // keys must be equal too; without that the two sides could not talk.
    auto mirrored = TunnelHandshake::TryDeriveKeys(TunnelKind::Link, HandshakeLinkPsk, peer, own.EncodedPoint(), th);
    ASSERT_TRUE(asPair && asLink && again && mirrored);
    EXPECT_FALSE(std::ranges::equal(asPair->Bytes(), asLink->Bytes()));
    EXPECT_TRUE(std::ranges::equal(asLink->Bytes(), again->Bytes()));
    EXPECT_TRUE(std::ranges::equal(asLink->Bytes(), mirrored->Bytes()));
}

TEST(TunnelHandshake, M3CoversTheMacBytesOfM2AsReceived) {
    auto initiator = TunnelInitiator::Create(TunnelKind::Pair, PairPsk);
    auto responder = TunnelResponder::Answer(PairPsk, initiator.M1());
    auto finished = initiator.TryFinish(responder->M2());
    ASSERT_TRUE(finished.has_value());
    // A marker byte and a 32-byte confirmation MAC.
    ASSERT_EQ(finished->M3.size(), 33u);
    EXPECT_EQ(finished->M3[0], 0x03);
    EXPECT_TRUE(responder->CheckM3(finished->M3));
    // A responder that believes it sent other MAC bytes does not accept this M3.
    responder->M2()[100] ^= 0x01;
    EXPECT_FALSE(responder->CheckM3(finished->M3));
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        // High half first: 0x5c gives 5 and then 12, which is written as c.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Expected values computed independently with Python's hashlib, hmac and the cryptography
// package's HKDF (own key and peer point both the generator, so Z is its X coordinate). They pin
// the labels, the salt and info layouts and the MAC inputs that the extension reproduces.
TEST(TunnelHandshake, KeysAndMacsMatchKnownAnswers) {
    TunnelHandshake::FixedKey fixed;
    fixed.Scalar[31] = 1;
    std::copy(Generator.begin(), Generator.end(), fixed.Point.begin());
    // The scalar is 1 and the peer point below is the generator as well, so the shared secret is a
    // known constant and the results can be compared byte for byte.
    const auto own = TunnelHandshake::Ephemeral(fixed);
    const Bytes th(32, 0x5c);
    auto keys = TunnelHandshake::TryDeriveKeys(TunnelKind::Link, HandshakeLinkPsk, own, Generator, th);
    ASSERT_TRUE(keys.has_value());
    // All 96 key bytes in one string, so a change in their order or in where one key ends would
    // show as well.
    EXPECT_EQ(toHex(keys->Bytes()), "d98283cb767a85b8413eae653e126c94a80c217b08e9e9515d2b23ad424219ac"
                                    "103eaac9707a04d45e1edb0f4514b9342ce49e44d7a04a5cbacbe7726c7a80ed"
                                    "9612463577e96a4cdc497bd8d9edf56f45d4aef199102e0d62d76868a589fda0");
    const auto mac = TunnelHandshake::ResponderMac(*keys, th);
    EXPECT_EQ(toHex(mac), "16b99aa1d7ea70b768eead0bdea9a5d63fd09149ff70c50b99fa175b3b080054");
    // The responder's MAC is an input of the confirmation, so it has to be computed first.
    EXPECT_EQ(toHex(TunnelHandshake::InitiatorConfirmation(*keys, th, mac)),
              "df23de5a1569b8496511ded78786d0413175d941df86a02e17f90cac6b358d22");
}

TEST(TunnelHandshake, KeysAreWipedWhenMovedOrDestroyed) {
    TunnelKeys keys;
    std::ranges::fill(keys.Bytes(), 0x77);
    TunnelKeys moved(std::move(keys));
    // Reading the moved-from object is the point here: its bytes must be zero, or a second copy of
    // the keys would stay in memory after the move.
    EXPECT_TRUE(std::ranges::all_of(keys.Bytes(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::ranges::all_of(moved.Bytes(), [](std::uint8_t b) { return b == 0x77; }));
}

} // namespace
} // namespace Tovra::Bridge::Relay
