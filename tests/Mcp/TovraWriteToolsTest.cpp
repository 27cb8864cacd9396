// The pointer, keyboard and form tools: their steps by table without a daemon (arguments to the
// exact command or refusal, replies to the exact answer), and a few calls end to end through a
// real daemon, a scripted browser and /mcp.

#include "Mcp/TovraWriteTools.hpp"

#include "Mcp/ToolRunner.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "support/ToolStepsTable.hpp"
#include "support/ToolWorld.hpp"

#include <gtest/gtest.h>

#include <string>

namespace Tovra::Bridge::Mcp {
namespace {

using Testing::ScriptedExtension;
using Testing::ToolWorld;

// A bare member with no braces or comma, so it can be joined into arguments and expected commands
// alike; a snapshot id is handed on to the browser unchanged.
const std::string WriteSnap = R"("snapshotId":"snap_aaaaaaaaaaaaaaaa")";

// A call and the command it sends: its kind and its JSON less "type" and "requestId".
struct SentCase {
    std::string Tool;
    std::string Arguments;
    // The kind, one space, then the JSON. It is compared as a whole string, so the order of the
    // members counts as much as their values.
    std::string Sent;
};

// GoogleTest builds a new fixture for each test, so answers scripted or commands left unread in
// one test cannot reach the next.
class TovraWriteToolsTest : public ::testing::Test {
protected:
    // CMD_FILL_FORM is not in this list; the test that calls page_fill_form sets its answer
    // through Extension() before the call.
    ToolWorld world{
        {"CMD_POINTER", "CMD_FILL", "CMD_SELECT_OPTION", "CMD_TYPE", "CMD_PRESS_KEY", "CMD_SCROLL", "CMD_DRAG"}};

