/*
 * Pins the exact output of the authentication helpers: digests, framing, proofs, pair codes and
 * the base32 and base64url encodings. The proofs take a secret or a pair code plus two nonces, and
 * are compared with fixed hex strings, because a check against a second call would not notice a
 * change in the format. The rest covers the strict side: which arguments raise an error, which
 * candidates Verify turns down, and which spellings the decoders refuse by returning nullopt.
 */
#include "Protocol/AuthCrypto.hpp"
#include "support/ProtocolTestSupport.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tovra::Bridge::Protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Testing::ByteRange;
using Testing::ExpectArgumentError;

// The secret and the two nonces use separate byte ranges, so that swapping or mixing them up
// changes the proof.
const Bytes Secret = ByteRange(0x00, 32);
const Bytes ExtNonce = ByteRange(0xa0, 16);
const Bytes BridgeNonce = ByteRange(0xb0, 16);
constexpr std::string_view InstanceId = "chrome-abcd2345";
constexpr std::string_view Code = "ABCDEFGHIJKLMNOPQRSTUVWX27";

TEST(AuthCryptoTest, FrameWritesBigEndianLengthBeforeEachPart) {
    // The two bytes 1, 2 become 0, 0, 0, 2, 1, 2. The empty part still gets its length of four
    // zero bytes, so part boundaries stay unambiguous.
    const Bytes a{0x01, 0x02};
    const Bytes empty;
    const AuthCrypto::ByteView parts[] = {a, empty};
    EXPECT_EQ(AuthCrypto::Frame(parts), (Bytes{0, 0, 0, 2, 1, 2, 0, 0, 0, 0}));
    EXPECT_TRUE(AuthCrypto::Frame({}).empty());

    // 0x010203 is 66051 bytes. Its length bytes all differ, so a wrong byte order would show in
    // the prefix.
    const Bytes big(0x010203, 0xee);
    const AuthCrypto::ByteView one[] = {big};
    const Bytes framed = AuthCrypto::Frame(one);
    ASSERT_EQ(framed.size(), 4 + big.size());
    EXPECT_EQ((Bytes{framed.begin(), framed.begin() + 5}), (Bytes{0x00, 0x01, 0x02, 0x03, 0xee}));
}

