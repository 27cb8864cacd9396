/*
 * Pins the rules for page commands and their replies: value limits and patterns, strict reading,
 * byte-exact writing, version requirements and routing. The rule tests start from a valid record,
 * change it and compare the first violation with an exact text, so the order of the checks counts
 * as much as the limits. Reading and writing then go through ProtocolJson, where the same rules
 * decide whether a text is accepted or a record may be sent. The last tests cover the lookup
 * tables of ProtocolInfo, the page id of a command, and record equality and text.
 */
#include <gtest/gtest.h>

#include "Protocol/GeneratedTables.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Protocol/ProtocolValidation.hpp"
#include "support/ProtocolTestSupport.hpp"

#include <string>
#include <vector>

namespace Tovra::Bridge::Protocol {
namespace {

using Testing::kEmoji;
using Testing::kNonEmptyPattern;
using Testing::kPage;
using Testing::kReq;
using Testing::kUnsafe;
using Testing::kWordPattern;

// Sixteen characters from the second half of the base32 alphabet, where the page id in the JSON
// texts uses the first half. Two distinct valid ids let a test tell which record a value came
// from.
const std::string kPage2 = "page_qrstuvwxyz234567";
const std::string kSnap = "snap_abcdefghijklmnop";
// Seven digits at the end is the longest counter that the cursor pattern takes; the refused case
// below has eight.
const std::string kCursor = "cur_abcdefghijklmnop_1234567";

// The patterns end in \z and not in $, because $ can also match just before a final line feed. The
// cases with a trailing line feed depend on this. The pattern texts here are compared with the
// error messages, so they must equal the validator's patterns exactly.
constexpr const char* kReqPattern = R"(^req_[a-z2-7]{16}\z)";
constexpr const char* kPagePattern = R"(^page_[a-z2-7]{16}\z)";
constexpr const char* kSnapPattern = R"(^snap_[a-z2-7]{16}\z)";
// Allows A1 to A999999. The first digit cannot be 0, so A0 and A01 are refused, and so is the
// seven-digit A1000000.
constexpr const char* kRefPattern = R"(^A[1-9][0-9]{0,5}\z)";
constexpr const char* kCursorPattern = R"(^cur_[a-z2-7]{16}_[0-9]{1,7}\z)";
// At least one character and at most two pads at the end. The pattern does not look at the total
// length, so it does not prove that the text is a whole number of four-character groups.
constexpr const char* kBase64Pattern = R"(^[A-Za-z0-9+/]+={0,2}\z)";
constexpr const char* kUrlPattern =
    R"(^https?://[^\u0000-\u0020\u007F-\u00A0\u1680\u180E\u2000-\u200B\u2028\u2029\u202F\u205F\u3000\uFEFF]+\z)";
// An ordinary literal, since the middle dot is given by its UTF-8 bytes C2 B7; the backslash of \z
// has to be doubled for that reason. The name after the dot has one leading letter or digit and up
// to 63 more characters, 64 in total.
constexpr const char* kGroupPattern = "^Tovra \xC2\xB7 [a-z0-9][a-z0-9_-]{0,63}\\z";
// F[1-9] and F1[0-2] together give F1 to F12, so F0 and F13 fail. Letters and digits need their
// prefix: KeyA passes, while a bare A or Keya does not.
constexpr const char* kKeyCodePattern =
    R"(^(Key[A-Z]|Digit[0-9]|F[1-9]|F1[0-2]|Enter|Escape|Tab|Backspace|Delete|Insert|ArrowUp|ArrowDown|ArrowLeft|ArrowRight|Home|End|PageUp|PageDown|Space)\z)";
// The path must be absolute and have at least one character after the slash. Spaces are allowed;
// control characters are not.
constexpr const char* kPosixPathPattern = R"(^/[^\u0000-\u001f\u007f]+\z)";
// Looser than the pattern for navigation: the scheme may be in any letter case, and beyond ASCII
// spaces and controls nothing is shut out, so a backslash passes as well.
constexpr const char* kFetchPattern = R"(^[Hh][Tt][Tt][Pp][Ss]?://[^\u0000-\u0020\u007f]+\z)";
constexpr const char* kFileNamePattern = R"(^[^/\\\u0000-\u001f\u007f]+\z)";
// Both halves take 1 to 64 characters. The longest match is 64 + 1 + 64 = 129, which is the
// separate length limit on mimeType.
constexpr const char* kMimePattern = R"(^[A-Za-z0-9!#$&^_.+-]{1,64}/[A-Za-z0-9!#$&^_.+-]{1,64}\z)";

// Gives the message for a pattern violation. For an item of a list the member is written with
// empty brackets, as in files[], so the message does not tell which item was bad.
std::string Fails(std::string_view member, std::string_view pattern) {
    return std::string(member) + " does not match " + std::string(pattern);
}

// Valid records to start each case from.
ActionResult Action() { return ActionResult{kReq, true, {}}; }
// Has 300 elements and 20000 characters, well inside their ranges, so a case that changes one
// limit cannot trip over the other.
CmdSnapshot Snapshot() { return CmdSnapshot{kReq, kPage, SnapshotMode::Full, false, 300, 20000}; }
// The empty url, title and lines are valid values, which lets a case fill in just the member that
// it tests.
SnapshotResult SnapshotReply() { return SnapshotResult{kReq, kSnap, "", "", "", false, 0}; }
CmdGetText GetText() { return CmdGetText{kReq, kPage, 20000}; }
CmdScreenshot Screenshot() { return CmdScreenshot{kReq, kPage, false, ImageFormat::Png}; }
// The data is a short valid base64 text; its content is not decoded by these cases.
ScreenshotResult ScreenshotReply() { return ScreenshotResult{kReq, ImageFormat::Png, "QUJD", 10, 10, false}; }
CmdPointer Click() { return CmdPointer{kReq, kPage, PointerAction::Click, kSnap, "A12"}; }
CmdType TypeText() { return CmdType{kReq, kPage, "hello", 0}; }
// Leaves the named key empty, so the chord is the one key given. Neither code nor modifiers is
// checked here, which allows deliberately bad chords such as F0 with -1.
CmdPressKey Chord(std::string code, std::int64_t modifiers) {
    return CmdPressKey{kReq, kPage, std::nullopt, KeyChord{std::move(code), modifiers}};
}
CmdScroll Scroll() { return CmdScroll{kReq, kPage, ScrollDirection::Down, 600}; }
CmdDrag Drag() { return CmdDrag{kReq, kPage, kSnap, "A1", "A2"}; }
CmdResize Resize() { return CmdResize{kReq, kPage, false, 800, 600}; }
CmdNavigate Navigate(std::string url) { return CmdNavigate{kReq, kPage, NavigateAction::Url, std::move(url)}; }
// Leaves the url empty; the case that tests url before groupTitle adds one afterwards.
CmdOpenPage Open(std::string groupTitle) { return CmdOpenPage{kReq, false, std::nullopt, std::move(groupTitle)}; }
CmdWait Wait() { return CmdWait{kReq, kPage, WaitKind::Text, 10000, "Saved"}; }
// Numbers the references from A1, so FillForm(3) has A1, A2 and A3. A count of 0 or 21 builds a
// form just outside the permitted 1 to 20 fields.
CmdFillForm FillForm(std::size_t count) {
    CmdFillForm form{kReq, kPage, kSnap, {}};
    for (std::size_t i = 0; i < count; ++i) form.Fields.push_back(FormField{"A" + std::to_string(i + 1), "v"});
    return form;
}
FillFormResult FillFormReply() { return FillFormResult{kReq, {FormFieldValue{"A1", "v"}}}; }
CmdUpload UploadFiles(std::vector<std::string> files) { return CmdUpload{kReq, kPage, kSnap, "A3", std::move(files)}; }
// The files member is passed as absent, not as an empty list. An empty list would be a violation
// of its own and would be reported before the urls.
CmdUpload UploadUrls(std::vector<UploadUrl> urls) {
    return CmdUpload{kReq, kPage, kSnap, "A3", std::nullopt, std::move(urls)};
}
CmdLocate Locate() { return CmdLocate{kReq, kPage, "button", "Save", {"main", "form"}}; }

// Takes the record by value, lets the caller change that copy, and moves it into the message
// variant. The change can be a generic lambda, because T is known from the record. Several changes
// in one lambda are joined with commas.
template <class T, class F>
IMessage With(T record, F change) {
    change(record);
    return IMessage{std::move(record)};
}

// One row of the rule tests. The name is printed when the row fails, so it should say which value
// is special.
struct ViolationCase {
    const char* Name;
    IMessage Message;
    std::string Expect; // empty: valid
};

// Uses EXPECT, so one failing row does not hide the others. An absent violation is turned into an
// empty string, which matches the way a valid row is written.
void ExpectCases(const std::vector<ViolationCase>& cases) {
    for (const auto& c : cases) {
        const auto violation = ProtocolValidation::FirstViolation(c.Message);
        EXPECT_EQ(violation.value_or(""), c.Expect) << c.Name;
    }
}

// Covers the replies to actions and the command error. A list is first checked for its size and
// then item by item, and a number first for the safe integer range and then for its bounds. With
// 21 page ids of which one is malformed, the count is therefore what gets reported.
TEST(PageCommandRules, FrameReplies) {
    const std::vector<ViolationCase> cases{
        {"empty newPageIds", IMessage{Action()}, ""},
        {"20 newPageIds", With(Action(), [](auto& r) { r.NewPageIds.assign(20, kPage); }), ""},
        {"21 newPageIds", With(Action(), [](auto& r) { r.NewPageIds.assign(21, kPage); }),
         "newPageIds has more than 20 items"},
        {"21 newPageIds, one bad: count only",
         With(Action(), [](auto& r) { r.NewPageIds.assign(21, kPage), r.NewPageIds[3] = "x"; }),
         "newPageIds has more than 20 items"},
        {"upper-case page id item",
         With(Action(),
              [](auto& r) {
                  // The valid id comes first, so the case also shows that the check goes on past
                  // the first item.
                  r.NewPageIds = {kPage, "page_ABCDEFGHIJKLMNOP"};
              }),
         Fails("newPageIds[]", kPagePattern)},
        {"scrollX at bounds", With(Action(), [](auto& r) { r.ScrollX = 1000000000, r.ScrollY = -1000000000; }), ""},
        {"scrollX above", With(Action(), [](auto& r) { r.ScrollX = 1000000001; }), "scrollX above 1000000000"},
        {"scrollX below", With(Action(), [](auto& r) { r.ScrollX = -1000000001; }), "scrollX below -1000000000"},
        {"scrollX unsafe", With(Action(), [](auto& r) { r.ScrollX = kUnsafe; }),
         "scrollX outside the safe integer range"},
        {"scrollY unsafe negative", With(Action(), [](auto& r) { r.ScrollY = -kUnsafe; }),
         "scrollY outside the safe integer range"},
        {"url 2048", With(Action(), [](auto& r) { r.Url = std::string(2048, 'u'); }), ""},
        {"url 2049", With(Action(), [](auto& r) { r.Url = std::string(2049, 'u'); }), "url longer than 2048"},
        {"value 10001", With(Action(), [](auto& r) { r.Value = std::string(10001, 'v'); }), "value longer than 10000"},
        {"pageId bad", With(Action(), [](auto& r) { r.PageId = "page_"; }), Fails("pageId", kPagePattern)},
        {"outOfRange min 33: unprefixed",
         With(Action(),
              [](auto& r) {
                  // A violation inside the nested note is reported as min, without outOfRange in
                  // front of it.
                  r.OutOfRange = RangeNote{RangeSide::Above, std::string(33, '9')};
              }),
         "min longer than 32"},
        {"outOfRange max 33",
         With(Action(),
              [](auto& r) {
                  // The min of 1 is valid here, so the check reaches max; with both too long, min
                  // would hide it.
                  r.OutOfRange = RangeNote{RangeSide::Below, "1", std::string(33, '9')};
              }),
         "max longer than 32"},
        {"request id with a trailing line feed", With(Action(), [](auto& r) { r.RequestId = kReq + "\n"; }),
         Fails("requestId", kReqPattern)},
        // Two faults: the listed order decides.
        {"bad requestId before long url",
         With(Action(), [](auto& r) { r.RequestId = "req_", r.Url = std::string(3000, 'u'); }),
         Fails("requestId", kReqPattern)},
        {"scrollY before outOfRange",
         With(Action(),
              [](auto& r) {
                  // Both members are bad. scrollY is expected to win because it is checked before
                  // the note.
                  r.ScrollY = -1000000001, r.OutOfRange = RangeNote{RangeSide::Above, std::string(40, '1')};
              }),
         "scrollY below -1000000000"},
        {"error message 1024",
         IMessage{CommandError{kReq, TovraError{ErrorCode::InternalError, std::string(1024, 'm'), false}}}, ""},
        {"error message 1025",
         IMessage{CommandError{kReq, TovraError{ErrorCode::InternalError, std::string(1025, 'm'), false}}},
         "message longer than 1024"},
        {"error dialog message 1001",
         IMessage{CommandError{kReq, TovraError{ErrorCode::DialogOpen, "m", true, std::nullopt,
                                                DialogInfo{DialogType::Prompt, std::string(1001, 'd')}}}},
         "message longer than 1000"},
        {"error requestId before error",
         IMessage{CommandError{"req_x", TovraError{ErrorCode::InternalError, std::string(1025, 'm'), false}}},
         Fails("requestId", kReqPattern)},
    };
    // The two message limits differ: the text of an error may have 1024 units, that of its dialog
    // 1000. Both are reported under the plain name message, so the number is what tells them
    // apart.
    ExpectCases(cases);
}

// Lengths count UTF-16 units, not bytes or characters. A character outside the BMP takes two units
// but four bytes in UTF-8: 799998 letters plus the emoji are exactly 800000 units and pass,
// although they take 800002 bytes. One letter more makes 800001 and fails.
TEST(PageCommandRules, SnapshotTextScreenshot) {
    // Length is tested before the pattern, so 5000001 exclamation marks are reported as too long
    // and not as bad base64. The two rows of exactly 5000000 characters get past the length check
    // and make the pattern run over the whole text, once with a match and once with a bad last
    // character.
    const std::vector<ViolationCase> cases{
        {"defaults", IMessage{Snapshot()}, ""},
        {"maxElements 2000", With(Snapshot(), [](auto& c) { c.MaxElements = 2000; }), ""},
        {"maxElements 2001", With(Snapshot(), [](auto& c) { c.MaxElements = 2001; }), "maxElements above 2000"},
        {"maxElements 0", With(Snapshot(), [](auto& c) { c.MaxElements = 0; }), "maxElements below 1"},
        {"maxTextChars 999", With(Snapshot(), [](auto& c) { c.MaxTextChars = 999; }), "maxTextChars below 1000"},
        {"maxTextChars 100000", With(Snapshot(), [](auto& c) { c.MaxTextChars = 100000; }), ""},
        {"cursor", With(Snapshot(), [](auto& c) { c.Cursor = kCursor; }), ""},
        {"cursor of 8 digits", With(Snapshot(), [](auto& c) { c.Cursor = "cur_abcdefghijklmnop_12345678"; }),
         Fails("cursor", kCursorPattern)},
        {"pageId before maxElements", With(Snapshot(), [](auto& c) { c.PageId = kSnap, c.MaxElements = 0; }),
         Fails("pageId", kPagePattern)},

        {"empty url, title and lines", IMessage{SnapshotReply()}, ""},
        {"title 257", With(SnapshotReply(), [](auto& r) { r.Title = std::string(257, 't'); }), "title longer than 256"},
        {"elementCount 2001", With(SnapshotReply(), [](auto& r) { r.ElementCount = 2001; }), "elementCount above 2000"},
        {"elementCount -1", With(SnapshotReply(), [](auto& r) { r.ElementCount = -1; }), "elementCount below 0"},
        {"lines 800000 units with a non-BMP character",
         With(SnapshotReply(), [](auto& r) { r.Lines = std::string(799998, 'l') + kEmoji; }), ""},
        {"lines 800001 units with a non-BMP character",
         With(SnapshotReply(), [](auto& r) { r.Lines = std::string(799999, 'l') + kEmoji; }),
         "lines longer than 800000"},
        // elementCount comes before cursor among the members but after it among the checks.
        {"cursor before elementCount",
         With(SnapshotReply(), [](auto& r) { r.ElementCount = 2001, r.Cursor = "cur_x"; }),
         Fails("cursor", kCursorPattern)},
        {"snapshotId before url",
         With(SnapshotReply(), [](auto& r) { r.SnapshotId = "snap_x", r.Url = std::string(2049, 'u'); }),
         Fails("snapshotId", kSnapPattern)},

        {"maxChars 100001", With(GetText(), [](auto& c) { c.MaxChars = 100001; }), "maxChars above 100000"},
        {"maxChars 0", With(GetText(), [](auto& c) { c.MaxChars = 0; }), "maxChars below 1"},
        // maxChars is declared before ref but checked after it.
        {"ref before maxChars", With(GetText(), [](auto& c) { c.MaxChars = 0, c.Ref = "A0"; }),
         Fails("ref", kRefPattern)},
        {"ref without snapshotId", With(GetText(), [](auto& c) { c.Ref = "A999999"; }), ""},
        {"ref of seven digits", With(GetText(), [](auto& c) { c.Ref = "A1000000"; }), Fails("ref", kRefPattern)},

        {"text 100000 units", IMessage{TextResult{kReq, std::string(99998, 't') + kEmoji, true}}, ""},
        {"text 100001 units", IMessage{TextResult{kReq, std::string(99999, 't') + kEmoji, true}},
         "text longer than 100000"},

        {"element screenshot", With(Screenshot(), [](auto& c) { c.SnapshotId = kSnap, c.Ref = "A1"; }), ""},
        {"screenshot snapshotId", With(Screenshot(), [](auto& c) { c.SnapshotId = "snap_"; }),
         Fails("snapshotId", kSnapPattern)},
        {"screenshot ref", With(Screenshot(), [](auto& c) { c.Ref = "a1"; }), Fails("ref", kRefPattern)},

        {"padded base64", With(ScreenshotReply(), [](auto& r) { r.Data = "QQ=="; }), ""},
        {"empty data", With(ScreenshotReply(), [](auto& r) { r.Data = ""; }), Fails("data", kBase64Pattern)},
        {"three pad characters", With(ScreenshotReply(), [](auto& r) { r.Data = "Q==="; }),
         Fails("data", kBase64Pattern)},
        {"url-safe alphabet", With(ScreenshotReply(), [](auto& r) { r.Data = "ab-_"; }), Fails("data", kBase64Pattern)},
        {"data 5000001 whatever its characters",
         With(ScreenshotReply(), [](auto& r) { r.Data = std::string(5000001, '!'); }), "data longer than 5000000"},
        // The longest image matches in one pass, without reaching a match limit.
        {"data 5000000", With(ScreenshotReply(), [](auto& r) { r.Data = std::string(4999998, 'Q') + "=="; }), ""},
        {"data 5000000, bad last character",
         With(ScreenshotReply(), [](auto& r) { r.Data = std::string(4999999, 'Q') + "-"; }),
         Fails("data", kBase64Pattern)},
        {"width 0", With(ScreenshotReply(), [](auto& r) { r.Width = 0; }), "width below 1"},
        {"height 2001", With(ScreenshotReply(), [](auto& r) { r.Height = 2001; }), "height above 2000"},
        {"cssWidth without cssHeight", With(ScreenshotReply(), [](auto& r) { r.CssWidth = 100000; }), ""},
        {"cssHeight 0", With(ScreenshotReply(), [](auto& r) { r.CssHeight = 0; }), "cssHeight below 1"},
        {"data before width", With(ScreenshotReply(), [](auto& r) { r.Width = 0, r.Data = "Q Q"; }),
         Fails("data", kBase64Pattern)},
    };
    // The cases with two bad members fix the order of the checks. It does not always follow the
    // order of the members: maxChars stands before ref in the record but is checked after it.
    ExpectCases(cases);
}

// The rules look at members one by one and not at how they combine. A click with both a reference
// and a point, with no target at all or with a snapshotId alone is valid here, and so is a key
// press with neither a key nor a chord.
TEST(PageCommandRules, PointerAndKeyboard) {
    // The modifiers form a four-bit mask, so 15 is the largest value and 16 is refused. For a
    // chord, code is checked before modifiers: F0 with -1 breaks both rules and is reported for
    // its code.
    const std::vector<ViolationCase> cases{
        {"plain click", IMessage{Click()}, ""},
        {"point corners", With(Click(), [](auto& c) { c.X = 0, c.Y = 10000; }), ""},
        {"x 10001", With(Click(), [](auto& c) { c.X = 10001; }), "x above 10000"},
        {"x -1", With(Click(), [](auto& c) { c.X = -1; }), "x below 0"},
        {"y unsafe before bounds", With(Click(), [](auto& c) { c.Y = -kUnsafe; }), "y outside the safe integer range"},
        {"clickCount 0", With(Click(), [](auto& c) { c.ClickCount = 0; }), "clickCount below 1"},
        {"clickCount 4", With(Click(), [](auto& c) { c.ClickCount = 4; }), "clickCount above 3"},
        {"modifiers 15", With(Click(), [](auto& c) { c.Modifiers = 15; }), ""},
        {"modifiers 16", With(Click(), [](auto& c) { c.Modifiers = 16; }), "modifiers above 15"},
        {"x 20000 and clickCount 9", With(Click(), [](auto& c) { c.X = 20000, c.ClickCount = 9; }), "x above 10000"},
        {"both targets", With(Click(), [](auto& c) { c.X = 1, c.Y = 1; }), ""},
        {"no target", With(Click(), [](auto& c) { c.SnapshotId.reset(), c.Ref.reset(); }), ""},
        {"snapshotId alone", With(Click(), [](auto& c) { c.Ref.reset(); }), ""},

        {"fill value 10000", IMessage{CmdFill{kReq, kPage, kSnap, "A1", std::string(10000, 'v')}}, ""},
        {"fill value 10001", IMessage{CmdFill{kReq, kPage, kSnap, "A1", std::string(10001, 'v')}},
         "value longer than 10000"},
        {"fill ref before value", IMessage{CmdFill{kReq, kPage, kSnap, "A01", std::string(10001, 'v')}},
         Fails("ref", kRefPattern)},

        {"select neither", IMessage{CmdSelectOption{kReq, kPage, kSnap, "A1"}}, ""},
        {"select both", IMessage{CmdSelectOption{kReq, kPage, kSnap, "A1", "v", "l"}}, ""},
        {"select label 1001", IMessage{CmdSelectOption{kReq, kPage, kSnap, "A1", std::nullopt, std::string(1001, 'l')}},
         "label longer than 1000"},
        {"select value before label",
         IMessage{CmdSelectOption{kReq, kPage, kSnap, "A1", std::string(1001, 'v'), std::string(1001, 'l')}},
         "value longer than 1000"},

        {"empty text with a reference",
         With(TypeText(), [](auto& c) { c.Text = "", c.SnapshotId = kSnap, c.Ref = "A1"; }), ""},
        {"text 10000", With(TypeText(), [](auto& c) { c.Text = std::string(10000, 't'); }), ""},
        {"text 10001", With(TypeText(), [](auto& c) { c.Text = std::string(10001, 't'); }), "text longer than 10000"},
        {"delayMs 500", With(TypeText(), [](auto& c) { c.DelayMs = 500; }), ""},
        {"delayMs 501", With(TypeText(), [](auto& c) { c.DelayMs = 501; }), "delayMs above 500"},
        {"text 10000 with delayMs 600",
         With(TypeText(), [](auto& c) { c.Text = std::string(10000, 't'), c.DelayMs = 600; }), "delayMs above 500"},
        {"delayMs before snapshotId", With(TypeText(), [](auto& c) { c.DelayMs = -1, c.SnapshotId = "x"; }),
         "delayMs below 0"},

        {"named key", IMessage{CmdPressKey{kReq, kPage, KeyName::ControlA}}, ""},
        {"neither key nor chord", IMessage{CmdPressKey{kReq, kPage}}, ""},
        {"chord ArrowLeft 10", IMessage{Chord("ArrowLeft", 10)}, ""},
        {"chord modifiers 15", IMessage{Chord("F12", 15)}, ""},
        {"chord modifiers 16", IMessage{Chord("Digit0", 16)}, "modifiers above 15"},
        {"chord bare letter", IMessage{Chord("A", 0)}, Fails("code", kKeyCodePattern)},
        {"chord F13", IMessage{Chord("F13", 0)}, Fails("code", kKeyCodePattern)},
        {"chord lower-case key", IMessage{Chord("Keya", 0)}, Fails("code", kKeyCodePattern)},
        {"chord failing twice reports code", IMessage{Chord("F0", -1)}, Fails("code", kKeyCodePattern)},
        {"pageId before chord", With(Chord("F0", 0), [](auto& c) { c.PageId = ""; }), Fails("pageId", kPagePattern)},
    };
    // A select may carry value, label, both or neither. In the case where both have 1001 units,
    // value is reported because it comes first.
    ExpectCases(cases);
}

// The scroll members have their own ranges: amount runs from 1 to 10000, the target position up to
// 10000000, and the wheel position atX and atY up to 10000. Mixing a direction with a position, or
// leaving out both, is no violation at this level.
TEST(PageCommandRules, ScrollDragResize) {
    // The positional initialisers follow the member order. A scroll takes direction, amount, x and
    // y after the two ids; a drag takes snapshotId, ref, toRef, x, y, toX and toY. In the drag
    // case with 1, 1, 10001, 1 the bad number is therefore toX.
    const std::vector<ViolationCase> cases{
        {"wheel", IMessage{Scroll()}, ""},
        {"amount 1", With(Scroll(), [](auto& c) { c.Amount = 1; }), ""},
        {"amount 10000", With(Scroll(), [](auto& c) { c.Amount = 10000; }), ""},
        {"amount 0", With(Scroll(), [](auto& c) { c.Amount = 0; }), "amount below 1"},
        {"amount 10001", With(Scroll(), [](auto& c) { c.Amount = 10001; }), "amount above 10000"},
        {"amount unsafe", With(Scroll(), [](auto& c) { c.Amount = kUnsafe; }), "amount outside the safe integer range"},
        {"position corners", IMessage{CmdScroll{kReq, kPage, std::nullopt, std::nullopt, 0, 10000000}}, ""},
        {"x -1", IMessage{CmdScroll{kReq, kPage, std::nullopt, std::nullopt, -1, 0}}, "x below 0"},
        {"y 10000001", IMessage{CmdScroll{kReq, kPage, std::nullopt, std::nullopt, 0, 10000001}}, "y above 10000000"},
        {"atX atY 10000", With(Scroll(), [](auto& c) { c.AtX = 10000, c.AtY = 0; }), ""},
        {"atX 10001", With(Scroll(), [](auto& c) { c.AtX = 10001; }), "atX above 10000"},
        {"atY 10001", With(Scroll(), [](auto& c) { c.AtY = 10001; }), "atY above 10000"},
        {"scroll ref", With(Scroll(), [](auto& c) { c.SnapshotId = kSnap, c.Ref = "B1"; }), Fails("ref", kRefPattern)},
        {"identifiers only", IMessage{CmdScroll{kReq, kPage}}, ""},
        {"direction without amount", IMessage{CmdScroll{kReq, kPage, ScrollDirection::Up}}, ""},
        {"direction with x", With(Scroll(), [](auto& c) { c.X = 5; }), ""},
        {"amount before atX", With(Scroll(), [](auto& c) { c.AtX = 10001, c.Amount = 0; }), "amount below 1"},

        {"drag refs", IMessage{Drag()}, ""},
        {"drag points", IMessage{CmdDrag{kReq, kPage, std::nullopt, std::nullopt, std::nullopt, 0, 10000, 10000, 0}},
         ""},
        {"drag toX 10001", IMessage{CmdDrag{kReq, kPage, std::nullopt, std::nullopt, std::nullopt, 1, 1, 10001, 1}},
         "toX above 10000"},
        {"drag toY 10001", IMessage{CmdDrag{kReq, kPage, std::nullopt, std::nullopt, std::nullopt, 1, 1, 1, 10001}},
         "toY above 10000"},
        {"drag toRef", With(Drag(), [](auto& c) { c.ToRef = "A"; }), Fails("toRef", kRefPattern)},
        {"drag toRef before x", With(Drag(), [](auto& c) { c.ToRef = "A", c.X = 10001; }), Fails("toRef", kRefPattern)},

        {"resize 200 and 4000", With(Resize(), [](auto& c) { c.Width = 200, c.Height = 4000; }), ""},
        {"width 199", With(Resize(), [](auto& c) { c.Width = 199; }), "width below 200"},
        {"width 4001", With(Resize(), [](auto& c) { c.Width = 4001; }), "width above 4000"},
        {"height 199", With(Resize(), [](auto& c) { c.Height = 199; }), "height below 200"},
        {"reset true with a width", IMessage{CmdResize{kReq, kPage, true, 800}}, ""},
    };
    // A resize accepts 200 to 4000 for both sides, and a width given together with reset is not
    // refused.
    ExpectCases(cases);
}

// Navigation takes only lower-case http and https, unlike the upload urls further down. The length
// cases count the scheme: 8 characters plus 2040 make the accepted 2048, and 2041 make the refused
// 2049.
TEST(PageCommandRules, NavigationTabsDialogs) {
    // U+00A0 as UTF-8. The pattern must see it as one character, which means that the text is
    // matched as Unicode and not byte by byte.
    const std::string nbsp = "\xC2\xA0";
    // The 2049 spaces break both the length and the pattern, and the length is reported. The group
    // titles try look-alikes of the middle dot, such as the hyphenation point and the bullet, to
    // show that no other separator is accepted.
    const std::vector<ViolationCase> cases{
        {"reload with a url", IMessage{CmdNavigate{kReq, kPage, NavigateAction::Reload, "https://a"}}, ""},
        {"url action without url", IMessage{CmdNavigate{kReq, kPage, NavigateAction::Url}}, ""},
        {"url 2048", IMessage{Navigate("https://" + std::string(2040, 'a'))}, ""},
        {"url 2049 of spaces: length first", IMessage{Navigate(std::string(2049, ' '))}, "url longer than 2048"},
        {"one character after the scheme", IMessage{Navigate("http://x")}, ""},
        {"query, fragment, at sign, non-ASCII letter", IMessage{Navigate("https://u@h.test/\xC3\xA9?q=1#f")}, ""},
        {"upper-case scheme", IMessage{Navigate("HTTPS://a.test")}, Fails("url", kUrlPattern)},
        {"nothing after the scheme", IMessage{Navigate("https://")}, Fails("url", kUrlPattern)},
        {"space", IMessage{Navigate("https://a b")}, Fails("url", kUrlPattern)},
        {"no-break space", IMessage{Navigate("https://a" + nbsp + "b")}, Fails("url", kUrlPattern)},
        {"trailing line feed", IMessage{Navigate("https://a\n")}, Fails("url", kUrlPattern)},
        {"ftp", IMessage{Navigate("ftp://a")}, Fails("url", kUrlPattern)},

        {"blank tab", IMessage{CmdOpenPage{kReq, true}}, ""},
        {"open url 2049", IMessage{CmdOpenPage{kReq, false, "https://" + std::string(2041, 'a')}},
         "url longer than 2048"},
        {"group one letter", IMessage{Open("Tovra \xC2\xB7 a")}, ""},
        {"group name 64", IMessage{Open("Tovra \xC2\xB7 " + std::string(64, 'a'))}, ""},
        {"group name 65", IMessage{Open("Tovra \xC2\xB7 " + std::string(65, 'a'))}, Fails("groupTitle", kGroupPattern)},
        {"group upper case", IMessage{Open("Tovra \xC2\xB7 Agent")}, Fails("groupTitle", kGroupPattern)},
        {"group starts with underscore", IMessage{Open("Tovra \xC2\xB7 _a")}, Fails("groupTitle", kGroupPattern)},
        {"group starts with hyphen", IMessage{Open("Tovra \xC2\xB7 -a")}, Fails("groupTitle", kGroupPattern)},
        {"group full stop", IMessage{Open("Tovra . a")}, Fails("groupTitle", kGroupPattern)},
        {"group hyphen", IMessage{Open("Tovra - a")}, Fails("groupTitle", kGroupPattern)},
        {"group hyphenation point", IMessage{Open("Tovra \xE2\x80\xA7 a")}, Fails("groupTitle", kGroupPattern)},
        {"group bullet", IMessage{Open("Tovra \xE2\x80\xA2 a")}, Fails("groupTitle", kGroupPattern)},
        {"url before groupTitle", With(Open("x"), [](auto& c) { c.Url = "https://"; }), Fails("url", kUrlPattern)},

        {"tab", IMessage{CmdTab{kReq, kPage, TabAction::Close}}, ""},
        {"tab page id", IMessage{CmdTab{kReq, "page_abcdefghijklmno1", TabAction::Close}},
         Fails("pageId", kPagePattern)},

        {"prompt empty", IMessage{CmdHandleDialog{kReq, kPage, true, ""}}, ""},
        {"prompt 10000", IMessage{CmdHandleDialog{kReq, kPage, true, std::string(10000, 'p')}}, ""},
        {"prompt 10001", IMessage{CmdHandleDialog{kReq, kPage, true, std::string(10001, 'p')}},
         "promptText longer than 10000"},
    };
    // The page id that ends in 1 has the right length of 16; it fails because the base32 alphabet
    // has no 1.
    ExpectCases(cases);
}

// A wait may ask for at most 30000 ms, but its reply may report up to 60000 ms elapsed, so a reply
// that comes late is still valid. The record does not tie its members to the kind: a text wait
// without a text passes.
TEST(PageCommandRules, WaitAndCancel) {
    // In the row with both a 1001-unit text and a timeout of 40000, the timeout is reported,
    // because it is checked before the text.
    const std::vector<ViolationCase> cases{
        {"text wait", IMessage{Wait()}, ""},
        {"urlChange with nothing else", IMessage{CmdWait{kReq, kPage, WaitKind::UrlChange, 0}}, ""},
        {"text kind without text", IMessage{CmdWait{kReq, kPage, WaitKind::Text, 30000}}, ""},
        {"element with only role", IMessage{CmdWait{kReq, kPage, WaitKind::Element, 1, std::nullopt, "button"}}, ""},
        {"timeoutMs 30001", With(Wait(), [](auto& c) { c.TimeoutMs = 30001; }), "timeoutMs above 30000"},
        {"timeoutMs -1", With(Wait(), [](auto& c) { c.TimeoutMs = -1; }), "timeoutMs below 0"},
        {"timeoutMs unsafe", With(Wait(), [](auto& c) { c.TimeoutMs = kUnsafe; }),
         "timeoutMs outside the safe integer range"},
        {"text 1000", With(Wait(), [](auto& c) { c.Text = std::string(1000, 't'); }), ""},
        {"text 1001", With(Wait(), [](auto& c) { c.Text = std::string(1001, 't'); }), "text longer than 1000"},
        {"role 64", With(Wait(), [](auto& c) { c.Role = std::string(64, 'r'); }), ""},
        {"role 65", With(Wait(), [](auto& c) { c.Role = std::string(65, 'r'); }), "role longer than 64"},
        {"name 1001", With(Wait(), [](auto& c) { c.Name = std::string(1001, 'n'); }), "name longer than 1000"},
        {"text 1001 with timeoutMs 40000",
         With(Wait(), [](auto& c) { c.Text = std::string(1001, 't'), c.TimeoutMs = 40000; }), "timeoutMs above 30000"},

        {"late match", IMessage{WaitResult{kReq, false, 60000, ""}}, ""},
        {"elapsedMs 60001", IMessage{WaitResult{kReq, true, 60001, ""}}, "elapsedMs above 60000"},
        {"wait url 2049", IMessage{WaitResult{kReq, true, 1, std::string(2049, 'u')}}, "url longer than 2048"},
        {"elapsedMs before url", IMessage{WaitResult{kReq, true, -1, std::string(2049, 'u')}}, "elapsedMs below 0"},

        {"cancel", IMessage{CmdCancel{kReq}}, ""},
        {"cancel upper-case request id", IMessage{CmdCancel{"req_AAAAAAAAAAAAAAAA"}}, Fails("requestId", kReqPattern)},
    };
    ExpectCases(cases);
}

// Covers lists of records. The size of the list is checked before its items, the items in order,
// and within an item the members in order. If field 2 has a value that is too long and field 3 a
// bad reference, the value of field 2 is reported.
TEST(PageCommandRules, FormsAndUploads) {
    // Item violations carry the bare member name, such as value or ref, with no index. The same
    // reference may occur twice in a form. A present but empty list is refused, while a list that
    // is absent is fine.
    const std::vector<ViolationCase> cases{
        {"20 fields", IMessage{FillForm(20)}, ""},
        {"21 fields", IMessage{FillForm(21)}, "fields has more than 20 items"},
        {"21 fields, one bad: count only", With(FillForm(21), [](auto& c) { c.Fields[4].Ref = "A0"; }),
         "fields has more than 20 items"},
        {"no field", IMessage{FillForm(0)}, "fields has fewer than 1 items"},
        {"empty value", With(FillForm(1), [](auto& c) { c.Fields[0].Value = ""; }), ""},
        {"value 10001 in the third field: unprefixed",
         With(FillForm(3), [](auto& c) { c.Fields[2].Value = std::string(10001, 'v'); }), "value longer than 10000"},
        {"ref A0", With(FillForm(3), [](auto& c) { c.Fields[1].Ref = "A0"; }), Fails("ref", kRefPattern)},
        {"first bad field decides",
         With(FillForm(3), [](auto& c) { c.Fields[1].Value = std::string(10001, 'v'), c.Fields[2].Ref = "A0"; }),
         "value longer than 10000"},
        {"two fields with the same ref", With(FillForm(2), [](auto& c) { c.Fields[1].Ref = "A1"; }), ""},
        {"snapshotId before fields", With(FillForm(0), [](auto& c) { c.SnapshotId = "snap"; }),
         Fails("snapshotId", kSnapPattern)},

        {"reply without outOfRange", IMessage{FillFormReply()}, ""},
        {"password field without value", IMessage{FillFormResult{kReq, {FormFieldValue{"A1"}}}}, ""},
        {"empty outOfRange", With(FillFormReply(), [](auto& r) { r.OutOfRange.emplace(); }),
         "outOfRange has fewer than 1 items"},
        {"note without bounds",
         With(FillFormReply(),
              [](auto& r) {
                  // The inner braces build the list with one note and the outer ones the optional
                  // around it. The note has neither min nor max, which is allowed.
                  r.OutOfRange = {{FieldRangeNote{"A1", RangeSide::Above}}};
              }),
         ""},
        {"note min 33",
         With(FillFormReply(),
              [](auto& r) {
                  // The reference is valid, so the check gets as far as min, whose 33 characters
                  // are one too many.
                  r.OutOfRange = {{FieldRangeNote{"A1", RangeSide::Below, std::string(33, '1')}}};
              }),
         "min longer than 32"},
        {"note ref before min",
         With(FillFormReply(),
              [](auto& r) {
                  // The same long min with a bad reference shows that ref is checked first.
                  r.OutOfRange = {{FieldRangeNote{"x", RangeSide::Below, std::string(33, '1')}}};
              }),
         Fails("ref", kRefPattern)},
        {"reply no fields", IMessage{FillFormResult{kReq, {}}}, "fields has fewer than 1 items"},
        {"fields before outOfRange",
         With(FillFormReply(),
              [](auto& r) {
                  // Two violations at once: the value in the first field, and a note list that is
                  // present but empty. The fields are checked first.
                  r.Fields[0].Value = std::string(10001, 'v');
                  r.OutOfRange.emplace();
              }),
         "value longer than 10000"},

        {"neither list", IMessage{CmdUpload{kReq, kPage, kSnap, "A3"}}, ""},
        {"both lists",
         IMessage{CmdUpload{kReq, kPage, kSnap, "A3", std::vector<std::string>{"/u/a"},
                            std::vector<UploadUrl>{UploadUrl{"https://a"}}}},
         ""},
        {"10 files", IMessage{UploadFiles(std::vector<std::string>(10, "/home/u/Uploads/a b.png"))}, ""},
        {"11 files", IMessage{UploadFiles(std::vector<std::string>(11, "/home/u/Uploads/a.png"))},
         "files has more than 10 items"},
        {"no file", IMessage{UploadFiles({})}, "files has fewer than 1 items"},
        {"drive letter", IMessage{UploadFiles({"/u/a", "C:\\x"})}, Fails("files[]", kPosixPathPattern)},
        {"Windows long form is not a local path here", IMessage{UploadFiles({"\\\\?\\C:\\x"})},
         Fails("files[]", kPosixPathPattern)},
        {"relative path", IMessage{UploadFiles({"Uploads/a.png"})}, Fails("files[]", kPosixPathPattern)},
        {"control character", IMessage{UploadFiles({"/u/a\x1f"})}, Fails("files[]", kPosixPathPattern)},
        {"path 1024", IMessage{UploadFiles({"/" + std::string(1023, 'p')})}, ""},
        {"path 1025: length before pattern", IMessage{UploadFiles({std::string(1025, 'p')})},
         "files[] longer than 1024"},
        {"ref before files", With(UploadFiles({}), [](auto& c) { c.Ref = "A"; }), Fails("ref", kRefPattern)},
        {"files before urls",
         With(UploadFiles({"rel"}), [](auto& c) { c.Urls = std::vector<UploadUrl>{UploadUrl{"ftp://x"}}; }),
         Fails("files[]", kPosixPathPattern)},

        {"upper-case scheme", IMessage{UploadUrls({UploadUrl{"HTTPS://a"}})}, ""},
        {"backslash passes the record", IMessage{UploadUrls({UploadUrl{"https://a\\b"}})}, ""},
        {"ftp", IMessage{UploadUrls({UploadUrl{"ftp://a"}})}, Fails("url", kFetchPattern)},
        {"space", IMessage{UploadUrls({UploadUrl{"https://a b"}})}, Fails("url", kFetchPattern)},
        {"url 2049", IMessage{UploadUrls({UploadUrl{"https://" + std::string(2041, 'a')}})}, "url longer than 2048"},
        {"11 urls", IMessage{UploadUrls(std::vector<UploadUrl>(11, UploadUrl{"https://a"}))},
         "urls has more than 10 items"},
        {"no url", IMessage{UploadUrls({})}, "urls has fewer than 1 items"},
        {"name with slash", IMessage{UploadUrls({UploadUrl{"https://a", "a/b"}})}, Fails("name", kFileNamePattern)},
        {"name with backslash", IMessage{UploadUrls({UploadUrl{"https://a", "a\\b"}})},
         Fails("name", kFileNamePattern)},
        {"empty name", IMessage{UploadUrls({UploadUrl{"https://a", ""}})}, Fails("name", kFileNamePattern)},
        {"name 255", IMessage{UploadUrls({UploadUrl{"https://a", std::string(255, 'n')}})}, ""},
        {"name 256", IMessage{UploadUrls({UploadUrl{"https://a", std::string(256, 'n')}})}, "name longer than 255"},
        {"mimeType 64/64",
         IMessage{
             UploadUrls({UploadUrl{"https://a", std::nullopt, std::string(64, 't') + "/" + std::string(64, 's')}})},
         ""},
        {"mimeType 65 on one side",
         IMessage{
             UploadUrls({UploadUrl{"https://a", std::nullopt, std::string(65, 't') + "/" + std::string(63, 's')}})},
         Fails("mimeType", kMimePattern)},
        {"mimeType without slash", IMessage{UploadUrls({UploadUrl{"https://a", std::nullopt, "text"}})},
         Fails("mimeType", kMimePattern)},
        {"mimeType with space", IMessage{UploadUrls({UploadUrl{"https://a", std::nullopt, "text/ plain"}})},
         Fails("mimeType", kMimePattern)},
        {"mimeType 130", IMessage{UploadUrls({UploadUrl{"https://a", std::nullopt, std::string(130, 'x')}})},
         "mimeType longer than 129"},
        {"second url decides, url before mimeType",
         IMessage{UploadUrls({UploadUrl{"https://a"}, UploadUrl{"ftp://a", std::nullopt, "bad"}})},
         Fails("url", kFetchPattern)},
    };
    // The mimeType rows separate the length from the pattern. 65 + 1 + 63 characters make 129 and
    // pass the length, but one half is too long for the pattern; 130 characters fail on the length
    // already. The path of 1025 letters likewise lacks its leading slash and is still reported for
    // its length.
    ExpectCases(cases);
}

// Covers the locate command and its reply. The path may have up to 12 entries or none. A role of
// 65 letters is reported as a pattern violation and not as too long, because its limit is part of
// the pattern.
TEST(PageCommandRules, Locate) {
    // The name is counted in UTF-16 units too: 198 letters plus the two units of the emoji make
    // the permitted 200. A name that is just a line break passes, since the rule asks for one
    // character of whatever kind.
    const std::vector<ViolationCase> cases{
        {"locate", IMessage{Locate()}, ""},
        {"empty path", With(Locate(), [](auto& c) { c.Path.clear(); }), ""},
        {"path 12", With(Locate(), [](auto& c) { c.Path.assign(12, "div"); }), ""},
        {"path 13", With(Locate(), [](auto& c) { c.Path.assign(13, "div"); }), "path has more than 12 items"},
        {"path entry with a digit",
         With(Locate(),
              [](auto& c) {
                  // The first entry is valid; the digit in h1 makes the second one fail.
                  c.Path = {"main", "h1"};
              }),
         Fails("path[]", kWordPattern)},
        {"path entry with a hyphen", With(Locate(), [](auto& c) { c.Path = {"x-y"}; }), Fails("path[]", kWordPattern)},
        {"role 64", With(Locate(), [](auto& c) { c.Role = std::string(64, 'r'); }), ""},
        {"role 65", With(Locate(), [](auto& c) { c.Role = std::string(65, 'r'); }), Fails("role", kWordPattern)},
        {"empty name", With(Locate(), [](auto& c) { c.Name = ""; }), Fails("name", kNonEmptyPattern)},
        {"line break name", With(Locate(), [](auto& c) { c.Name = "\n"; }), ""},
        {"name 200 units", With(Locate(), [](auto& c) { c.Name = std::string(198, 'n') + kEmoji; }), ""},
        {"name 201 units", With(Locate(), [](auto& c) { c.Name = std::string(199, 'n') + kEmoji; }),
         "name longer than 200"},
        {"role before name", With(Locate(), [](auto& c) { c.Role = "", c.Name = ""; }), Fails("role", kWordPattern)},

        {"not found with a pair", IMessage{LocateResult{kReq, "about:blank", 0, kSnap, "A1"}}, ""},
        {"one match without snapshotId", IMessage{LocateResult{kReq, "", 1}}, ""},
        {"matched 3", IMessage{LocateResult{kReq, "", 3}}, "matched above 2"},
        {"matched -1", IMessage{LocateResult{kReq, "", -1}}, "matched below 0"},
        {"locate url 2048", IMessage{LocateResult{kReq, std::string(2048, 'u'), 2}}, ""},
        {"locate url 2049", IMessage{LocateResult{kReq, std::string(2049, 'u'), 2}}, "url longer than 2048"},
        {"url before matched", IMessage{LocateResult{kReq, std::string(2049, 'u'), 3}}, "url longer than 2048"},
        {"locate ref", IMessage{LocateResult{kReq, "", 1, kSnap, "A0"}}, Fails("ref", kRefPattern)},
    };
    // The reply accepts 0 to 2 for matched. It does not tie the count to the reference: no match
    // with a reference and one match without a snapshotId are both valid.
    ExpectCases(cases);
}

// Reading: each row is a text and the outcome ("ok", "invalid" for any reason, or
// "invalid:<reason>").
TEST(PageCommandRead, StrictReading) {
    // An open prefix that the rows complete with more members, the type and the closing brace. It
    // holds the members that an ACTION_RESULT cannot do without.
    const std::string act = R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageChanged":false,"newPageIds":[])";
    // Ends right after the kind key, so a row has to supply the value and the closing brace.
    const std::string wait =
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","timeoutMs":1,"type":"CMD_WAIT","kind":)";
    const struct {
        std::string Text;
        // The bare invalid is used where the exact wording is not pinned, such as for unknown or
        // missing members, wrong types and unknown enumeration names. Broken rules and nulls give
        // the full reason, and the rules use the same texts as the tests above.
        std::string Expect;
    } rows[] = {
        {act + R"(,"type":"ACTION_RESULT"})", "ok"},
        {act + R"(,"outOfRange":{"side":"below","min":"1","max":"9"},"type":"ACTION_RESULT"})", "ok"},
        {act + R"(,"outOfRange":null,"type":"ACTION_RESULT"})", "invalid:null is not allowed"},
        {act + R"(,"newPageIds":[null],"type":"ACTION_RESULT"})", "invalid:null is not allowed"},
        {act + R"(,"outOfRange":{"side":"Above"},"type":"ACTION_RESULT"})", "invalid"},
        {act + R"(,"outOfRange":{"side":"above","extra":1},"type":"ACTION_RESULT"})", "invalid"},
        {act + R"(,"frameId":1,"type":"ACTION_RESULT"})", "invalid"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","newPageIds":[],"type":"ACTION_RESULT"})", "invalid"},
        {act + R"(,"scrollX":1.5,"type":"ACTION_RESULT"})", "invalid"},
        {act + R"(,"scrollX":1000000001,"type":"ACTION_RESULT"})", "invalid:scrollX above 1000000000"},
        {act + R"(,"outOfRange":{"side":"above","min":")" + std::string(33, '1') + R"("},"type":"ACTION_RESULT"})",
         "invalid:min longer than 32"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa\n","pageChanged":false,"newPageIds":[],"type":"ACTION_RESULT"})",
         "invalid:" + Fails("requestId", kReqPattern)},
        {wait + R"("networkIdle"})", "ok"},
        {wait + R"("NetworkIdle"})", "invalid"},
        {wait + R"(5})", "invalid"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","type":"CMD_RESIZE"})", "invalid"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","type":"CMD_OPEN_PAGE"})", "invalid"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","background":true,"type":"CMD_OPEN_PAGE"})", "ok"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","type":"CMD_HANDLE_DIALOG"})",
         "invalid"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","direction":"Up","type":"CMD_SCROLL"})",
         "invalid"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","type":"CMD_PRESS_KEY","chord":{"code":"F13","modifiers":0}})",
         "invalid:" + Fails("code", kKeyCodePattern)},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","fields":[{"ref":"A1"},{"ref":"A1","value":"x"},{"ref":"A0"}],"type":"FILL_FORM_RESULT"})",
         "invalid:" + Fails("ref", kRefPattern)},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","fields":[{"ref":"A1"}],"outOfRange":[],"type":"FILL_FORM_RESULT"})",
         "invalid:outOfRange has fewer than 1 items"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","format":"png","data":"QQ==","width":0,"height":1,"truncated":false,"type":"SCREENSHOT_RESULT"})",
         "invalid:width below 1"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","format":"gif","data":"QQ==","width":1,"height":1,"truncated":false,"type":"SCREENSHOT_RESULT"})",
         "invalid"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","error":{"code":"QUOTA_EXCEEDED","message":"m","recoverable":false},"type":"COMMAND_ERROR"})",
         "ok"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","error":{"code":"NOPE","message":"m","recoverable":false},"type":"COMMAND_ERROR"})",
         "invalid"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","url":"","matched":2,"type":"LOCATE_RESULT"})", "ok"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","url":"","matched":"2","type":"LOCATE_RESULT"})", "invalid"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","role":"button","name":"x","path":["a",null],"type":"CMD_LOCATE"})",
         "invalid:null is not allowed"},
        {R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","role":"button","name":"x","path":["a",1],"type":"CMD_LOCATE"})",
         "invalid"},
    };
    // The raw strings hold JSON escapes: the \n in the request id is decoded to a line feed by the
    // JSON parser, and the id then fails its pattern.
    for (const auto& row : rows) {
        Testing::ExpectParseVerdict(ProtocolJson::Parse(row.Text), row.Expect, row.Text);
    }
}

