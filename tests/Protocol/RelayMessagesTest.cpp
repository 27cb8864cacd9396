/*
 * Checks the relay messages in both directions and the rules on their members. ParseRelay first
 * binds text to one of several record types by its type member and then validates it, so a refusal
 * can come from either stage; the tests tell them apart by the reason. FirstViolation is also
 * called directly on records built in code. A canonical writer, used here through a visitor, shows
 * that member order in the input leaves no trace in the record.
 */
#include <gtest/gtest.h>

#include "Protocol/ProtocolJson.hpp"
#include "Protocol/ProtocolValidation.hpp"
#include "support/ProtocolTestSupport.hpp"

#include <string>
#include <type_traits>

namespace Tovra::Bridge::Protocol {
namespace {

using Testing::kBytes32Pattern;

// 43 base64url characters carry 258 bits and 32 bytes need 256, so the last character must have
// its two lowest bits clear. "w" has the value 48, binary 110000, and fits.
const std::string kNonce32 = std::string(42, 'n') + "w";
const std::string kRelayToken = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCD4";
// 122 characters carry 732 bits, 4 more than 91 bytes, so only A, Q, g or w can come last. The
// signature below, with 86 characters, and the stream id, with 22, also leave 4 spare bits and
// follow the same rule.
const std::string kSpki = std::string(121, 's') + "Q";
const std::string kSig = std::string(85, '_') + "g";
const std::string kStreamId = "AAAAAAAAAAAAAAAAAAAAAw";
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The daemon never writes relay messages, but each kind has one canonical written form.
std::string Canonical(const IRelayMessage& message) {
    // The visitor receives a const reference, and decay_t strips it to the bare record type for
    // which RecordInfo is looked up.
    return std::visit([](const auto& m) { return RecordInfo<std::decay_t<decltype(m)>>::Write(m); }, message);
}

TEST(RelayMessages, ReadInAnyOrderCanonicalFormHasTableOrderTypeLast) {
    struct Row {
        std::string Text;
        std::string Written;
    };
    // An empty extensionVersion is present and is written back as "", while optional members that
    // are absent, such as mcpUrl in the short RELAY_HOST_RESULT, leave nothing in the written
    // text.
    const Row rows[] = {
        {R"({"type":"RELAY_REGISTER","pair":")" + kRelayToken + R"(","link":")" + kRelayToken +
             R"(","extensionVersion":"","sig":")" + kSig + R"(","spki":")" + kSpki + R"("})",
         R"({"spki":")" + kSpki + R"(","sig":")" + kSig + R"(","extensionVersion":"","link":")" + kRelayToken +
             R"(","pair":")" + kRelayToken + R"(","type":"RELAY_REGISTER"})"},
        {R"({"pair":")" + kRelayToken + R"(","type":"RELAY_DIAL_TOKENS","seq":7})",
         R"({"seq":7,"pair":")" + kRelayToken + R"(","type":"RELAY_DIAL_TOKENS"})"},
        {R"({"kind":"pair","streamId":")" + kStreamId + R"(","type":"RELAY_INCOMING"})",
         R"({"streamId":")" + kStreamId + R"(","kind":"pair","type":"RELAY_INCOMING"})"},
        {R"({"error":"notHosted","mcpUrl":"https://r.example/u/x?y=1","ok":false,"seq":0,"type":"RELAY_HOST_RESULT"})",
         R"({"seq":0,"ok":false,"mcpUrl":"https://r.example/u/x?y=1","error":"notHosted","type":"RELAY_HOST_RESULT"})"},
        {R"({"type":"RELAY_HOST_RESULT","seq":3,"ok":true})", R"({"seq":3,"ok":true,"type":"RELAY_HOST_RESULT"})"},
        {R"({"tokenSha256":")" + kSha + R"(","code":"h~!","seq":2,"type":"RELAY_HOST"})",
         R"({"seq":2,"code":"h~!","tokenSha256":")" + kSha + R"(","type":"RELAY_HOST"})"},
        {R"({"type":"RELAY_STREAM_OPEN"})", R"({"type":"RELAY_STREAM_OPEN"})"},
    };
    for (const auto& row : rows) {
        const auto r = ProtocolJson::ParseRelay(row.Text);
        ASSERT_NE(r.AsOk(), nullptr) << row.Text << " -> " << ToString(r);
        EXPECT_EQ(Canonical(r.AsOk()->Message), row.Written);
        // The canonical form reads back to the same record.
        const auto again = ProtocolJson::ParseRelay(row.Written);
        ASSERT_NE(again.AsOk(), nullptr) << row.Written;
        // Compares the whole parse results, so both the outcome and the record inside must match,
        // whichever member order was read.
        EXPECT_EQ(again, r);
    }
}