    // With an empty argument the result is just the ids in braces; a comma added regardless would
    // leave a trailing one, which JSON does not allow.
    static std::string Args(const std::string& more) {
        return "{" + ToolWorld::Ids() + (more.empty() ? "" : ",") + more + "}";
    }
};

const Testing::ToolStepsTable& writeTools() {
    static const Testing::ToolStepsTable steps{TovraWriteTools::Declarations(), TovraWriteTools::Steps()};
    return steps;
}

// Same result as the fixture's Args, as a free function because the table tests use plain TEST and
// have no fixture to take it from.
std::string writeArgs(const std::string& more) { return "{" + ToolWorld::Ids() + (more.empty() ? "" : ",") + more + "}"; }

// Checks two separate things: the turn that a tool's entry in Steps() asks for, and whether the
// command kind it sends counts as a queued write. page_fill_form differs in the second: its turn
// is Queued, yet IsQueuedWrite is expected to be false for its command.
TEST(TovraWriteToolsStepsTest, EveryWriteTakesThePagesTurnWithAQueuedWriteCommand) {
    const auto& declarations = TovraWriteTools::Declarations();
    const auto& tools = TovraWriteTools::Steps();
    // Fatal, because the loop below uses one index for both lists and would read past the end of a
    // shorter one.
    ASSERT_EQ(tools.size(), declarations.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(tools[i].Name, declarations[i].Name);
        EXPECT_EQ(tools[i].Turn, TovraTools::PageTurn::Queued) << tools[i].Name;
    }
    // One valid call of each: its command is of a kind that waits for the page's turn (the form's
    // CMD_FILL_FORM takes it too, though no single-field write).
    const std::string calls[] = {
        R"("x":1,"y":2)", R"("x":1,"y":2)", WriteSnap + R"(,"ref":"A1")", WriteSnap + R"(,"ref":"A1","value":"v")",
        WriteSnap + R"(,"ref":"A1","value":"v")", R"("text":"t")", R"("key":"Enter")", R"("x":0,"y":1)",
        R"("x":1,"y":2,"toX":3,"toY":4)", WriteSnap + R"(,"fields":[{"ref":"A1","value":"a"}])"};
    // The calls carry no tool names, so calls[i] belongs to tools[i] purely by position. A tool
    // added or moved in Steps() needs its call at the same index here; this size check catches a
    // forgotten call but not a swapped pair.
    ASSERT_EQ(std::size(calls), tools.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const auto sent = writeTools().Prepared(tools[i].Name, writeArgs(calls[i]));
        EXPECT_EQ(Protocol::ProtocolInfo::IsQueuedWrite(sent.substr(0, sent.find(' '))),
                  tools[i].Name != "page_fill_form")
            << sent;
    }
}

// Fixes how arguments are normalised on the way to a command. An explicit null counts as not
// given: snapshotId null beside x and y, or label null beside value, leaves no trace. Some
// defaults are written out (delayMs 0, and amount 600 for a scroll by direction), while those of a
// click are left out. A scroll given as x and y gets no amount, and a form field without a value
// is sent as an empty string.
TEST(TovraWriteToolsStepsTest, EachToolBuildsItsCommandWithOnlyTheMembersItNeeds) {
    // The commands name the page but not the browser: browserId is checked, then does not appear
    // in what is sent.
    const std::string page = R"("pageId":"page_aaaaaaaaaaaaaaaa")";
    // Modifier names become one number, a sum of bits: Shift with Alt gives 9 and Control with
    // Shift gives 10, so the shared 8 is Shift, leaving 1 for Alt and 2 for Control. Member order
    // is the command's, not the caller's: page_drag called with x, y and toRef sends toRef first.
    // Control+a has a name of its own, controlA, while Control+Shift+ArrowLeft goes out as a
    // chord.
    const SentCase cases[] = {
        {"page_click", WriteSnap + R"(,"ref":"A1")",
         "CMD_POINTER {" + page + R"(,"action":"click",)" + WriteSnap + R"(,"ref":"A1"})"},
        // A left single click is a plain click, whether its options are named or not.
        {"page_click", WriteSnap + R"(,"ref":"A1","button":"left","clickCount":1,"modifiers":[])",
         "CMD_POINTER {" + page + R"(,"action":"click",)" + WriteSnap + R"(,"ref":"A1"})"},
        {"page_click", R"("x":10,"y":0,"button":"right","clickCount":2,"modifiers":["Shift","Alt"])",
         "CMD_POINTER {" + page + R"(,"action":"click","x":10,"y":0,"button":"right","clickCount":2,"modifiers":9})"},
        {"page_click", R"("x":1,"y":2,"snapshotId":null,"button":"middle")",
         "CMD_POINTER {" + page + R"(,"action":"click","x":1,"y":2,"button":"middle"})"},
        {"page_hover", R"("x":5,"y":6)", "CMD_POINTER {" + page + R"(,"action":"hover","x":5,"y":6})"},
        {"page_hover", WriteSnap + R"(,"ref":"A2")",
         "CMD_POINTER {" + page + R"(,"action":"hover",)" + WriteSnap + R"(,"ref":"A2"})"},
        {"page_scroll_to_ref", WriteSnap + R"(,"ref":"A7")",
         "CMD_POINTER {" + page + R"(,"action":"scrollIntoView",)" + WriteSnap + R"(,"ref":"A7"})"},
        {"page_fill", WriteSnap + R"(,"ref":"A2","value":"")",
         "CMD_FILL {" + page + "," + WriteSnap + R"(,"ref":"A2","value":""})"},
        {"page_select_option", WriteSnap + R"(,"ref":"A3","label":"Blue")",
         "CMD_SELECT_OPTION {" + page + "," + WriteSnap + R"(,"ref":"A3","label":"Blue"})"},
        {"page_select_option", WriteSnap + R"(,"ref":"A3","value":"b","label":null)",
         "CMD_SELECT_OPTION {" + page + "," + WriteSnap + R"(,"ref":"A3","value":"b"})"},
        {"page_type", R"("text":"hi")", "CMD_TYPE {" + page + R"(,"text":"hi","delayMs":0})"},
        {"page_type", R"("text":"hi","delayMs":3,"ref":"A4",)" + WriteSnap,
         "CMD_TYPE {" + page + R"(,"text":"hi","delayMs":3,)" + WriteSnap + R"(,"ref":"A4"})"},
        // 1666 characters at 6 ms each: 9996 ms.
        {"page_type", R"("delayMs":1,"text":")" + std::string(1666, 'x') + "\"",
         "CMD_TYPE {" + page + R"(,"text":")" + std::string(1666, 'x') + R"(","delayMs":1})"},
        // 2000 characters at once have no typing time to speak of.
        {"page_type", R"("text":")" + std::string(2000, 'y') + "\"",
         "CMD_TYPE {" + page + R"(,"text":")" + std::string(2000, 'y') + R"(","delayMs":0})"},
        {"page_press_key", R"("key":"Control+a")", "CMD_PRESS_KEY {" + page + R"(,"key":"controlA"})"},
        {"page_press_key", R"("key":"Control+Shift+ArrowLeft")",
         "CMD_PRESS_KEY {" + page + R"(,"chord":{"code":"ArrowLeft","modifiers":10}})"},
        {"page_scroll", R"("direction":"down")", "CMD_SCROLL {" + page + R"(,"direction":"down","amount":600})"},
        {"page_scroll", R"("direction":"up","amount":5,"atX":1,"atY":2)",
         "CMD_SCROLL {" + page + R"(,"direction":"up","amount":5,"atX":1,"atY":2})"},
        {"page_scroll", R"("direction":"left",)" + WriteSnap + R"(,"ref":"A5")",
         "CMD_SCROLL {" + page + R"(,"direction":"left","amount":600,)" + WriteSnap + R"(,"ref":"A5"})"},
        {"page_scroll", R"("x":0,"y":99999)", "CMD_SCROLL {" + page + R"(,"x":0,"y":99999})"},
        {"page_drag", WriteSnap + R"(,"ref":"A1","toX":3,"toY":4)",
         "CMD_DRAG {" + page + "," + WriteSnap + R"(,"ref":"A1","toX":3,"toY":4})"},
        {"page_drag", R"("x":1,"y":2,"toX":3,"toY":4)", "CMD_DRAG {" + page + R"(,"x":1,"y":2,"toX":3,"toY":4})"},
        {"page_drag", WriteSnap + R"(,"x":1,"y":2,"toRef":"A9")",
         "CMD_DRAG {" + page + "," + WriteSnap + R"(,"toRef":"A9","x":1,"y":2})"},
        {"page_fill_form", WriteSnap + R"(,"fields":[{"ref":"A1","value":"a"},{"ref":"A2"}])",
         "CMD_FILL_FORM {" + page + "," + WriteSnap + R"(,"fields":[{"ref":"A1","value":"a"},{"ref":"A2","value":""}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writeTools().Prepared(c.Tool, writeArgs(c.Arguments)), c.Sent) << c.Tool << " " << c.Arguments;
    }
}

// The first failing check alone decides the message. The place of the browser id check differs
// from tool to tool: between the combination and the ranges in page_click, last in page_type,
// first in page_fill_form. A change that shares code between the tools has to keep these
// differences.
TEST(TovraWriteToolsStepsTest, ArgumentErrorsComeInTheirOrder) {
    struct Case {
        std::string Tool;
        // A complete JSON object, unlike SentCase::Arguments, because some rows need a browser id
        // other than the one writeArgs puts in.
        std::string Arguments;
        std::string Message;
    };
    // Opens the object and ends in a comma, so a row appends its own members and the closing
    // brace. The id is one the check refuses, which gives a row a second fault to set against the
    // one under test.
    const std::string badBrowser = R"({"browserId":"Chrome-abcdefgh","pageId":"page_aaaaaaaaaaaaaaaa",)";
    const std::string browserText = "browserId must be a browserId returned by browser_list";
    // The two escaped bytes are the multiplication sign in UTF-8. The rule adds 5 ms to the delay
    // of a character: 2000 characters at delayMs 1 make 2000 * 6 = 12000, above 10000.
    const std::string tooLong =
        "text is too long for this delayMs: characters \xC3\x97 (delayMs + 5) must be at most 10000";
    const std::string oneForm = "give either direction (and optional amount) or both x and y";
    std::string astral;
    // One of these is four bytes in UTF-8 and a surrogate pair in UTF-16. 1667 * 6 = 10002 is just
    // over the limit, where the 1666 characters of the command table, at 9996, still pass.
    for (int i = 0; i < 1667; ++i) astral += "\xF0\x9F\x98\x80";
    // A row with one fault fixes the wording of a message; a row with two fixes which check runs
    // first. For example, x 10001 with the modifier "shift" reports the modifier, so names are
    // checked before ranges. In page_fill_form the index counts from zero and points at the later
    // field: fields[2] repeats the A1 of fields[0]. A null entry is reported as a ref that does
    // not match, and two equal refs of a wrong form are reported for their form, not as a repeat.
    const Case cases[] = {
        {"page_click", writeArgs(R"("ref":"A1")"), "give snapshotId and ref together"},
        {"page_click", writeArgs(R"("ref":"A1","x":1)"), "give snapshotId and ref, or x and y"},
        {"page_click", writeArgs(""), "give snapshotId and ref, or x and y"},
        {"page_click", writeArgs(R"("x":1)"), "give x and y together"},
        {"page_click", writeArgs(R"("x":1,"y":1,"button":"Left")"), "button is not one of the allowed values"},
        {"page_click", writeArgs(R"("x":1,"y":1,"modifiers":["Shift","Shift"])"),
         "modifiers must be distinct names of Alt, Control, Meta, Shift"},
        {"page_click", writeArgs(R"("x":1,"y":1,"modifiers":["shift"])"),
         "modifiers must be distinct names of Alt, Control, Meta, Shift"},
        {"page_click", writeArgs(R"("x":1,"y":1,"modifiers":[null])"),
         "modifiers must be distinct names of Alt, Control, Meta, Shift"},
        // The button before the modifiers, both before the record's rules.
        {"page_click", writeArgs(R"("x":1,"y":1,"button":"Left","modifiers":["shift"])"),
         "button is not one of the allowed values"},
        {"page_click", writeArgs(R"("x":10001,"y":1,"modifiers":["shift"])"),
         "modifiers must be distinct names of Alt, Control, Meta, Shift"},
        // The combination is checked before the browser id, the browser id before the record.
        {"page_click", badBrowser + R"("ref":"A1"})", "give snapshotId and ref together"},
        {"page_click", badBrowser + R"("x":10001,"y":1})", browserText},
        {"page_click", writeArgs(R"("x":10001,"y":1)"), "x above 10000"},
        {"page_click", writeArgs(R"("x":1,"y":1,"clickCount":4)"), "clickCount above 3"},
        {"page_hover", writeArgs(R"("snapshotId":"snap_aaaaaaaaaaaaaaaa")"), "give snapshotId and ref together"},
        {"page_hover", badBrowser + R"("x":1,"y":1})", browserText},
        {"page_scroll_to_ref", badBrowser + WriteSnap + R"(,"ref":"A1"})", browserText},
        {"page_fill", writeArgs(WriteSnap + R"(,"ref":"A1","value":")" + std::string(10001, 'v') + "\""), "value longer than 10000"},
        {"page_select_option", writeArgs(WriteSnap + R"(,"ref":"A1","value":"a","label":"b")"),
         "give exactly one of value and label"},
        {"page_select_option", writeArgs(WriteSnap + R"(,"ref":"A1")"), "give exactly one of value and label"},
        {"page_select_option", badBrowser + WriteSnap + R"(,"ref":"A1"})", "give exactly one of value and label"},
        {"page_type", writeArgs(R"("text":"x","ref":"A1")"), "give snapshotId and ref together, or neither"},
        {"page_type", writeArgs(R"("delayMs":1,"text":")" + std::string(2000, 'x') + "\""), tooLong},
        // A character outside the Basic Multilingual Plane is one character: 1667 of them are too many.
        {"page_type", writeArgs(R"("delayMs":1,"text":")" + astral + "\""), tooLong},
        // The record check comes before the delay rule, the delay rule before the browser id.
        {"page_type", writeArgs(R"("delayMs":501,"text":")" + std::string(2000, 'x') + "\""), "delayMs above 500"},
        {"page_type", badBrowser + R"("delayMs":1,"text":")" + std::string(2000, 'x') + "\"}", tooLong},
        {"page_type", badBrowser + R"("text":"x"})", browserText},
        {"page_press_key", writeArgs(R"("key":"Ctrl+A")"), "key is not a supported key or combination"},
        {"page_press_key", badBrowser + R"("key":"Ctrl+A"})", "key is not a supported key or combination"},
        {"page_scroll", writeArgs(R"("x":1,"y":2,"amount":3)"), oneForm},
        {"page_scroll", writeArgs(R"("x":1)"), oneForm},
        {"page_scroll", writeArgs(R"("direction":"down","x":1)"), oneForm},
        {"page_scroll", writeArgs(R"("direction":"down","ref":"A1","atX":1)"),
         "give snapshotId and ref, or atX and atY, not both"},
        {"page_scroll", writeArgs(R"("direction":"down","ref":"A1")"), "give snapshotId and ref together"},
        {"page_scroll", writeArgs(R"("direction":"down","atX":1)"), "give atX and atY together"},
        {"page_scroll", writeArgs(R"("direction":"Down")"), "direction is not one of the allowed values"},
        // The places are judged before the direction's name.
        {"page_scroll", writeArgs(R"("direction":"Down","atX":1)"), "give atX and atY together"},
        {"page_drag", writeArgs(R"("ref":"A1","x":1,"toRef":"A2",)" + WriteSnap), "give ref, or x and y together"},
        {"page_drag", writeArgs(R"("x":1,"toRef":"A2",)" + WriteSnap), "give ref, or x and y together"},
        {"page_drag", writeArgs(R"("ref":"A1",)" + WriteSnap), "give toRef, or toX and toY together"},
        {"page_drag", writeArgs(R"("ref":"A1","toX":1,"toY":2)"), "give snapshotId exactly when ref or toRef is given"},
        {"page_drag", writeArgs(R"("x":1,"y":1,"toX":1,"toY":2,)" + WriteSnap), "give snapshotId exactly when ref or toRef is given"},
        {"page_fill_form", writeArgs(WriteSnap + R"(,"fields":[{"ref":"A1","value":"a"},{"ref":"A2","value":"b"},{"ref":"A1","value":"c"}])"),
         "fields[2] repeats the ref of an earlier field"},
        // page_fill_form checks the browser id first, then the record, then repeated refs.
        {"page_fill_form", badBrowser + WriteSnap + R"(,"fields":[]})", browserText},
        {"page_fill_form", writeArgs(WriteSnap + R"(,"fields":[])"), "fields has fewer than 1 items"},
        {"page_fill_form", writeArgs(WriteSnap + R"(,"fields":[{"ref":"B1","value":"a"},{"ref":"B1","value":"a"}])"),
         R"(ref does not match ^A[1-9][0-9]{0,5}\z)"},
        {"page_fill_form", writeArgs(WriteSnap + R"(,"fields":[{"ref":"A1","value":"a"},null])"),
         R"(ref does not match ^A[1-9][0-9]{0,5}\z)"},
    };
    for (const auto& c : cases) {
        // Some rows carry thousands of characters, so a failure prints just the first 200 of the
        // arguments.
        EXPECT_EQ(writeTools().Prepared(c.Tool, c.Arguments), "error: " + c.Message) << c.Tool << " " << c.Arguments.substr(0, 200);
    }
}