// Reads a text and writes it again. This finds a member that is lost, added, reordered or
// formatted differently, which a comparison of parsed records could miss. Values such as 0 and the
// empty string must survive as well, since they are present and not absent.
TEST(PageCommandWrite, RoundTripsByteForByte) {
    const std::string texts[] = {
        // A plain click: identifiers, action, the target and type only.
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","action":"click","snapshotId":"snap_abcdefghijklmnop","ref":"A12","type":"CMD_POINTER"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","action":"click","x":0,"y":10000,"button":"right","clickCount":2,"modifiers":10,"type":"CMD_POINTER"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageChanged":true,"newPageIds":["page_abcdefghijklmnop","page_qrstuvwxyz234567"],"url":"https://a.test/","value":"2026-11-09","pageId":"page_abcdefghijklmnop","scrollX":-1000000000,"scrollY":0,"outOfRange":{"side":"above","min":"1","max":"9"},"type":"ACTION_RESULT"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","error":{"code":"DIALOG_OPEN","message":"A dialog is open.","recoverable":true,"suggestedAction":"page_handle_dialog","dialog":{"type":"confirm","message":"Sure?"},"actionDispatched":true},"type":"COMMAND_ERROR"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","mode":"interactive","viewportOnly":true,"maxElements":2000,"maxTextChars":100000,"cursor":"cur_abcdefghijklmnop_7","type":"CMD_SNAPSHOT"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","snapshotId":"snap_abcdefghijklmnop","url":"https://a.test/","title":"A \"title\"","lines":"[A1] button \"Save\"\nHeading","truncated":true,"elementCount":1,"cursor":"cur_abcdefghijklmnop_1","type":"SNAPSHOT_RESULT"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","format":"jpeg","data":"/9j/4AAQ","width":2000,"height":1,"truncated":false,"cssWidth":1280,"cssHeight":720,"type":"SCREENSHOT_RESULT"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","chord":{"code":"ArrowLeft","modifiers":10},"type":"CMD_PRESS_KEY"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","direction":"down","amount":600,"atX":10,"atY":20,"type":"CMD_SCROLL"})",
        "{\"requestId\":\"req_aaaaaaaaaaaaaaaa\",\"background\":false,\"url\":\"https://a.test/\",\"groupTitle\":\"Tovra \xC2\xB7 agent-1\",\"type\":\"CMD_OPEN_PAGE\"}",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","kind":"elementGone","timeoutMs":0,"role":"dialog","name":"Cookies","type":"CMD_WAIT"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","type":"CMD_CANCEL"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","snapshotId":"snap_abcdefghijklmnop","fields":[{"ref":"A1","value":""},{"ref":"A2","value":"x"}],"type":"CMD_FILL_FORM"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","fields":[{"ref":"A1"},{"ref":"A2","value":"120"}],"outOfRange":[{"ref":"A2","side":"above","max":"100"}],"type":"FILL_FORM_RESULT"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","snapshotId":"snap_abcdefghijklmnop","ref":"A3","urls":[{"url":"https://a.test/f"},{"url":"http://b.test/g","name":"g.pdf","mimeType":"application/pdf"}],"type":"CMD_UPLOAD"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","snapshotId":"snap_abcdefghijklmnop","ref":"A3","files":["/home/u/Uploads/a b.png"],"type":"CMD_UPLOAD"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","role":"button","name":"Save","path":[],"type":"CMD_LOCATE"})",
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","url":"https://a.test/","matched":1,"snapshotId":"snap_abcdefghijklmnop","ref":"A4","type":"LOCATE_RESULT"})",
    };
    for (const auto& text : texts) {
        const auto r = ProtocolJson::Parse(text);
        // The message is dereferenced on the next line, so a text that is not accepted has to end
        // the test here; the verdict is printed with it.
        ASSERT_NE(r.AsOk(), nullptr) << text << " -> " << ToString(r);
        // The expected output is the input itself, so the texts above must have no spaces between
        // members and must keep the writer's order.
        EXPECT_EQ(ProtocolJson::Serialize(r.AsOk()->Message), text);
    }
}

