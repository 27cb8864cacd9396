/*
 * These tests fix how JSON text becomes a message and how a record becomes text. Reading runs
 * through ordered steps (syntax and depth, type lookup, null check, binding, validation), and the
 * outcome is Ok, Unknown or Invalid depending on the step that stops it. Writing validates first
 * and then emits members in declared order through JsonWriter, whose escaping rules are tested
 * directly. Single records outside a message go through ParseValue, which validates, or
 * RecordInfo, which reads without validating. The last test checks that text forms for display
 * leave the pairing secret out.
 */
#include <gtest/gtest.h>

#include "Protocol/JsonError.hpp"
#include "Protocol/ProtocolJson.hpp"

#include <string>

namespace Tovra::Bridge::Protocol {
namespace {

std::string Describe(const ParseResult& r) { return ToString(r); }

// The members stand in written order and the optional openerPageId is left out, so this text works
// both as input and as expected output. Tests that need openerPageId cut off the closing brace and
// append the member, which relies on the brace being the last character.
const std::string kPageJson =
    R"({"pageId":"page_abcdefghijklmnop","windowId":1,"index":0,"url":"https://x","title":"t","active":true,)"
    R"("status":"complete","controllable":true,"incognito":false})";

// The same text gives three outcomes because each entry point looks the type up in its own map. A
// type known only to another channel comes back as Unknown with its name, not as Invalid.
TEST(ProtocolJsonRead, ChannelsHaveTheirOwnMaps) {
    const auto ping = ProtocolJson::Parse(R"({"type":"PING"})");
    ASSERT_NE(ping.AsOk(), nullptr) << Describe(ping);
    EXPECT_TRUE(std::holds_alternative<Ping>(ping.AsOk()->Message));
    EXPECT_EQ(ToString(ping), "Ok { Message = Ping { Type = PING } }");

    const auto native = ProtocolJson::ParseNative(R"({"type":"PING"})");
    ASSERT_NE(native.AsUnknown(), nullptr);
    EXPECT_EQ(native.AsUnknown()->Type, "PING");
    const auto relay = ProtocolJson::ParseRelay(R"({"type":"PING"})");
    ASSERT_NE(relay.AsUnknown(), nullptr);
    EXPECT_EQ(ToString(relay), "Unknown { Type = PING }");
}

// Each row: text, expected case ("ok", "unknown:<type>", "invalid:<reason>" or "invalid" for any reason).
struct ReadCase {
    const char* Text;
    const char* Expect;
};

// The fixture holds no state; each ReadCase row in the instantiation below becomes a test of its
// own.
class ReadOrder : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadOrder, DecidesAtTheRightStep) {
    const auto& c = GetParam();
    const auto r = ProtocolJson::Parse(c.Text);
    const std::string expect = c.Expect;
    if (expect == "ok") {
        EXPECT_NE(r.AsOk(), nullptr) << Describe(r);
    } else if (expect.starts_with("unknown:")) {
        ASSERT_NE(r.AsUnknown(), nullptr) << Describe(r);
        // Both prefixes, "unknown:" and "invalid:", are 8 characters long, so the same offset
        // works here and in the last branch. The bare "invalid" has to be handled before that
        // branch, because it has only 7 characters and substr(8) would throw.
        EXPECT_EQ(r.AsUnknown()->Type, expect.substr(8));
    } else if (expect == "invalid") {
        EXPECT_NE(r.AsInvalid(), nullptr) << Describe(r);
    } else {
        ASSERT_NE(r.AsInvalid(), nullptr) << Describe(r);
        EXPECT_EQ(r.AsInvalid()->Reason, expect.substr(8));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOrder,
    ::testing::Values(
        ReadCase{R"({"type":"ping"})", "unknown:ping"},
        // The map lookup runs before the null walk and before binding.
        ReadCase{R"({"type":"NOPE","x":null,"y":[1,2]})", "unknown:NOPE"},
        ReadCase{R"({"type":null})", "invalid:missing type"}, ReadCase{R"({"type":5})", "invalid:missing type"},
        ReadCase{R"({"Type":"PING"})", "invalid:missing type"}, ReadCase{"{}", "invalid:missing type"},
        ReadCase{"[]", "invalid:missing type"}, ReadCase{R"("PING")", "invalid:missing type"},
        // The type of a repeated member is its last occurrence.
        ReadCase{R"({"type":"PONG","type":"PING"})", "ok"},
        ReadCase{R"({"type":"PING","type":7})", "invalid:missing type"}, ReadCase{R"({"type":"P\u0049NG"})", "ok"},
        // Member names are case-sensitive; undeclared members are refused.
        ReadCase{R"({"type":"PING","Type":"PING"})", "invalid"},
        // Nulls anywhere, also in an optional member and in a shadowed duplicate.
        ReadCase{R"({"type":"PONG","uploadDir":null})", "invalid:null is not allowed"},
        ReadCase{R"({"type":"PONG","uploadDir":null,"uploadDir":"x"})", "invalid:null is not allowed"},
        ReadCase{R"({"type":"PING","x":[[[null]]]})", "invalid:null is not allowed"},
        ReadCase{R"({"type":"PONG","uploadDir":"null"})", "ok"},
        // Strict numbers.
        ReadCase{
            R"({"type":"HELLO","protocolVersion":1.0,"browserInstanceId":"a-abcdefgh","extensionVersion":"1","extNonce":"AAAAAAAAAAAAAAAAAAAAAA"})",
            "invalid"},
        ReadCase{
            R"({"type":"HELLO","protocolVersion":1e3,"browserInstanceId":"a-abcdefgh","extensionVersion":"1","extNonce":"AAAAAAAAAAAAAAAAAAAAAA"})",
            "invalid"},
        ReadCase{
            R"({"type":"HELLO","protocolVersion":"5","browserInstanceId":"a-abcdefgh","extensionVersion":"1","extNonce":"AAAAAAAAAAAAAAAAAAAAAA"})",
            "invalid"},
        ReadCase{
            R"({"type":"HELLO","protocolVersion":9223372036854775808,"browserInstanceId":"a-abcdefgh","extensionVersion":"1","extNonce":"AAAAAAAAAAAAAAAAAAAAAA"})",
            "invalid"},
        ReadCase{
            R"({"type":"HELLO","protocolVersion":-0,"browserInstanceId":"a-abcdefgh","extensionVersion":"1","extNonce":"AAAAAAAAAAAAAAAAAAAAAA"})",
            "ok"},
        // Binding succeeds, then validation speaks.
        ReadCase{
            R"({"type":"HELLO","protocolVersion":9007199254740992,"browserInstanceId":"a-abcdefgh","extensionVersion":"1","extNonce":"AAAAAAAAAAAAAAAAAAAAAA"})",
            "invalid:protocolVersion outside the safe integer range"},
        ReadCase{R"({"type":"HELLO","protocolVersion":1,"browserInstanceId":"a-abcdefgh","extensionVersion":"1"})",
                 "invalid"},
        ReadCase{
            R"({"type":"HELLO","protocolVersion":true,"browserInstanceId":"a-abcdefgh","extensionVersion":"1","extNonce":"AAAAAAAAAAAAAAAAAAAAAA"})",
            "invalid"},
        // Syntax: comments, trailing commas, unterminated strings, nothing.
        ReadCase{R"({"type":"PING"} // x)", "invalid"}, ReadCase{R"({"type":"PING",})", "invalid"},
        ReadCase{R"({"type":"PING)", "invalid"}, ReadCase{"   ", "invalid"}, ReadCase{"", "invalid"},
        ReadCase{R"({"type":"PING"} {})", "invalid"}, ReadCase{R"({"type":"\ud800"})", "invalid"}));

TEST(ProtocolJsonRead, DepthLimitIs64) {
    // Each loop runs depth - 1 times because the root object is the first level. nested(3) gives
    // {"type":"NOPE","x":[[]]}: one object and two arrays.
    auto nested = [](int depth) {
        std::string inner;
        for (int i = 1; i < depth; ++i) inner += "[";
        for (int i = 1; i < depth; ++i) inner += "]";
        return std::string(R"({"type":"NOPE","x":)") + (depth > 1 ? inner : "0") + "}";
    };
    EXPECT_NE(ProtocolJson::Parse(nested(64)).AsUnknown(), nullptr); // root object + 63 arrays
    // NOPE is not in the map, yet one level too many gives Invalid instead of Unknown, so the
    // depth is checked before the type is looked up.
    EXPECT_NE(ProtocolJson::Parse(nested(65)).AsInvalid(), nullptr);
}

TEST(ProtocolJsonRead, EnumerationsReadOnlyTheirExactWireString) {
    // The status is inserted as raw JSON, quotes included, so that a row can also pass the number
    // 0.
    auto page = [](std::string status) {
        return R"({"type":"PAGE_UPSERT","page":{"pageId":"page_abcdefghijklmnop","windowId":1,"index":0,"url":"u","title":"t","active":true,"status":)" +
               status + R"(,"controllable":true,"incognito":false}})";
    };
    EXPECT_NE(ProtocolJson::Parse(page(R"("complete")")).AsOk(), nullptr);
    EXPECT_NE(ProtocolJson::Parse(page(R"("\u0063omplete")")).AsOk(), nullptr);
    for (const char* bad : {R"("Complete")", R"(" complete")", R"("complete ")", R"("")", "0"})
        EXPECT_NE(ProtocolJson::Parse(page(bad)).AsInvalid(), nullptr) << bad;
}

TEST(ProtocolJsonRead, RegisterBrowserReportsTheFirstBrokenPageUnprefixed) {
    // The upper-case letters after page_ are the only fault in this page, and it stands second,
    // behind a valid one. The expected reason names neither the list nor the index.
    const std::string bad =
        R"({"pageId":"page_ABCDEFGHIJKLMNOP","windowId":1,"index":0,"url":"u","title":"t","active":true,"status":"loading","controllable":true,"incognito":false})";
    const std::string text =
        R"({"type":"REGISTER_BROWSER","metadata":{"browserName":"b","extensionVersion":"1"},"pages":[)" + kPageJson +
        "," + bad + R"(],"ledgerEpoch":"abcdefghijklmnopqrstuvwxyz"})";
    const auto r = ProtocolJson::Parse(text);
    ASSERT_NE(r.AsInvalid(), nullptr) << Describe(r);
    EXPECT_EQ(r.AsInvalid()->Reason, R"(pageId does not match ^page_[a-z2-7]{16}\z)");
}

TEST(ProtocolJsonWrite, RequiredMembersInOrderTypeLastOptionalOnlyWhenPresent) {
    EXPECT_EQ(ProtocolJson::Serialize(Accept{}), R"({"type":"ACCEPT"})");
    EXPECT_EQ(ProtocolJson::Serialize(IMessage{Ready{}}), R"({"type":"READY"})");
    EXPECT_EQ(ProtocolJson::Serialize(Ready{"1.2.3"}), R"({"bridgeVersion":"1.2.3","type":"READY"})");
    // TovraError is a plain record and not a message, so its text has no type member of its own
    // and is obtained from RecordInfo.
    TovraError error{ErrorCode::PageNotFound, "This browser has no open page with this pageId.", true, "page_list"};
    EXPECT_EQ(
        RecordInfo<TovraError>::Write(error),
        R"({"code":"PAGE_NOT_FOUND","message":"This browser has no open page with this pageId.","recoverable":true,"suggestedAction":"page_list"})");
    // Presence decides whether an optional member is written, not its value: false still appears,
    // while the reset suggestedAction vanishes. Dialog is written before actionDispatched although
    // it is set later here. Its type member comes first, since type goes last only in messages.
    error.ActionDispatched = false;
    error.SuggestedAction.reset();
    error.Dialog = DialogInfo{DialogType::Beforeunload, "leave?"};
    EXPECT_EQ(
        RecordInfo<TovraError>::Write(error),
        R"({"code":"PAGE_NOT_FOUND","message":"This browser has no open page with this pageId.","recoverable":true,"dialog":{"type":"beforeunload","message":"leave?"},"actionDispatched":false})");
}

TEST(ProtocolJsonWrite, RefusesARecordThatBreaksItsRules) {
    try {
        // One unit above the limit of 1024, so this also pins the limit named in the message.
        ProtocolJson::Serialize(Pong{std::string(1025, 'x')});
        FAIL() << "expected a refusal";
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "refusing to send PONG: uploadDir longer than 1024");
    }
    EXPECT_THROW(ProtocolJson::Serialize(IMessage{PageRemoved{"nope"}}), InvalidOperationError);
}

TEST(ProtocolJsonWrite, RoundTripsEveryHandshakeKindByteForByte) {
    const std::string texts[] = {
        R"({"protocolVersion":19,"browserInstanceId":"chrome1-abcdefgh","extensionVersion":"1.0.0","extNonce":"AAAAAAAAAAAAAAAAAAAAAQ","type":"HELLO"})",
        R"({"bridgeNonce":"AAAAAAAAAAAAAAAAAAAAAg","bridgeProof":")" + std::string(64, 'a') +
            R"(","type":"CHALLENGE"})",
        R"({"extProof":")" + std::string(64, '0') + R"(","type":"AUTH"})",
        R"({"metadata":{"browserName":"Chromium","extensionVersion":"2","profileName":"Work \u00A0 \uD83D\uDE00"},"pages":[)" +
            kPageJson + R"(],"ledgerEpoch":"abcdefghijklmnopqrstuvwxyz","type":"REGISTER_BROWSER"})",
        R"({"uploadDir":"/home/u/Uploads","type":"PONG"})",
        R"({"page":)" + kPageJson.substr(0, kPageJson.size() - 1) +
            R"(,"openerPageId":"page_abcdefghijklmnop"},"type":"PAGE_UPSERT"})",
    };
    for (const auto& text : texts) {
        const auto r = ProtocolJson::Parse(text);
        ASSERT_NE(r.AsOk(), nullptr) << text << " -> " << Describe(r);
        EXPECT_EQ(ProtocolJson::Serialize(r.AsOk()->Message), text);
    }
}