// Goes from reply objects to the text the caller gets. The request id is left out of that text,
// and so is an optional member without a value, such as min in the first reply or the value of A2.
// In the form reply A3 has two notes and shows the first, below 10, the note for A9 is dropped,
// and the quotes inside A1's min come out escaped.
TEST(TovraWriteToolsStepsTest, RepliesArePassedOnAndFillFormNotesEachFieldsRange) {
    EXPECT_EQ(
        writeTools().AnswerText("page_fill", Protocol::ActionResult{.RequestId = "req_bbbbbbbbbbbbbbbb",
                                                             .PageChanged = true,
                                                             .NewPageIds = {"page_cccccccccccccccc"},
                                                             .Value = "2026-11-09",
                                                             .OutOfRange = Protocol::RangeNote{
                                                                 Protocol::RangeSide::Above, std::nullopt, "2026-01-01"}}),
        R"({"pageChanged":true,"newPageIds":["page_cccccccccccccccc"],"value":"2026-11-09","outOfRange":{"side":"above","max":"2026-01-01"}})");
    // Each field carries the first note of its ref; a note for no field is not shown.
    EXPECT_EQ(
        writeTools().AnswerText("page_fill_form",
                         Protocol::FillFormResult{.RequestId = "req_bbbbbbbbbbbbbbbb",
                                                  .Fields = {{"A1", "a"}, {"A2", std::nullopt}, {"A3", "9"}},
                                                  .OutOfRange = std::vector<Protocol::FieldRangeNote>{
                                                      {"A9", Protocol::RangeSide::Below, "0", std::nullopt},
                                                      {"A3", Protocol::RangeSide::Below, "10", std::nullopt},
                                                      {"A3", Protocol::RangeSide::Above, std::nullopt, "1"},
                                                      {"A1", Protocol::RangeSide::Above, "\"x\"", "b"}}}),
        R"({"pageChanged":false,"newPageIds":[],"fields":[{"ref":"A1","value":"a","outOfRange":{"side":"above","min":"\"x\"","max":"b"}},{"ref":"A2"},{"ref":"A3","value":"9","outOfRange":{"side":"below","min":"10"}}]})");
    // Without fields the list is still written, as an empty array, so a reader of the answer need
    // not handle its absence.
    EXPECT_EQ(writeTools().AnswerText("page_fill_form", Protocol::FillFormResult{.RequestId = "req_bbbbbbbbbbbbbbbb"}),
              R"({"pageChanged":false,"newPageIds":[],"fields":[]})");

    // One failed outcome is reused for the whole list: a failure is answered the same way
    // whichever tool was called, with the error's own JSON as text and none of the tool's layout
    // for a successful reply.
    const auto failed = Commands::CommandOutcome::Failed(Protocol::ErrorCode::StaleReference, "gone", "page_snapshot");
    for (const auto& tool : TovraWriteTools::Steps()) {
        const auto answer = writeTools().Answered(tool.Name, failed);
        EXPECT_TRUE(answer.Result.IsError) << tool.Name;
        ASSERT_EQ(answer.Result.Content.size(), 1u) << tool.Name;
        EXPECT_EQ(answer.Result.Content[0].Text, McpJson::Write(*failed.Error)) << tool.Name;
    }
}