TEST(PageCommandWrite, BuiltRecordsWriteMembersInDeclarationOrder) {
    // Absent optional members leave no trace; type comes last.
    EXPECT_EQ(
        ProtocolJson::Serialize(CmdGetText{kReq, kPage, 20000, kSnap, "A7"}),
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","maxChars":20000,"snapshotId":"snap_abcdefghijklmnop","ref":"A7","type":"CMD_GET_TEXT"})");
    // The action is back, so no url is set, and none may appear in the text.
    EXPECT_EQ(
        ProtocolJson::Serialize(CmdNavigate{kReq, kPage, NavigateAction::Back}),
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","action":"back","type":"CMD_NAVIGATE"})");
    // Width and height are absent and leave nothing behind, not even a null, which the reader
    // would refuse.
    EXPECT_EQ(
        ProtocolJson::Serialize(CmdResize{kReq, kPage, true}),
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","reset":true,"type":"CMD_RESIZE"})");
    // False and the empty string are real values and are written. An empty prompt text is not the
    // same as none.
    EXPECT_EQ(
        ProtocolJson::Serialize(CmdHandleDialog{kReq, kPage, false, ""}),
        R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_abcdefghijklmnop","accept":false,"promptText":"","type":"CMD_HANDLE_DIALOG"})");
}

