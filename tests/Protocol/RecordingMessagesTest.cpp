/*
 * Checks the recording messages from wire text to record and back. Text is first bound to typed
 * records by ProtocolJson, which refuses wrong types, unknown members and nulls; the bound record
 * then goes through ProtocolValidation, which reports only the first broken rule. Serialize runs
 * the same rules before it writes and throws instead of sending a bad message. Several tables
 * combine two or more faults in one record, so the expected text also fixes the order of the
 * checks.
 */
#include <gtest/gtest.h>

#include "Protocol/JsonError.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Protocol/ProtocolValidation.hpp"
#include "support/ProtocolTestSupport.hpp"

#include <string>

namespace Tovra::Bridge::Protocol {
namespace {

using Testing::kEmoji;
using Testing::kNonEmptyPattern;
using Testing::kWordPattern;

// A valid version-4 UUID: the third group starts with 4 and the fourth with a. The bad ids further
// down are this one with a single aspect changed.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The end is \z and not $, because $ would also match before a final newline. The same text is
// part of the expected violations, so it has to equal the validator's pattern character for
// character.
const std::string kIdPattern = R"(^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\z)";
// The first class covers the host part and shuts out "/", "?", "#" and "@"; the second covers the
// path and lets "/" and "@" through. Both shut out control characters and a list of Unicode spaces
// and invisible characters.
const std::string kRecordingUrlPattern =
    R"(^https?://[^\u0000-\u0020\u007F-\u00A0\u1680\u180E\u2000-\u200B\u2028\u2029\u202F\u205F\u3000\uFEFF/?#@]+(/[^\u0000-\u0020\u007F-\u00A0\u1680\u180E\u2000-\u200B\u2028\u2029\u202F\u205F\u3000\uFEFF?#]*)?\z)";

// Gives a step that passes every check, so a row built on it can fail only for the fault it adds.
RecordingStep ClickStep() {
    return RecordingStep{
        .Kind = RecordingStepKind::Click, .Url = "https://shop.example/cart", .Role = "button", .Name = "Buy"};
}

// Leaves Gap unset, since only the first four members are given. The id, name and time are valid,
// which leaves the steps as the only possible cause of a violation.
Recording WithSteps(std::vector<RecordingStep> steps) {
    return Recording{kId, "Checkout", 1700000000000, std::move(steps)};
}

// Turns "no violation" into an empty string, so valid and invalid rows can share one comparison.
// The parameter is generic because whole recordings, single steps and REC_SAVED records are all
// passed in.
std::string RecordingViolation(const auto& record) { return ProtocolValidation::FirstViolation(record).value_or(""); }

// Every member of a step, each step kind, non-BMP text and gap false.
const std::string kFullRecording =
    R"({"recordingId":")" + kId +
    R"(","name":"Order \uD83D\uDE00 again","createdAt":1700000000123,"steps":[)"
    R"({"kind":"click","url":"https://shop.example","role":"link","name":"Shop","path":["main","nav"]},)"
    R"({"kind":"fill","url":"http://shop.example/form/a","role":"textbox","slot":"email"},)"
    R"({"kind":"select","url":"https://shop.example/form","role":"combobox","name":"Size","option":"XL \u00A0 wide"},)"
    R"({"kind":"press","url":"https://shop.example/form","key":"Enter","mods":["ctrl","shift","alt","meta"]},)"
    R"({"kind":"unresolved","url":"https://shop.example/form","why":"typedText"}],"gap":false})";

TEST(RecordingMessages, RoundTripByteForByte) {
    // These texts must already be in the writer's own form for the comparison to hold: members in
    // its order, type last, and escapes with upper-case hex digits.
    const std::string texts[] = {
        R"({"recording":)" + kFullRecording + R"(,"type":"REC_SAVE"})",
        R"({"recordingId":")" + kId + R"(","type":"REC_SAVED"})",
        R"({"recordingId":")" + kId +
            R"(","error":{"code":"INTERNAL_ERROR","message":"the recording is not valid","recoverable":false},"type":"REC_SAVED"})",
    };
    for (const auto& text : texts) {
        const auto r = ProtocolJson::Parse(text);
        ASSERT_NE(r.AsOk(), nullptr) << text << " -> " << ToString(r);
        // Compares text and not records, so a changed member order or escape fails here even if it
        // would read back to an equal message.
        EXPECT_EQ(ProtocolJson::Serialize(r.AsOk()->Message), text);
    }
}