TEST(ProtocolJsonWrite, EscapingRule) {
    // tab, U+FEFF, é, <, U+2028, NBSP, a private-use character, DEL, a C1 control, U+1F600.
    const std::string in = "\t\xEF\xBB\xBF\xC3\xA9<\xE2\x80\xA8\xC2\xA0\xEE\x80\x80\x7F\xC2\x85\xF0\x9F\x98\x80&'+`";
    JsonWriter w;
    w.String(in);
    // Characters above U+FFFF are written as a surrogate pair: 0x1F600 - 0x10000 is 0xF600, whose
    // upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00. The letter é and the signs
    // <, &, ', + and ` stay literal in this default style.
    EXPECT_EQ(w.Text(), R"("\t\uFEFFé<\u2028\u00A0\uE000\u007F\u0085\uD83D\uDE00&'+`")");
    // Format characters other than U+FEFF stay literal: soft hyphen, zero-width space, ZWJ, LRM.
    const std::string literal = "\xC2\xAD\xE2\x80\x8B\xE2\x80\x8D\xE2\x80\x8E";
    JsonWriter w2;
    w2.String(literal);
    EXPECT_EQ(w2.Text(), "\"" + literal + "\"");
    JsonWriter w3;
    // 0xC3 starts a two-byte sequence that never ends. The writer throws on such input and puts no
    // replacement character in its place.
    EXPECT_THROW(w3.String("\xC3"), JsonError);
}

TEST(ProtocolJsonWrite, AsciiOnlyStyleEscapesNonAsciiAndHtmlSensitiveCharacters) {
    JsonWriter w(JsonWriter::Style{.AsciiOnly = true});
    w.String("/home/\xC3\xA9 <a&b> 'q' \"x\" 1+1 `c` \\ \t\xF0\x9F\x98\x80");
    EXPECT_EQ(
        w.Text(),
        R"("/home/\u00E9 \u003Ca\u0026b\u003E \u0027q\u0027 \u0022x\u0022 1\u002B1 \u0060c\u0060 \\ \t\uD83D\uDE00")");
}

TEST(ProtocolJsonWrite, EachFormEscapesACharacterWhereverItStandsInALongRun) {
    // Runs are scanned eight bytes at a time: every offset of a word must see the character.
    struct Row {
        char Character;
        const char* Plain;     // as the plain form writes it
        const char* AsciiOnly; // as the ASCII-only form writes it
    };
    // The space row is the counter-check: it lies right after the last control character, 0x1F,
    // and must stay literal in both forms. An off-by-one in the control range would show here.
    const Row rows[] = {
        {'"', R"(\")", R"(\u0022)"},
        {'\\', R"(\\)", R"(\\)"},
        {'\x01', R"(\u0001)", R"(\u0001)"},
        {'\x1F', R"(\u001F)", R"(\u001F)"},
        {'\x7F', R"(\u007F)", R"(\u007F)"},
        {'&', "&", R"(\u0026)"},
        {'\'', "'", R"(\u0027)"},
        {'+', "+", R"(\u002B)"},
        {'<', "<", R"(\u003C)"},
        {'>', ">", R"(\u003E)"},
        {'`', "`", R"(\u0060)"},
        {' ', " ", " "},
    };
    for (const auto& row : rows) {
        // Twenty characters make two full words of eight and a rest of four, so the position
        // visits each offset of a word twice and also the tail, which is too short for a full
        // word.
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text(20, 'a');
            text[at] = row.Character;
            for (const bool ascii : {false, true}) {
                JsonWriter w(JsonWriter::Style{.AsciiOnly = ascii});
                w.String(text);
                // For position 3 this gives a quote, three a's, the escaped form, 19 - 3 = 16 a's
                // and a quote. A character that is lost, doubled or moved changes the text.
                const std::string expected = "\"" + std::string(at, 'a') + (ascii ? row.AsciiOnly : row.Plain) +
                                             std::string(19 - at, 'a') + "\"";
                EXPECT_EQ(w.Text(), expected) << int(row.Character) << " at " << at << (ascii ? " ascii" : "");
            }
        }
    }
}