// Serialising validates first, so a broken record is refused before it leaves. The text names the
// wire type and then the same first violation that the rule tests expect.
TEST(PageCommandWrite, RefusesToSendABrokenCommand) {
    const struct {
        IMessage Message;
        // An ordinary literal, so the backslashes of the pattern are doubled; the message itself
        // contains single ones.
        const char* Text;
    } rows[] = {
        {IMessage{CmdWait{kReq, kPage, WaitKind::Text, 30001, "x"}},
         "refusing to send CMD_WAIT: timeoutMs above 30000"},
        {IMessage{FillForm(0)}, "refusing to send CMD_FILL_FORM: fields has fewer than 1 items"},
        {IMessage{UploadFiles({"C:\\x"})},
         "refusing to send CMD_UPLOAD: files[] does not match ^/[^\\u0000-\\u001f\\u007f]+\\z"},
    };
    for (const auto& row : rows) {
        try {
            ProtocolJson::Serialize(row.Message);
            // ADD_FAILURE records the failure and lets the loop go on, so the remaining rows are
            // still tried.
            ADD_FAILURE() << "sent " << row.Text;
        } catch (const InvalidOperationError& e) {
            EXPECT_STREQ(e.what(), row.Text);
        }
    }
    // An enumeration value outside its set cannot be written either.
    EXPECT_THROW(ProtocolJson::Serialize(CmdTab{kReq, kPage, static_cast<TabAction>(2)}), JsonError);
}