// A recordings file is exactly the written form of one Recording, read back strictly.
TEST(RecordingMessages, RecordingsFileForm) {
    const auto recording = ProtocolJson::ParseValue<Recording>(kFullRecording);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->CreatedAt, 1700000000123);
    ASSERT_TRUE(recording->Gap.has_value());
    EXPECT_FALSE(*recording->Gap);
    EXPECT_EQ(RecordInfo<Recording>::Write(*recording), kFullRecording);

    // Ends in an open comma so that each tail below completes the object. It also puts createdAt
    // after steps, unlike the written form, which shows that reading doesn't depend on member
    // order.
    const std::string head =
        R"({"recordingId":")" + kId + R"(","name":"n","steps":[{"kind":"click","url":"https://a"}],)";
    EXPECT_TRUE(ProtocolJson::ParseValue<Recording>(head + R"("createdAt":0})"));
    // 1.7e12 and 1700000000000.0 are whole numbers, yet their spelling rules them out.
    // 9007199254740992 is 2^53, one past the largest accepted time. A null gap isn't taken as an
    // absent one, and type belongs to the message around a recording, not to the recording.
    for (const char* bad :
         {R"("createdAt":"1700000000000"})", R"("createdAt":1.7e12})", R"("createdAt":1700000000000.0})",
          R"("createdAt":-1})", R"("createdAt":9007199254740992})", R"("createdAt":0,"gap":null})",
          R"("createdAt":0,"gap":"false"})", R"("createdAt":0,"type":"REC_SAVE"})"})
        EXPECT_FALSE(ProtocolJson::ParseValue<Recording>(head + bad)) << bad;
}

TEST(RecordingMessages, GapAbsentAndGapFalseAreDifferent) {
    auto absent = WithSteps({ClickStep()});
    auto isFalse = absent;
    isFalse.Gap = false;
    auto isTrue = absent;
    isTrue.Gap = true;
    // Gap has three states: unset, false and true. Treating unset as false would make these two
    // equal and lose the difference.
    EXPECT_NE(absent, isFalse);
    const auto body = [](const Recording& r) { return RecordInfo<Recording>::Write(r); };
    // Searching the whole text for "gap" works only while no name, URL or role in the sample
    // contains those letters.
    EXPECT_EQ(body(absent).find("gap"), std::string::npos);
    EXPECT_TRUE(body(isFalse).ends_with(R"(],"gap":false})"));
    EXPECT_TRUE(body(isTrue).ends_with(R"(],"gap":true})"));
    for (const auto& r : {absent, isFalse, isTrue}) {
        // Sends each state through the full message path, so neither the writer nor the reader may
        // drop a false or invent one for an unset gap.
        const auto back = ProtocolJson::Parse(ProtocolJson::Serialize(RecSave{r}));
        ASSERT_NE(back.AsOk(), nullptr);
        EXPECT_EQ(back.AsOk()->Message, IMessage{RecSave{r}});
    }
}