// The result depends on the Unicode version behind the writer's category data. A table older than
// 16.0 would treat U+0897 as unassigned and escape it, and a later one that assigns U+0378 would
// leave that literal, so these rows must be looked at again when the table is updated.
TEST(ProtocolJsonWrite, Unicode16AssignmentsStayLiteralUnassignedAreEscaped) {
    struct Row {
        const char* Utf8;
        const char* Written;
    };
    // The double backslash puts the six characters of the escape into the expected text; with a
    // single one the compiler would read a character name.
    const Row rows[] = {
        {"\xE0\xA2\x97", "\xE0\xA2\x97"}, // U+0897, new in 16.0
        {"\xE1\xB2\x89", "\xE1\xB2\x89"}, // U+1C89
        {"\xE2\xBF\xBF", "\xE2\xBF\xBF"}, // U+2FFF
        {"\xEA\x9F\x8B", "\xEA\x9F\x8B"}, // U+A7CB
        {"\xCD\xB8", "\\u0378"},          // unassigned
        {"\xEF\xBF\xBE", "\\uFFFE"},      // noncharacter
        {"\xEF\xB7\x90", "\\uFDD0"},
    };
    for (const auto& row : rows) {
        JsonWriter w;
        w.String(row.Utf8);
        EXPECT_EQ(w.Text(), std::string("\"") + row.Written + "\"") << row.Written;
    }
}