// Repeats three rows of the command table over the whole path, to show that the daemon and /mcp
// leave the command as the steps built it.
TEST_F(TovraWriteToolsTest, ToolCallsReachTheBrowserInTheirPagesTurn) {
    const std::string page = R"("pageId":"page_aaaaaaaaaaaaaaaa")";
    const SentCase cases[] = {
        {"page_click", R"("x":10,"y":0,"button":"right","clickCount":2,"modifiers":["Shift","Alt"])",
         "CMD_POINTER {" + page + R"(,"action":"click","x":10,"y":0,"button":"right","clickCount":2,"modifiers":9})"},
        {"page_type", R"("text":"hi")", "CMD_TYPE {" + page + R"(,"text":"hi","delayMs":0})"},
        {"page_scroll", R"("direction":"down")", "CMD_SCROLL {" + page + R"(,"direction":"down","amount":600})"},
    };
    for (const auto& c : cases) {
        const auto answer = world.Call(c.Tool, Args(c.Arguments));
        // Two kinds of failure are told apart: a JSON-RPC error leaves Result null, while a failed
        // tool gives a Result whose IsError is true. Text(0) below needs a Result, hence the fatal
        // check.
        ASSERT_NE(answer.Result, nullptr) << c.Tool << " " << c.Arguments << " " << answer.Body.ToJson();
        EXPECT_FALSE(answer.IsError()) << answer.Body.ToJson();
        EXPECT_EQ(answer.Text(0), R"({"pageChanged":false,"newPageIds":[]})") << c.Tool;
        // Taking one command for each call keeps the reader in step; a command left unread would
        // be compared with the next row.
        EXPECT_EQ(world.NextCommand(), c.Sent) << c.Tool << " " << c.Arguments;
    }
}