// The dialer goes on only for exactly this record; anything beside `type` is refused.
TEST(RelayMessages, StreamOpenIsTheBareObjectOnly) {
    const auto open = ProtocolJson::ParseRelay(R"({"type":"RELAY_STREAM_OPEN"})");
    ASSERT_NE(open.AsOk(), nullptr);
    EXPECT_TRUE(std::holds_alternative<RelayStreamOpen>(open.AsOk()->Message));
    EXPECT_EQ(ToString(open), "Ok { Message = RelayStreamOpen { Type = RELAY_STREAM_OPEN } }");
    // seq, streamId and kind are members of other relay messages, yet they are refused here like
    // the invented x.
    for (const char* text :
         {R"({"type":"RELAY_STREAM_OPEN","seq":1})", R"({"type":"RELAY_STREAM_OPEN","streamId":"x"})",
          R"({"type":"RELAY_STREAM_OPEN","kind":"link"})", R"({"type":"RELAY_STREAM_OPEN","x":{}})"})
        EXPECT_NE(ProtocolJson::ParseRelay(text).AsInvalid(), nullptr) << text;
    // The member x is unknown and also null; the reason shows that the null is what gets reported.
    EXPECT_EQ(ProtocolJson::ParseRelay(R"({"type":"RELAY_STREAM_OPEN","x":null})"),
              RelayParseResult(RelayParseResult::Invalid{"null is not allowed"}));
}

// seq starts at 1 in the dial-token exchange and at 0 in the hosting exchange; the safe
// range is tested before the minimum; only a plain integer literal binds.
TEST(RelayMessages, SeqMinimumPerKind) {
    struct Kind {
        std::string Prefix; // the text up to the seq value
        std::string Suffix;
        int Min;
    };
    // Each prefix and suffix form a valid message except for the number between them, so seq alone
    // decides the outcome.
    const Kind kinds[] = {
        {R"({"type":"RELAY_DIAL_TOKENS","seq":)", "}", 1},
        {R"({"type":"RELAY_TOKENS_OK","seq":)", "}", 1},
        {R"({"type":"RELAY_HOST","code":"c","tokenSha256":")" + kSha + R"(","seq":)", "}", 0},
        {R"({"type":"RELAY_ROTATE","tokenSha256":")" + kSha + R"(","seq":)", "}", 0},
        {R"({"type":"RELAY_UNHOST","seq":)", "}", 0},
        {R"({"type":"RELAY_HOST_RESULT","ok":false,"seq":)", "}", 0},
    };
    for (const auto& kind : kinds) {
        auto read = [&](const std::string& seq) { return ProtocolJson::ParseRelay(kind.Prefix + seq + kind.Suffix); };
        const std::string below = "seq below " + std::to_string(kind.Min);
        EXPECT_NE(read(std::to_string(kind.Min)).AsOk(), nullptr) << kind.Prefix;
        EXPECT_NE(read("9007199254740991").AsOk(), nullptr) << kind.Prefix;
        ASSERT_NE(read(std::to_string(kind.Min - 1)).AsInvalid(), nullptr) << kind.Prefix;
        EXPECT_EQ(read(std::to_string(kind.Min - 1)).AsInvalid()->Reason, below);
        // -9007199254740991 is still inside the safe range, so it is reported as below the
        // minimum; one step further down, the range is reported instead.
        EXPECT_EQ(read("-9007199254740991").AsInvalid()->Reason, below);
        EXPECT_EQ(read("9007199254740992").AsInvalid()->Reason, "seq outside the safe integer range");
        EXPECT_EQ(read("-9007199254740992").AsInvalid()->Reason, "seq outside the safe integer range");
        // 1.0 and 1e0 equal 1 but aren't written as plain integers. 9223372036854775808 is 2^63,
        // which doesn't fit a signed 64-bit integer, so it already fails while binding and never
        // gets to the range check.
        for (const char* unbound : {R"("1")", "1.0", "1e0", "true", "9223372036854775808"}) {
            const auto r = read(unbound);
            ASSERT_NE(r.AsInvalid(), nullptr) << kind.Prefix << unbound;
            // rfind with position 0 looks only at the start of the text and returns 0 just when
            // the reason begins with "seq", as the validator's own reasons do.
            EXPECT_NE(r.AsInvalid()->Reason.rfind("seq", 0), 0u) << "binding, not validation, refuses " << unbound;
        }
    }
}