// Expected values computed independently of this code, with Python's hmac
// module over struct.pack('>I', len(p)) + p for each part, and the bridge
// proof cross-checked with `openssl dgst -sha256 -mac HMAC -macopt hexkey:...`.
// They pin the framing, the labels and the nonce order that the extension
// must reproduce.
TEST(AuthCryptoTest, Sha256HexMatchesKnownAnswers) {
    EXPECT_EQ(AuthCrypto::Sha256Hex(AuthCrypto::AsBytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(AuthCrypto::Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A long text hashed a slice at a time has the digest of the whole, whatever the slices.
TEST(AuthCryptoTest, Sha256HexInSlicesIsTheDigestOfTheWhole) {
    std::string text(3 * 7 + 5, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    // The number of slices is the length divided by the slice size, rounded up: 26 by 7 gives 7,
    // 7, 7 and 5, so four. Empty input has no slice and no call, and a slice larger than the text
    // counts as one.
    const struct {
        std::size_t length;
        std::size_t slice;
        int slices;
    } cases[] = {{0, 7, 0}, {1, 7, 1}, {6, 7, 1}, {7, 7, 1}, {8, 7, 2}, {26, 7, 4}, {26, 1, 26}, {26, 100, 1}};
    for (const auto& c : cases) {
        const auto part = AuthCrypto::AsBytes(std::string_view(text).substr(0, c.length));
        int slices = 0;
        EXPECT_EQ(AuthCrypto::Sha256Hex(part, c.slice, [&] { ++slices; }), AuthCrypto::Sha256Hex(part))
            << c.length << "/" << c.slice;
        EXPECT_EQ(slices, c.slices) << c.length << "/" << c.slice;
    }
    // The call before a slice may end the work.
    EXPECT_THROW(AuthCrypto::Sha256Hex(AuthCrypto::AsBytes(text), 7, [] { throw std::runtime_error("stop"); }),
                 std::runtime_error);
}

TEST(AuthCryptoTest, ProofsMatchKnownAnswers) {
    EXPECT_EQ(AuthCrypto::BridgeProof(Secret, ExtNonce, BridgeNonce, InstanceId),
              "6880808b012736bbe238b6e6be36e41227022b45c089a22aa4bd478475970ac2");
    EXPECT_EQ(AuthCrypto::ExtProof(Secret, ExtNonce, BridgeNonce, InstanceId),
              "af9fa9180e96bb3d8b7442abcf7e4c523727ba366cbcb7e89f8cfcbe80d045c3");
    EXPECT_EQ(AuthCrypto::PairBridgeProof(Code, ExtNonce, BridgeNonce),
              "18511004aac0464f91469156d294b20bc75a8754699393fba98d8cd573ad91eb");
    EXPECT_EQ(AuthCrypto::PairExtProof(Code, ExtNonce, BridgeNonce),
              "d6201be10ad7e32c8eee173f8463c0fe2ce2b967bb8168a2f076501d2f636c8b");
}

// Each comparison changes one thing: the direction of the proof, the order of the nonces, the last
// character of the instance id, or the secret. A proof that left one out would come out equal.
TEST(AuthCryptoTest, ProofsDependOnEveryInput) {
    const std::string bridge = AuthCrypto::BridgeProof(Secret, ExtNonce, BridgeNonce, InstanceId);
    EXPECT_NE(bridge, AuthCrypto::ExtProof(Secret, ExtNonce, BridgeNonce, InstanceId));
    EXPECT_NE(bridge, AuthCrypto::BridgeProof(Secret, BridgeNonce, ExtNonce, InstanceId));
    EXPECT_NE(bridge, AuthCrypto::BridgeProof(Secret, ExtNonce, BridgeNonce, "chrome-abcd2346"));
    EXPECT_NE(bridge, AuthCrypto::BridgeProof(ByteRange(0x01, 32), ExtNonce, BridgeNonce, InstanceId));
    EXPECT_NE(AuthCrypto::PairBridgeProof(Code, ExtNonce, BridgeNonce),
              AuthCrypto::PairBridgeProof(Code, BridgeNonce, ExtNonce));
    EXPECT_NE(AuthCrypto::PairBridgeProof(Code, ExtNonce, BridgeNonce),
              AuthCrypto::PairExtProof(Code, ExtNonce, BridgeNonce));
}

TEST(AuthCryptoTest, ProofArgumentErrorsCarryFixedTexts) {
    const Bytes nonce15 = ByteRange(0, 15);
    const Bytes nonce17 = ByteRange(0, 17);
    const Bytes secret31 = ByteRange(0, 31);
    const std::string secretText = "secret must be 32 bytes";
    const std::string nonceText = "nonce must be 16 bytes";
    const std::string codeText = "pair code must be a normalized 26-char base32 code";

    ExpectArgumentError([&] { AuthCrypto::BridgeProof(secret31, ExtNonce, BridgeNonce, InstanceId); }, secretText);
    // The secret is checked before the nonces.
    ExpectArgumentError([&] { AuthCrypto::ExtProof(secret31, nonce15, nonce15, InstanceId); }, secretText);
    ExpectArgumentError([&] { AuthCrypto::BridgeProof(Secret, nonce15, BridgeNonce, InstanceId); }, nonceText);
    ExpectArgumentError([&] { AuthCrypto::BridgeProof(Secret, ExtNonce, nonce17, InstanceId); }, nonceText);
    ExpectArgumentError([&] { AuthCrypto::ExtProof(Secret, ExtNonce, Bytes{}, InstanceId); }, nonceText);
    ExpectArgumentError([&] { AuthCrypto::PairExtProof(Code, nonce17, BridgeNonce); }, nonceText);

    // The code is checked before the nonces, and must already be normalised:
    // a proof never depends on how the user typed the code.
    for (std::string_view code : {"abcdefghijklmnopqrstuvwx27", "ABCD-EFGHIJKLMNOPQRSTUVWX27",
                                  "ABCDEFGHIJKLMNOPQRSTUVWX2", "ABCDEFGHIJKLMNOPQRSTUVWX270", ""}) {
        SCOPED_TRACE(code);
        // Both the code and the first nonce are bad here, and the expected text is the one about
        // the code, which shows the order of the checks.
        ExpectArgumentError([&] { AuthCrypto::PairBridgeProof(code, nonce15, BridgeNonce); }, codeText);
        ExpectArgumentError([&] { AuthCrypto::PairExtProof(code, ExtNonce, BridgeNonce); }, codeText);
    }
}

TEST(AuthCryptoTest, VerifyAcceptsOnlyTheExactLowerCaseProof) {
    const std::string proof = AuthCrypto::ExtProof(Secret, ExtNonce, BridgeNonce, InstanceId);
    EXPECT_TRUE(AuthCrypto::Verify(proof, proof));

    std::string upper = proof;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Holds only if the proof contains a letter; with digits alone the upper-case candidate would
    // equal the proof and be accepted.
    ASSERT_NE(upper, proof);
    std::string lastDiffers = proof;
    lastDiffers.back() = lastDiffers.back() == '0' ? '1' : '0';
    std::string firstDiffers = proof;
    firstDiffers.front() = firstDiffers.front() == '0' ? '1' : '0';
    std::string nonHex = proof;
    // The first letter after the hex digits; the length stays at 64.
    nonHex[10] = 'g';

    // Covers no candidate, wrong lengths of 0, 63 and 65, and strings of the right length that
    // differ in case, in a leading space or in a single character at the start, in the middle or
    // at the end.
    const std::vector<std::optional<std::string>> refused = {std::nullopt,        "",           upper,
                                                             proof.substr(0, 63), proof + "0",  " " + proof.substr(1),
                                                             lastDiffers,         firstDiffers, nonHex};
    for (const auto& candidate : refused) {
        SCOPED_TRACE(candidate.value_or("<none>"));
        EXPECT_FALSE(AuthCrypto::Verify(proof, candidate));
    }
}

TEST(AuthCryptoTest, VerifyRefusesAMalformedExpectedProof) {
    const std::string proof = AuthCrypto::BridgeProof(Secret, ExtNonce, BridgeNonce, InstanceId);
    std::string upper = proof;
    upper[0] = 'A';
    // A malformed expected value is an error of the caller, so it raises instead of returning
    // false as a wrong candidate does. The three are empty, one character short, and of full
    // length with one capital.
    for (const std::string& expected : {std::string(), proof.substr(1), upper}) {
        ExpectArgumentError([&] { AuthCrypto::Verify(expected, proof); },
                            "expected proof must be 64 lowercase hex chars");
    }
}

TEST(AuthCryptoTest, FingerprintIsTheFirstFourDigestBytesInTwoGroups) {
    // The groups are in upper case, unlike the digests from Sha256Hex.
    EXPECT_EQ(AuthCrypto::Fingerprint("bridge-aaaaaaaaaaaaaaaa"), "8A83-CF62");
    // sha256("") = e3b0c442...
    EXPECT_EQ(AuthCrypto::Fingerprint(""), "E3B0-C442");
}

TEST(AuthCryptoTest, PairCodeNormalisationDropsSeparatorsAndUpperCasesAsciiOnly) {
    const std::string expected(Code);
    // Spaces and hyphens may stand anywhere and in any number; once they are dropped, exactly 26
    // characters must remain.
    for (std::string_view typed : {
             "ABCDEFGHIJKLMNOPQRSTUVWX27",
             "abcdefghijklmnopqrstuvwx27",
             "abcd-efgh-ijkl-mnop-qrst-uvwx-27",
             "ABCD EFGH IJKL MNOP QRST UVWX 27",
             "  --aBcD--  eFgH -- ijklmnopqrstuvwx27 - ",
         }) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(AuthCrypto::TryNormalizePairCode(typed), expected);
    }

    // The alphabet is A to Z and 2 to 7, so 0, 1, 8 and 9 are refused. The dotless i is here
    // because Unicode upper-casing would turn it into a plain I. Some literals are split because a
    // hex escape takes in all hex digits that follow it. The one with a zero byte needs its length
    // of 27 spelled out, or the view would end at that byte.
    const std::string_view refusedCodes[] = {
        "",
        "ABCDEFGHIJKLMNOPQRSTUVWX2",   // 25
        "ABCDEFGHIJKLMNOPQRSTUVWX277", // 27
        "ABCDEFGHIJKLMNOPQRSTUVWX20",  // digit 0
        "ABCDEFGHIJKLMNOPQRSTUVWX21",  // digit 1
        "ABCDEFGHIJKLMNOPQRSTUVWX28",
        "ABCDEFGHIJKLMNOPQRSTUVWX29",
        "ABCDEFGHIJKLMNOPQRSTUVWX2\t7", // tab
        "ABCDEFGHIJKLMNOPQRSTUVWX2\xC2\xA0"
        "7",                                 // no-break space
        "ABCDEFGH\xC4\xB1JKLMNOPQRSTUVWX27", // dotless i
        "ABCDEFGH\xC4\xB0JKLMNOPQRSTUVWX27", // capital I with dot
        "ABCDEFGHIJKLMNOPQRSTUVWX2\xE2\x80\x93"
        "7", // en dash
        "\xEF\xBC\xA1"
        "BCDEFGHIJKLMNOPQRSTUVWX27", // fullwidth A
        "ABCDEFGHIJKLMNOPQRSTUVWX2_7",
        "ABCDEFGHIJKLMNOPQRSTUVWX27==",
        std::string_view("ABCDEFGHIJKLMNOPQRSTUVWX2\0"
                         "7",
                         27),
        "ABCDEFGHIJKLMNOPQRSTUVWX2%37",
    };
    for (std::string_view refused : refusedCodes) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(AuthCrypto::TryNormalizePairCode(refused), std::nullopt);
    }
}

TEST(AuthCryptoTest, Base32FollowsRfc4648WithoutPadding) {
    auto text = [](std::string_view s) { return AuthCrypto::EncodeBase32(AuthCrypto::AsBytes(s)); };
    // RFC 4648 section 10 vectors, padding removed.
    EXPECT_EQ(text(""), "");
    EXPECT_EQ(text("f"), "MY");
    EXPECT_EQ(text("fo"), "MZXQ");
    EXPECT_EQ(text("foo"), "MZXW6");
    EXPECT_EQ(text("foob"), "MZXW6YQ");
    EXPECT_EQ(text("fooba"), "MZXW6YTB");
    EXPECT_EQ(text("foobar"), "MZXW6YTBOI");
    // The eight one-bits split into 11111, which is 7, and 111 filled up with two zeros to 11100,
    // which is 28 and written as 4.
    EXPECT_EQ(AuthCrypto::EncodeBase32(Bytes{0xff}), "74");
    EXPECT_EQ(AuthCrypto::EncodeBase32(ByteRange(0, 10)), "AAAQEAYEAUDAOCAJ");
    // 128 bits need 26 characters of 5 bits, the length that pair codes have.
    EXPECT_EQ(AuthCrypto::EncodeBase32(ByteRange(0, 16)).size(), 26u);
}

TEST(AuthCryptoTest, Base64UrlEncodeFollowsRfc4648WithoutPadding) {
    auto text = [](std::string_view s) { return AuthCrypto::EncodeBase64Url(AuthCrypto::AsBytes(s)); };
    EXPECT_EQ(text(""), "");
    EXPECT_EQ(text("f"), "Zg");
    EXPECT_EQ(text("fo"), "Zm8");
    EXPECT_EQ(text("foo"), "Zm9v");
    EXPECT_EQ(text("foob"), "Zm9vYg");
    EXPECT_EQ(text("fooba"), "Zm9vYmE");
    EXPECT_EQ(text("foobar"), "Zm9vYmFy");
    // The bits split into 62, 63 and 60. The first two are the characters in which the URL
    // alphabet differs from the standard one.
    EXPECT_EQ(AuthCrypto::EncodeBase64Url(Bytes{0xfb, 0xff}), "-_8");
}

TEST(AuthCryptoTest, Base64UrlDecodeAcceptsOnlyTheCanonicalSpelling) {
    // 22 characters carry 132 bits, four more than 16 bytes hold; they are zero here, as the
    // canonical spelling requires.
    EXPECT_EQ(AuthCrypto::TryDecodeBase64Url(std::string(22, 'A'), 16), Bytes(16, 0));
    EXPECT_EQ(AuthCrypto::TryDecodeBase64Url("", 0), Bytes{});
    EXPECT_EQ(AuthCrypto::TryDecodeBase64Url("-_8", 2), (Bytes{0xfb, 0xff}));

    const std::string a21(21, 'A');
    const std::string a42(42, 'A');
    struct Case {
        std::string text;
        std::size_t bytes;
    };
    // The byte count is part of each case: 22 characters fit 16 bytes but are refused for 15 or
    // 17. A length of 1 or 5 characters is impossible, since the last one alone carries just 6
    // bits. B and D have the values 1 and 3, so as last characters they set spare bits; accepting
    // them would give one byte string several spellings.
    const std::vector<Case> refused = {
        {a21 + "B", 16}, // unused trailing bits set (2 spare bits)
        {a21 + "D", 16},
        {"AB", 1},         // 4 spare bits
        {"AAB", 2},        // 2 spare bits
        {a21 + "A==", 16}, // padding
        {a21 + "A=", 16},
        {"AA==", 1},
        {a42 + "A", 16}, // 43 characters for 16 bytes
        {a21 + "A", 15},
        {a21 + "A", 17},
        {a21, 16},
        {"A", 0}, // a single character carries no byte
        {"AAAAA", 3},
        {"+/8", 2}, // standard base64 alphabet
        {a21 + "+", 16},
        {a21 + "/", 16},
        {a21 + " ", 16}, // white space
        {" " + a21, 16},
        {"AAAA\nAAAAAAAAAAAAAAAAA", 16},
        {a21 + ".", 16},
        {std::string(21, 'A') + std::string(1, '\0'), 16},
        {"AAAAAAAAAAAAAAAAAAAA\xC3\x80", 16}, // non-ASCII
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AuthCrypto::TryDecodeBase64Url(c.text, c.bytes), std::nullopt);
    }
}

TEST(AuthCryptoTest, Base64UrlRoundTripsEveryLengthAndByte) {
    for (std::size_t length = 0; length <= 70; ++length) {
        Bytes bytes(length);
        // Mixing the length into each byte gives every length its own content; the cast keeps the
        // low eight bits.
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + length * 11 + 0x80);
        const std::string text = AuthCrypto::EncodeBase64Url(bytes);
        // This is four thirds of the length, rounded up: 1 byte gives 2 characters, 3 give 4, and
        // 32 give 43.
        EXPECT_EQ(text.size(), (4 * length + 2) / 3);
        EXPECT_EQ(AuthCrypto::TryDecodeBase64Url(text, length), bytes) << text;
    }
    Bytes all(256);
    for (std::size_t i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(AuthCrypto::TryDecodeBase64Url(AuthCrypto::EncodeBase64Url(all), 256), all);
}

} // namespace
} // namespace Tovra::Bridge::Protocol