TEST(RecordingMessages, RecordingChecksInOrder) {
    auto rec = [](std::string id, std::string name, std::int64_t createdAt, std::vector<RecordingStep> steps) {
        return Recording{std::move(id), std::move(name), createdAt, std::move(steps)};
    };
    // 201 steps is one over the limit, and each one also has a refused URL scheme, so the expected
    // text tells which check came first.
    std::vector<RecordingStep> badSteps(201, RecordingStep{.Kind = RecordingStepKind::Click, .Url = "ftp://x"});
    struct Row {
        Recording Value;
        std::string Expect;
    };
    // An emoji counts as two characters of a name: 78 letters plus one make 80 and pass, 79 plus
    // one make 81 and fail. The order is recordingId, name, createdAt, steps; the upper-case id
    // row breaks all four rules and reports only the id. For createdAt, the safe range is tested
    // before the minimum.
    const Row rows[] = {
        {rec(kId, "n", 0, {ClickStep()}), ""},
        {rec(kId, std::string(80, 'n'), 9007199254740991, std::vector<RecordingStep>(200, ClickStep())), ""},
        {rec(kId, std::string(78, 'n') + kEmoji, 0, {ClickStep()}), ""},
        {rec(kId, std::string(79, 'n') + kEmoji, 0, {ClickStep()}), "name longer than 80"},
        {rec(kId, "", 0, {ClickStep()}), "name does not match " + kNonEmptyPattern},
        {rec(kId, " ", 0, {ClickStep()}), ""},
        // Each recording id form that is not a lower-case version-4 UUID.
        {rec("0F8FAD5B-D9CB-469F-A165-70867728950E", "", -1, {}), "recordingId does not match " + kIdPattern},
        {rec("0f8fad5bd9cb469fa16570867728950e", "n", 0, {ClickStep()}), "recordingId does not match " + kIdPattern},
        {rec("0f8fad5b-d9cb-569f-a165-70867728950e", "n", 0, {ClickStep()}),
         "recordingId does not match " + kIdPattern},
        {rec("0f8fad5b-d9cb-469f-c165-70867728950e", "n", 0, {ClickStep()}),
         "recordingId does not match " + kIdPattern},
        {rec("{" + kId + "}", "n", 0, {ClickStep()}), "recordingId does not match " + kIdPattern},
        {rec(kId, std::string(81, 'n'), -1, {}), "name longer than 80"},
        {rec(kId, "n", 9007199254740992, {}), "createdAt outside the safe integer range"},
        {rec(kId, "n", -1, {}), "createdAt below 0"},
        {rec(kId, "n", 0, {}), "steps has fewer than 1 items"},
        // The count is tested before any step.
        {rec(kId, "n", 0, badSteps), "steps has more than 200 items"},
    };
    for (const auto& row : rows) EXPECT_EQ(RecordingViolation(row.Value), row.Expect) << row.Value.RecordingId;
}