// The needed version is the highest among the minimum of the message kind and the minimums of the
// late members that are present. A click needs 3 as a kind; with x present, which needs 8, the
// result is 8. Presence decides and not the value, which is why clickCount 1 and modifiers 0 raise
// it too.
TEST(PageCommandVersions, NeededVersionRaisedOnlyByPresentLateMembers) {
    auto clickAt = Click();
    // The reference target is taken away so that the point is the whole target. The rise from 3 to
    // 8 then comes from x and y.
    clickAt.SnapshotId.reset();
    clickAt.Ref.reset();
    clickAt.X = 5;
    clickAt.Y = 5;
    auto rightClick = Click();
    rightClick.Button = MouseButton::Left; // present, even with the default value
    auto elementShot = Screenshot();
    elementShot.SnapshotId = kSnap;
    elementShot.Ref = "A1";
    auto refOnlyShot = Screenshot();
    // The reference alone, without a snapshotId, must raise the version as well.
    refOnlyShot.Ref = "A1";
    auto wheelAtRef = Scroll();
    wheelAtRef.SnapshotId = kSnap;
    wheelAtRef.Ref = "A1";
    auto wheelAtPoint = Scroll();
    // One late member is enough: atY without atX already takes the scroll from 3 to 11.
    wheelAtPoint.AtY = 1;
    auto dragFromPoint = Drag();
    // A drag needs 5 as a kind. Here the start is a point and the end is still a reference, and
    // the point raises the need to 8.
    dragFromPoint.Ref.reset();
    dragFromPoint.X = 1;
    dragFromPoint.Y = 1;
    auto outOfRange = Action();
    // The note has no bounds, since its presence is enough to raise the reply from 3 to 12.
    outOfRange.OutOfRange = RangeNote{RangeSide::Above};
    auto formNotes = FillFormReply();
    formNotes.OutOfRange = {{FieldRangeNote{"A1", RangeSide::Below}}};

    const struct {
        const char* Name;
        IMessage Message;
        // The lowest protocol version that the receiver must speak to take this very message, not
        // merely its kind.
        std::int32_t Needed;
    } rows[] = {
        {"plain click", IMessage{Click()}, 3},
        {"click at a point", IMessage{clickAt}, 8},
        {"click with a button", IMessage{rightClick}, 8},
        {"click with clickCount", With(Click(), [](auto& c) { c.ClickCount = 1; }), 8},
        {"click with modifiers", With(Click(), [](auto& c) { c.Modifiers = 0; }), 8},
        {"viewport screenshot", IMessage{Screenshot()}, 2},
        {"full-page screenshot", With(Screenshot(), [](auto& c) { c.FullPage = true; }), 2},
        {"element screenshot", IMessage{elementShot}, 8},
        {"screenshot with ref only", IMessage{refOnlyShot}, 8},
        {"wheel in the middle", IMessage{Scroll()}, 3},
        {"scroll to a position", IMessage{CmdScroll{kReq, kPage, std::nullopt, std::nullopt, 0, 100}}, 3},
        {"wheel over an element", IMessage{wheelAtRef}, 11},
        {"wheel at a point", IMessage{wheelAtPoint}, 11},
        {"drag between references", IMessage{Drag()}, 5},
        {"drag from a point", IMessage{dragFromPoint}, 8},
        {"resize", IMessage{Resize()}, 7},
        {"reset size", IMessage{CmdResize{kReq, kPage, true}}, 7},
        {"open page", IMessage{CmdOpenPage{kReq, false, "https://a"}}, 3},
        {"open page in a group", IMessage{Open("Tovra \xC2\xB7 a")}, 17},
        {"upload files", IMessage{UploadFiles({"/u/a"})}, 6},
        {"upload urls", IMessage{UploadUrls({UploadUrl{"https://a"}})}, 15},
        {"named key", IMessage{CmdPressKey{kReq, kPage, KeyName::Enter}}, 3},
        {"chord", IMessage{Chord("ArrowLeft", 10)}, 8},
        // The record needs 3 for every kind; the road's own gate holds networkIdle back below 4.
        {"text wait", IMessage{Wait()}, 3},
        {"network idle wait", IMessage{CmdWait{kReq, kPage, WaitKind::NetworkIdle, 10000}}, 3},
        {"cancel", IMessage{CmdCancel{kReq}}, 4},
        {"fill form", IMessage{FillForm(1)}, 7},
        {"locate", IMessage{Locate()}, 19},
        {"action result", IMessage{Action()}, 3},
        {"action result with outOfRange", IMessage{outOfRange}, 12},
        {"form result", IMessage{FillFormReply()}, 7},
        {"form result with notes", IMessage{formNotes}, 12},
        {"command error", IMessage{CommandError{kReq, TovraError{ErrorCode::InternalError, "m", false}}}, 2},
        {"screenshot result with css size", With(ScreenshotReply(), [](auto& r) { r.CssHeight = 1; }), 8},
    };
    // The rows hold messages wrapped in the variant, so this goes through the general overload.
    for (const auto& row : rows) EXPECT_EQ(ProtocolInfo::NeededVersion(row.Message), row.Needed) << row.Name;
    EXPECT_EQ(ProtocolInfo::NeededVersion(wheelAtRef), 11); // the typed overload agrees
}