// ParseValue reads one record without a type member and reports each failure as an empty optional,
// with no reason. The bad openerPageId shows that pattern rules are applied here as well, and that
// null is refused even for an optional member.
TEST(ProtocolJsonValue, StoredRecords) {
    EXPECT_TRUE(ProtocolJson::ParseValue<Page>(kPageJson).has_value());
    EXPECT_FALSE(ProtocolJson::ParseValue<Page>("[" + kPageJson + "]"));
    EXPECT_FALSE(
        ProtocolJson::ParseValue<Page>(kPageJson.substr(0, kPageJson.size() - 1) + R"(,"openerPageId":null})"));
    EXPECT_FALSE(ProtocolJson::ParseValue<Page>(kPageJson.substr(0, kPageJson.size() - 1) + R"(,"openerPageId":"x"})"));
    EXPECT_FALSE(ProtocolJson::ParseValue<Page>("not json"));
}

// Read only binds. The message of 2000 characters passes although validation limits it to 1024,
// and a null dialog counts as absent, which ParseValue would refuse. A null in a required member,
// an enumeration value in the wrong case and a root that is no object still throw, so callers that
// need the rules must validate separately.
TEST(ProtocolJsonInfo, ReadsWithoutValidationAndNullAsAbsent) {
    const auto error = RecordInfo<TovraError>::Read(R"({"code":"AUTH_FAILED","message":")" + std::string(2000, 'm') +
                                                    R"(","recoverable":false,"dialog":null})");
    EXPECT_EQ(error.Code, ErrorCode::AuthFailed);
    EXPECT_FALSE(error.Dialog.has_value());
    EXPECT_THROW(RecordInfo<TovraError>::Read(R"({"code":"AUTH_FAILED","message":null,"recoverable":false})"),
                 JsonError);
    EXPECT_THROW(RecordInfo<TovraError>::Read(R"({"code":"auth_failed","message":"m","recoverable":false})"),
                 JsonError);
    EXPECT_THROW(RecordInfo<TovraError>::Read("[]"), JsonError);
}

} // namespace
} // namespace Tovra::Bridge::Protocol

namespace Tovra::Bridge::Protocol {
namespace {

TEST(ProtocolJsonText, SecretsNeverAppearInTextForms) {
    const std::string secret = "SECRETSECRETSECRETSECRETSECRETSECRETSECRET";
    const PairDone done{secret, "bridge-abcdefghijklmnop"};
    EXPECT_EQ(ToString(done).find(secret), std::string::npos) << ToString(done);
    // Finding the bridgeId proves that the text form has content; otherwise an empty string would
    // pass the check above.
    EXPECT_NE(ToString(done).find("bridge-abcdefghijklmnop"), std::string::npos);
    // This secret has to be in valid form, because Serialize and Parse both validate. The one
    // above has only 42 characters and goes to ToString alone. The second check covers the text of
    // a whole ParseResult, which prints the message inside it.
    const auto parsed = ProtocolJson::Parse(
        ProtocolJson::Serialize(PairDone{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "bridge-abcdefghijklmnop"}));
    ASSERT_NE(parsed.AsOk(), nullptr);
    EXPECT_EQ(ToString(parsed).find("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), std::string::npos);
}

} // namespace
} // namespace Tovra::Bridge::Protocol