// Refused arguments are a JSON-RPC error, -32602 being the standard code for invalid parameters,
// and not a tool result with IsError set.
TEST_F(TovraWriteToolsTest, ArgumentErrorsAreInvalidParametersAndSendNothing) {
    const std::string badBrowser = R"({"browserId":"Chrome-abcdefgh","pageId":"page_aaaaaaaaaaaaaaaa",)";
    const std::pair<std::string, std::string> cases[] = {
        {badBrowser + R"("ref":"A1"})", "give snapshotId and ref together"},
        {badBrowser + R"("x":10001,"y":1})", "browserId must be a browserId returned by browser_list"},
        {Args(R"("x":10001,"y":1)"), "x above 10000"},
    };
    for (const auto& [arguments, message] : cases) {
        const auto answer = world.Call("page_click", arguments);
        ASSERT_NE(answer.Error, nullptr) << arguments << " " << answer.Body.ToJson();
        EXPECT_EQ(answer.ErrorCode(), "-32602");
        EXPECT_EQ(answer.ErrorMessage(), message) << arguments;
    }
    // Nothing reached the browser: the first command it sees is the next valid one.
    ASSERT_FALSE(world.Call("page_press_key", Args(R"("key":"Enter")")).IsError());
    // The key name is translated on the way: Enter goes out as enter, without a chord. Had a
    // refused click been sent, its CMD_POINTER would stand here instead.
    EXPECT_EQ(world.NextCommand(), R"(CMD_PRESS_KEY {"pageId":"page_aaaaaaaaaaaaaaaa","key":"enter"})");
}