// Steps are checked through their recording; a bad step's text carries no index or prefix.
TEST(RecordingMessages, StepChecksInOrderReportedUnprefixed) {
    struct Row {
        RecordingStep Step;
        std::string Expect;
    };
    const std::string url = "https://a.example/p";
    const Row rows[] = {
        // A click that carries an option passes here; the store tests which members fit a kind.
        {{.Kind = RecordingStepKind::Click, .Url = url, .Option = "x"}, ""},
        {{.Kind = RecordingStepKind::Click, .Url = "https://" + std::string(2040, 'h')}, ""},
        {{.Kind = RecordingStepKind::Click, .Url = "https://" + std::string(2041, 'h'), .Role = "1"},
         "url longer than 2048"},
        {{.Kind = RecordingStepKind::Click, .Url = "https://a?b", .Role = "1"},
         "url does not match " + kRecordingUrlPattern},
        {{.Kind = RecordingStepKind::Click, .Url = url, .Role = "row1", .Name = ""},
         "role does not match " + kWordPattern},
        {{.Kind = RecordingStepKind::Click, .Url = url, .Role = ""}, "role does not match " + kWordPattern},
        {{.Kind = RecordingStepKind::Click, .Url = url, .Role = std::string(65, 'r')},
         "role does not match " + kWordPattern},
        {{.Kind = RecordingStepKind::Click, .Url = url, .Name = std::string(200, 'n')}, ""},
        {{.Kind = RecordingStepKind::Click, .Url = url, .Name = std::string(199, 'n') + kEmoji},
         "name longer than 200"},
        {{.Kind = RecordingStepKind::Click, .Url = url, .Name = "", .Path = std::vector<std::string>(13, "x")},
         "name does not match " + kNonEmptyPattern},
        {{.Kind = RecordingStepKind::Click, .Url = url, .Path = std::vector<std::string>(12, "main")}, ""},
        {{.Kind = RecordingStepKind::Click, .Url = url, .Path = std::vector<std::string>(13, "1")},
         "path has more than 12 items"},
        {{.Kind = RecordingStepKind::Click, .Url = url, .Path = std::vector<std::string>{"main", "h1"}},
         "path[] does not match " + kWordPattern},
        {{.Kind = RecordingStepKind::Click, .Url = url, .Path = std::vector<std::string>{"top-nav"}},
         "path[] does not match " + kWordPattern},
        {{.Kind = RecordingStepKind::Click, .Url = url, .Path = std::vector<std::string>{""}, .Slot = ""},
         "path[] does not match " + kWordPattern},
        {{.Kind = RecordingStepKind::Fill, .Url = url, .Slot = std::string(80, 's')}, ""},
        {{.Kind = RecordingStepKind::Fill, .Url = url, .Slot = std::string(81, 's'), .Option = ""},
         "slot longer than 80"},
        {{.Kind = RecordingStepKind::Fill, .Url = url, .Slot = "", .Option = ""},
         "slot does not match " + kNonEmptyPattern},
        {{.Kind = RecordingStepKind::Select, .Url = url, .Option = std::string(201, 'o')}, "option longer than 200"},
        {{.Kind = RecordingStepKind::Select, .Url = url, .Option = ""}, "option does not match " + kNonEmptyPattern},
        {{.Kind = RecordingStepKind::Press,
          .Url = url,
          .Key = RecordingKey::Tab,
          .Mods = std::vector<RecordingModifier>(4, RecordingModifier::Ctrl)},
         ""},
        {{.Kind = RecordingStepKind::Press,
          .Url = url,
          .Key = RecordingKey::Tab,
          .Mods = std::vector<RecordingModifier>(5, RecordingModifier::Ctrl)},
         "mods has more than 4 items"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RecordingViolation(row.Step), row.Expect) << row.Step.Url;
        // The same step is checked again in third place behind two valid ones, so a validator that
        // looked only at the first step would fail here.
        EXPECT_EQ(RecordingViolation(WithSteps({ClickStep(), ClickStep(), row.Step})), row.Expect) << row.Step.Url;
    }
}

TEST(RecordingMessages, StepUrlShape) {
    struct Row {
        std::string Url;
        bool Valid;
    };
    // The byte sequences are UTF-8: C3 A9 is a plain letter and passes, while C2 A0, E2 80 8B and
    // EF BB BF encode U+00A0, U+200B and U+FEFF, which the pattern excludes. The literal with C2
    // A0 is split in two because the "e" of "example" would otherwise be read as another hex digit
    // of the escape.
    const Row rows[] = {
        {"https://shop.example", true},
        {"http://shop.example:8080/a/b.html", true},
        {"https://shop.example/", true},
        {"https://[::1]/x", true},
        {"https://shop.example/caf\xC3\xA9", true},
        {"https://shop.example/a?b=1", false},
        {"https://shop.example/a#top", false},
        {"https://shop.example?x", false},
        {"https://user:pw@shop.example/", false},
        {"https://shop.example/a@b", true}, // "@" is refused in the host part only
        {"HTTPS://shop.example/", false},
        {"Https://shop.example/", false},
        {"ftp://shop.example/", false},
        {"https://", false},
        {"https:///path", false},
        {"https://shop example/", false},
        {"https://shop.example/a b", false},
        {"https://shop\xC2\xA0"
         "example/",
         false},
        {"https://shop.example/\xE2\x80\x8B", false},
        {"https://shop.example/\xEF\xBB\xBF", false},
        {"https://shop.example/\n", false},
    };
    for (const auto& row : rows) {
        const auto v = RecordingViolation(RecordingStep{.Kind = RecordingStepKind::Click, .Url = row.Url});
        // Each refused URL has to fail on the pattern itself; another violation text, such as one
        // about length, would not count.
        EXPECT_EQ(v, row.Valid ? "" : "url does not match " + kRecordingUrlPattern) << row.Url;
    }
}