// Checks the tables behind the needed version. The first half looks at the minimums of single
// members, the second at whether a version supports a kind at all.
TEST(PageCommandVersions, TablesAndSupport) {
    const auto& members = ProtocolInfo::MemberMinimums();
    // The whole map is compared, so an extra late member fails the test just as a missing one
    // does. The members of the first version of a command, such as action or ref here, are not
    // listed.
    const ProtocolInfo::MemberMap pointer{{"x", 8}, {"y", 8}, {"button", 8}, {"clickCount", 8}, {"modifiers", 8}};
    EXPECT_EQ(members.at("CMD_POINTER"), pointer);
    const ProtocolInfo::MemberMap scroll{{"snapshotId", 11}, {"ref", 11}, {"atX", 11}, {"atY", 11}};
    // snapshotId and ref are late members for a scroll, though they are original ones for a click.
    // The minimums belong to the pair of command and member and not to the member name.
    EXPECT_EQ(members.at("CMD_SCROLL"), scroll);
    EXPECT_EQ(members.at("CMD_UPLOAD"), (ProtocolInfo::MemberMap{{"urls", 15}}));
    EXPECT_EQ(members.at("CMD_OPEN_PAGE"), (ProtocolInfo::MemberMap{{"groupTitle", 17}}));
    // A command without late members has no entry at all. Code that looks one up must allow for
    // that, because at throws for a missing key.
    EXPECT_EQ(members.count("CMD_NAVIGATE"), 0u);
    EXPECT_EQ(members.count("CMD_WAIT"), 0u);

    // The kind came in with version 2, so 1 is just below the limit and 2 is just on it.
    EXPECT_FALSE(ProtocolInfo::Supports("CMD_SNAPSHOT", 1));
    EXPECT_TRUE(ProtocolInfo::Supports("CMD_SNAPSHOT", 2));
    EXPECT_TRUE(ProtocolInfo::Supports("CMD_SCROLL", 10)); // the kind, though a placed wheel needs 11
    EXPECT_FALSE(ProtocolInfo::Supports("CMD_RESIZE", 6));
    EXPECT_FALSE(ProtocolInfo::Supports("CMD_CANCEL", 3));
    EXPECT_FALSE(ProtocolInfo::Supports("CMD_LOCATE", 18));
    EXPECT_TRUE(ProtocolInfo::Supports("LOCATE_RESULT", 19));
    // Version 20 lies above the minimum of 19 and is still refused. Support has an upper end too:
    // a version beyond the newest known one supports nothing here, rather than counting as newer
    // and therefore good enough.
    EXPECT_FALSE(ProtocolInfo::Supports("CMD_LOCATE", 20));
}