// Scripts two replies, a result and an error. Both reach the caller as a JSON-RPC result, since
// the call itself was valid; IsError and the text tell them apart.
TEST_F(TovraWriteToolsTest, TheBrowsersReplyIsPassedOnInItsOrder) {
    // The reply is a function of the request id because the id is not known while the reply is
    // being scripted, and the reply has to carry it back.
    world.Extension().Answer("CMD_FILL", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::ActionResult{
                                     .RequestId = id,
                                     .PageChanged = true,
                                     .NewPageIds = {"page_cccccccccccccccc"},
                                     .Value = "2026-11-09",
                                     .OutOfRange =
                                         Protocol::RangeNote{Protocol::RangeSide::Above, std::nullopt, "2026-01-01"}};
                             }));
    const auto answer = world.Call("page_fill", Args(WriteSnap + R"(,"ref":"A2","value":"2026-11-09")"));
    ASSERT_NE(answer.Result, nullptr) << answer.Body.ToJson();
    EXPECT_EQ(
        answer.Text(0),
        R"({"pageChanged":true,"newPageIds":["page_cccccccccccccccc"],"value":"2026-11-09","outOfRange":{"side":"above","max":"2026-01-01"}})");

    world.Extension().Answer(
        "CMD_PRESS_KEY",
        ScriptedExtension::Reply::Error(Protocol::TovraError{
            .Code = Protocol::ErrorCode::UnsupportedCommand, .Message = "too old", .Recoverable = false}));
    const auto refused = world.Call("page_press_key", Args(R"("key":"F5")"));
    ASSERT_NE(refused.Result, nullptr) << refused.Body.ToJson();
    EXPECT_TRUE(refused.IsError());
    EXPECT_EQ(refused.Text(0), R"({"code":"UNSUPPORTED_COMMAND","message":"too old","recoverable":false})");
}