TEST(RecordingMessages, EnumerationsReadOnlyTheirWireStrings) {
    // Pastes the step text into the array unchanged, so a caller can also pass two steps separated
    // by a comma, as the last call does.
    auto save = [](const std::string& step) {
        return ProtocolJson::Parse(R"({"type":"REC_SAVE","recording":{"recordingId":")" + kId +
                                   R"(","name":"n","createdAt":1,"steps":[)" + step + "]}}");
    };
    EXPECT_NE(save(R"({"kind":"press","url":"https://a","key":"Enter","mods":["meta"]})").AsOk(), nullptr);
    EXPECT_NE(save(R"({"kind":"unresolved","url":"https://a","why":"noTarget"})").AsOk(), nullptr);
    // Wire strings are case-sensitive, and list items are checked as strictly as single members.
    // The last two steps carry an unknown member and leave out the required kind.
    for (const char* step :
         {R"({"kind":"press","url":"https://a","key":"enter"})",
          R"({"kind":"press","url":"https://a","mods":["Ctrl"]})", R"({"kind":"Click","url":"https://a"})",
          R"({"kind":"unresolved","url":"https://a","why":"typedtext"})",
          R"({"kind":"click","url":"https://a","path":[1]})", R"({"kind":"click","url":"https://a","mods":[null]})",
          R"({"kind":"click","url":"https://a","index":0})", R"({"url":"https://a"})"})
        EXPECT_NE(save(step).AsInvalid(), nullptr) << step;
    // A step's violation becomes the reason of the whole message, unprefixed.
    const auto r = save(R"({"kind":"click","url":"https://a"},{"kind":"click","url":"https://a","role":"x y"})");
    ASSERT_NE(r.AsInvalid(), nullptr);
    EXPECT_EQ(r.AsInvalid()->Reason, "role does not match " + kWordPattern);
}

TEST(RecordingMessages, SavedChecksAndRefusal) {
    // One character over the limit of 1024, so this error is invalid wherever it is nested.
    const TovraError longMessage{ErrorCode::InternalError, std::string(1025, 'm'), false};
    EXPECT_EQ(RecordingViolation(RecSaved{kId}), "");
    // Dropping the first digit breaks the id as well, and the id is reported before the nested
    // error is looked at.
    EXPECT_EQ(RecordingViolation(RecSaved{kId.substr(1), longMessage}), "recordingId does not match " + kIdPattern);
    EXPECT_EQ(RecordingViolation(RecSaved{kId, longMessage}), "message longer than 1024");
    try {
        // The call has to throw. FAIL records a fatal failure and returns from the test, so it
        // can't end up in the catch block below.
        ProtocolJson::Serialize(IMessage{RecSaved{kId, longMessage}});
        FAIL() << "expected a refusal";
    } catch (const InvalidOperationError& e) {
        // The exception names the message type and then repeats the violation text unchanged, so a
        // change in either wording shows up here.
        EXPECT_STREQ(e.what(), "refusing to send REC_SAVED: message longer than 1024");
    }
    try {
        ProtocolJson::Serialize(RecSave{WithSteps({})});
        FAIL() << "expected a refusal";
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "refusing to send REC_SAVE: steps has fewer than 1 items");
    }
}

} // namespace
} // namespace Tovra::Bridge::Protocol