TEST(RelayMessages, FirstViolationOfEachRuleInOrder) {
    struct Row {
        IRelayMessage Message;
        std::string Expect; // empty: valid
    };
    // Records are filled by position, and optional members left out at the end stay unset. The
    // emoji is one character in four bytes but counts as two, as in UTF-16: 30 letters plus it
    // make 32 and pass, 31 make 33 and fail. Rows with several faults fix the order spki, sig,
    // extensionVersion, link, pair, and seq before code. A code or mcpUrl that is too long is
    // reported as a pattern mismatch, because its limit is part of the pattern.
    const Row rows[] = {
        {RelayChallenge{kNonce32}, ""},
        // 43 base64url characters whose last one leaves low bits set: not 32 canonical bytes.
        {RelayChallenge{std::string(42, 'n') + "B"}, "nonce does not match " + kBytes32Pattern},
        {RelayChallenge{kNonce32 + "="}, "nonce does not match " + kBytes32Pattern},
        {RelayRegister{kSpki, kSig, "1.0.0"}, ""},
        {RelayRegister{kSpki, kSig, ""}, ""},
        {RelayRegister{kSpki, kSig, std::string(32, 'v')}, ""},
        {RelayRegister{kSpki, kSig, std::string(33, 'v')}, "extensionVersion longer than 32"},
        {RelayRegister{kSpki, kSig, std::string(31, 'v') + "\xF0\x9F\x98\x80"}, "extensionVersion longer than 32"},
        {RelayRegister{kSpki, kSig, std::string(30, 'v') + "\xF0\x9F\x98\x80"}, ""},
        // A bad spki and a bad sig: only the spki is reported.
        {RelayRegister{kSpki.substr(1), "sig", std::string(40, 'v')},
         R"(spki does not match ^[A-Za-z0-9_-]{121}[AQgw]\z)"},
        {RelayRegister{kSpki, kSig.substr(0, 85) + "B", std::string(40, 'v')},
         R"(sig does not match ^[A-Za-z0-9_-]{85}[AQgw]\z)"},
        {RelayRegister{kSpki, kSig, std::string(40, 'v'), "x", "x"}, "extensionVersion longer than 32"},
        {RelayRegister{kSpki, kSig, "1", "x", "x"}, "link does not match " + kBytes32Pattern},
        {RelayRegister{kSpki, kSig, "1", kRelayToken, "x"}, "pair does not match " + kBytes32Pattern},
        {RelayRegister{kSpki, kSig, "1", std::nullopt, kRelayToken}, ""},
        {RelayRegistered{"AbCdEfGhIjKlMnOpQrSt_-"}, ""},
        {RelayRegistered{"AbCdEfGhIjKlMnOpQrSt_"}, R"(relayId does not match ^[A-Za-z0-9_-]{22}\z)"},
        {RelayRegistered{"AbCdEfGhIjKlMnOpQrSt_-x"}, R"(relayId does not match ^[A-Za-z0-9_-]{22}\z)"},
        {RelayRegistered{"AbCdEfGhIjKlMnOpQrSt+/"}, R"(relayId does not match ^[A-Za-z0-9_-]{22}\z)"},
        {RelayDialTokens{0, "x", "x"}, "seq below 1"},
        {RelayDialTokens{1, kRelayToken, "x"}, "pair does not match " + kBytes32Pattern},
        {RelayDialTokens{1}, ""},
        {RelayIncoming{kStreamId.substr(0, 21) + "B", RelayStreamKind::Link},
         R"(streamId does not match ^[A-Za-z0-9_-]{21}[AQgw]\z)"},
        {RelayHost{0, std::string(200, '~'), kSha}, ""},
        {RelayHost{0, std::string(201, '~'), kSha}, R"(code does not match ^[!-~]{1,200}\z)"},
        {RelayHost{0, "", kSha}, R"(code does not match ^[!-~]{1,200}\z)"},
        {RelayHost{0, "a b", kSha}, R"(code does not match ^[!-~]{1,200}\z)"},
        {RelayHost{0, "caf\xC3\xA9", kSha}, R"(code does not match ^[!-~]{1,200}\z)"},
        {RelayHost{-1, "a b", "x"}, "seq below 0"},
        {RelayHost{0, "c", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"},
         R"(tokenSha256 does not match ^[0-9a-f]{64}\z)"},
        {RelayRotate{5, kSha.substr(1)}, R"(tokenSha256 does not match ^[0-9a-f]{64}\z)"},
        // No rule ties ok, mcpUrl and error together.
        {RelayHostResult{0, false}, ""},
        {RelayHostResult{0, true, std::nullopt, RelayHostError::Failed}, ""},
        {RelayHostResult{0, true, std::string(300, 'u')}, ""},
        {RelayHostResult{0, true, std::string(301, 'u')}, R"(mcpUrl does not match ^[!-~]{1,300}\z)"},
        {RelayHostResult{0, true, "https://r.example/a b"}, R"(mcpUrl does not match ^[!-~]{1,300}\z)"},
        {RelayHostResult{0, true, ""}, R"(mcpUrl does not match ^[!-~]{1,300}\z)"},
        {RelayStreamOpen{}, ""},
        {RelayPing{}, ""},
        {RelayPong{}, ""},
    };
    // Validation gets the variant and not a single record type, so the check must also pick the
    // rules that belong to the record it holds.
    for (const auto& row : rows)
        EXPECT_EQ(ProtocolValidation::FirstViolation(row.Message).value_or(""), row.Expect) << ToString(row.Message);
}

TEST(RelayMessages, EnumerationsAndBooleansBindOnlyTheirExactForms) {
    // The prefix stops right before the value of kind, so the loop can also try a bare number in
    // its place.
    const std::string incoming = R"({"type":"RELAY_INCOMING","streamId":")" + kStreamId + R"(","kind":)";
    EXPECT_NE(ProtocolJson::ParseRelay(incoming + R"("link"})").AsOk(), nullptr);
    for (const char* kind : {R"("Pair")", R"("PAIR")", R"("")", "0"})
        EXPECT_NE(ProtocolJson::ParseRelay(incoming + kind + "}").AsInvalid(), nullptr) << kind;

    const std::string result = R"({"type":"RELAY_HOST_RESULT","seq":1,)";
    EXPECT_NE(ProtocolJson::ParseRelay(result + R"("ok":false,"error":"timeout"})").AsOk(), nullptr);
    // A misspelt error, a string and a number in place of the boolean are refused, with no
    // conversion to a nearby value. The last tail leaves ok out altogether.
    for (const char* tail : {R"("ok":false,"error":"Timeout"})", R"("ok":"true"})", R"("ok":1})", R"("error":"busy"})"})
        EXPECT_NE(ProtocolJson::ParseRelay(result + tail).AsInvalid(), nullptr) << tail;
}

} // namespace
} // namespace Tovra::Bridge::Protocol