// Follows one form in both directions: three fields go out in a single command, and the notes of
// the reply, a separate list keyed by ref, are folded into the fields they belong to.
TEST_F(TovraWriteToolsTest, FillFormAnswersEachFieldWithItsRangeNote) {
    world.Extension().Answer("CMD_FILL_FORM", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::FillFormResult{
                                     .RequestId = id,
                                     .Fields = {{"A1", "a"}, {"A2", std::nullopt}, {"A3", "9"}},
                                     .OutOfRange = std::vector<Protocol::FieldRangeNote>{
                                         {"A3", Protocol::RangeSide::Below, "10", std::nullopt},
                                         {"A3", Protocol::RangeSide::Above, std::nullopt, "1"}}};
                             }));
    const auto answer = world.Call(
        "page_fill_form",
        Args(WriteSnap + R"(,"fields":[{"ref":"A1","value":"a"},{"ref":"A2","value":"secret"},{"ref":"A3","value":"9"}])"));
    ASSERT_NE(answer.Result, nullptr) << answer.Body.ToJson();
    EXPECT_FALSE(answer.IsError());
    // A2 was given "secret", but the browser returned no value for it. The answer does not fill
    // the gap from the arguments, so that text stays out of it although the command below carries
    // it.
    EXPECT_EQ(
        answer.Text(0),
        R"({"pageChanged":false,"newPageIds":[],"fields":[{"ref":"A1","value":"a"},{"ref":"A2"},{"ref":"A3","value":"9","outOfRange":{"side":"below","min":"10"}}]})");
    EXPECT_EQ(world.NextCommand(),
              R"(CMD_FILL_FORM {"pageId":"page_aaaaaaaaaaaaaaaa",)" + WriteSnap +
                  R"(,"fields":[{"ref":"A1","value":"a"},{"ref":"A2","value":"secret"},{"ref":"A3","value":"9"}]})");
}

} // namespace
} // namespace Tovra::Bridge::Mcp