TEST(PageCommandRoutes, ActionsRepliesAndPages) {
    // The set marks commands that act on the browser. Commands that read, wait, locate or cancel
    // are outside it, and so are the replies.
    const auto& actions = ProtocolInfo::ActionCommandTypes();
    for (const char* type :
         {"CMD_POINTER", "CMD_FILL", "CMD_SELECT_OPTION", "CMD_TYPE", "CMD_PRESS_KEY", "CMD_SCROLL", "CMD_NAVIGATE",
          "CMD_OPEN_PAGE", "CMD_TAB", "CMD_HANDLE_DIALOG", "CMD_DRAG", "CMD_UPLOAD", "CMD_RESIZE", "CMD_FILL_FORM"})
        EXPECT_EQ(actions.count(type), 1u) << type;
    for (const char* type : {"CMD_SNAPSHOT", "CMD_GET_TEXT", "CMD_SCREENSHOT", "CMD_WAIT", "CMD_CANCEL", "CMD_LOCATE",
                             "ACTION_RESULT", "COMMAND_ERROR"})
        EXPECT_EQ(actions.count(type), 0u) << type;

    // The reply cannot be worked out from the action set: CMD_FILL_FORM counts as an action but is
    // answered by its own result type and not by ACTION_RESULT.
    const std::pair<const char*, const char*> replies[] = {
        {"CMD_POINTER", "ACTION_RESULT"},        {"CMD_OPEN_PAGE", "ACTION_RESULT"},
        {"CMD_UPLOAD", "ACTION_RESULT"},         {"CMD_RESIZE", "ACTION_RESULT"},
        {"CMD_SNAPSHOT", "SNAPSHOT_RESULT"},     {"CMD_GET_TEXT", "TEXT_RESULT"},
        {"CMD_SCREENSHOT", "SCREENSHOT_RESULT"}, {"CMD_WAIT", "WAIT_RESULT"},
        {"CMD_FILL_FORM", "FILL_FORM_RESULT"},   {"CMD_LOCATE", "LOCATE_RESULT"}};
    for (const auto& [command, reply] : replies) EXPECT_EQ(ProtocolInfo::ReplyOf(command), reply) << command;
    // A cancel has no reply type of its own, and a reply has none either. Both give an empty
    // result, so a caller has to handle it.
    EXPECT_EQ(ProtocolInfo::ReplyOf("CMD_CANCEL"), std::nullopt);
    EXPECT_EQ(ProtocolInfo::ReplyOf("ACTION_RESULT"), std::nullopt);

    EXPECT_EQ(Generated::CommandPageId(IMessage{Snapshot()}), kPage);
    // The second id differs from the one used in the other records, which proves that the value is
    // taken from this command.
    EXPECT_EQ(Generated::CommandPageId(IMessage{CmdTab{kReq, kPage2, TabAction::Activate}}), kPage2);
    EXPECT_EQ(Generated::CommandPageId(IMessage{Locate()}), kPage);
    // Opening a page and cancelling name no existing page, so the result is empty and not an empty
    // string.
    EXPECT_EQ(Generated::CommandPageId(IMessage{CmdOpenPage{kReq, true}}), std::nullopt);
    EXPECT_EQ(Generated::CommandPageId(IMessage{CmdCancel{kReq}}), std::nullopt);
    // A reply that carries a page id is not a command.
    auto opened = Action();
    // The page id is set on purpose: the empty result below has to come from the message kind and
    // not from a missing member.
    opened.PageId = kPage;
    EXPECT_EQ(Generated::CommandPageId(IMessage{opened}), std::nullopt);
}

// Records are plain values: they compare member by member, and a copy can be changed without
// touching its source.
TEST(PageCommandRecords, CopiesEqualityAndText) {
    const auto sent = Click();
    auto copy = sent;
    EXPECT_EQ(copy, sent);
    // One changed member is enough to make the two records unequal.
    copy.RequestId = "req_bbbbbbbbbbbbbbbb";
    EXPECT_NE(copy, sent);

    // Text values are printed without quotes and enumerations by their C++ name, Below, not by the
    // lower-case wire string.
    EXPECT_EQ(ToString(RangeNote{RangeSide::Below, "1", "9"}), "RangeNote { Side = Below, Min = 1, Max = 9 }");
    EXPECT_EQ(ToString(KeyChord{"KeyA", 2}), "KeyChord { Code = KeyA, Modifiers = 2 }");
    // A message ends with its wire type, which the nested records above do not have. The text is
    // the same through the variant as the record's own name suggests: CmdCancel, not the variant's
    // name.
    EXPECT_EQ(ToString(IMessage{CmdCancel{kReq}}), "CmdCancel { RequestId = req_aaaaaaaaaaaaaaaa, Type = CMD_CANCEL }");
}

} // namespace
} // namespace Tovra::Bridge::Protocol
