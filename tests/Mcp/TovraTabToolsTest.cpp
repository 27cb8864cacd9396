// The search, site-tool, tab, navigation, wait, dialog, resize and hand-off tools: their steps by
// table without a daemon (arguments and caller to the exact command or refusal, replies to the
// exact answer), and each family end to end through a real daemon, a scripted browser and /mcp.

#include "Mcp/TovraTabTools.hpp"

#include "Mcp/ToolRunner.hpp"
#include "Protocol/GeneratedTables.hpp"
#include "support/ToolStepsTable.hpp"
#include "support/ToolWorld.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace Tovra::Bridge::Mcp {
namespace {

using Testing::ScriptedExtension;
using Testing::ToolWorld;

// One JSON member without braces, joined into the expected commands. It must name the same page as
// ToolWorld::Ids, which the arguments are built from.
const std::string PageMember = R"("pageId":"page_aaaaaaaaaaaaaaaa")";
const std::string Url = "https://example.com/";
// The bytes C2 B7 are the middle dot in UTF-8. The title belongs to the agent name alice, which is
// also the name the fixture's plain calls run under.
const std::string GroupTitle = "Tovra \xC2\xB7 alice";

// Used by the tests that need a daemon and a browser. The table tests below do without it, so they
// can cover many more rows without starting either.
class TovraTabToolsTest : public ::testing::Test {
protected:
    // The listed commands get a plain action result without further scripting. A later Answer for
    // the same command takes the place of that reply, as the test with the silent pointer does.
    ToolWorld world{{"CMD_TAB", "CMD_NAVIGATE", "CMD_RESIZE", "CMD_HANDLE_DIALOG", "CMD_POINTER"}};

    // Adds the comma only when there are further members, so Args("") is a valid object with the
    // two ids alone.
    static std::string Args(const std::string& more) {
        return "{" + ToolWorld::Ids() + (more.empty() ? "" : ",") + more + "}";
    }

    // The one text block of a successful call.
    std::string Answer(const std::string& tool, const std::string& arguments) {
        const auto answer = world.Call(tool, arguments);
        // Catches both ways to fail: a protocol error has no Result, and a failed command has one
        // marked as an error. The function returns a string, so it cannot use ASSERT; it records
        // the failure and returns an empty text, which then fails the caller's comparison too.
        if (answer.Result == nullptr || answer.IsError()) {
            ADD_FAILURE() << tool << " " << arguments << ": " << answer.Body.ToJson();
            return {};
        }
        return answer.Text(0);
    }

    void AnswerSnapshot(std::string lines, bool truncated = false, std::optional<std::string> cursor = {}) {
        // The lambda copies the lines and flags because it runs later, when the snapshot command
        // arrives, and by then the parameters of this function are gone. The element count of 61
        // fits the 60 buttons and one link of the find test.
        world.Extension().Answer("CMD_SNAPSHOT", ScriptedExtension::Reply::Result([=](const std::string& id) {
                                     return Protocol::SnapshotResult{.RequestId = id,
                                                                     .SnapshotId = "snap_aaaaaaaaaaaaaaaa",
                                                                     .Url = Url,
                                                                     .Title = "Shop",
                                                                     .Lines = lines,
                                                                     .Truncated = truncated,
                                                                     .ElementCount = 61,
                                                                     .Cursor = cursor};
                                 }));
    }
};

const Testing::ToolStepsTable& tabTools() {
    // Built on first use and shared by all table tests. Declarations and steps are joined here, so
    // a call is bound against the same declarations that clients are given.
    static const Testing::ToolStepsTable steps{TovraTabTools::Declarations(), TovraTabTools::Steps()};
    return steps;
}

// Does the same as the fixture's Args, for tests that have no fixture.
std::string tabArgs(const std::string& more) { return "{" + ToolWorld::Ids() + (more.empty() ? "" : ",") + more + "}"; }

// Direct tools may run while another command holds the page. A dialog, for example, can be what
// keeps a click from finishing, so its answer must not wait behind that click.
TEST(TovraTabToolsStepsTest, WaitsDialogsSiteToolListsAndOpeningsDoNotTakeThePagesTurn) {
    const auto& declarations = TovraTabTools::Declarations();
    const auto& tools = TovraTabTools::Steps();
    // Has to stop the test when the sizes differ, since the loop uses one index for both lists.
    ASSERT_EQ(tools.size(), declarations.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
        // The steps must stand in the order of the declarations, not merely have the same names.
        EXPECT_EQ(tools[i].Name, declarations[i].Name);
        // A new tool falls under Queued here unless it is added to this list, so running beside
        // other commands has to be a deliberate choice.
        const bool direct = tools[i].Name == "page_wait" || tools[i].Name == "page_handle_dialog" ||
                            tools[i].Name == "page_list_site_tools" || tools[i].Name == "page_open";
        EXPECT_EQ(tools[i].Turn, direct ? TovraTools::PageTurn::Direct : TovraTools::PageTurn::Queued)
            << tools[i].Name;
    }
}

// Compares the whole command text, so an extra, missing or reordered member fails, and so does a
// changed default.
TEST(TovraTabToolsStepsTest, EachToolBuildsItsCommand) {
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Sent;
    };
    // The part that all wait rows share, left open so that each row adds its kind, its timeout and
    // its condition.
    const std::string wait = "CMD_WAIT {" + PageMember + ",";
    // A null argument counts as left out: width null beside reset true is a plain reset, and text
    // null beside an element leaves one condition. Members are sent in the record's order, so an
    // element given name first still goes out role first. page_find sends neither role nor text,
    // because the filter works on the reply. Without a timeoutMs, page_wait sends 10000,
    // page_request_human 25000 and page_call_site_tool 20000.
    const Case cases[] = {
        {"page_activate", tabArgs(""), "CMD_TAB {" + PageMember + R"(,"action":"activate"})"},
        {"page_close", tabArgs(""), "CMD_TAB {" + PageMember + R"(,"action":"close"})"},
        {"page_navigate", tabArgs(R"("url":"https://example.com/a?b=c")"),
         "CMD_NAVIGATE {" + PageMember + R"(,"action":"url","url":"https://example.com/a?b=c"})"},
        {"page_reload", tabArgs(""), "CMD_NAVIGATE {" + PageMember + R"(,"action":"reload"})"},
        {"page_back", tabArgs(""), "CMD_NAVIGATE {" + PageMember + R"(,"action":"back"})"},
        {"page_forward", tabArgs(""), "CMD_NAVIGATE {" + PageMember + R"(,"action":"forward"})"},
        {"page_resize", tabArgs(R"("width":800,"height":600)"),
         "CMD_RESIZE {" + PageMember + R"(,"reset":false,"width":800,"height":600})"},
        {"page_resize", tabArgs(R"("reset":false,"width":200,"height":4000)"),
         "CMD_RESIZE {" + PageMember + R"(,"reset":false,"width":200,"height":4000})"},
        {"page_resize", tabArgs(R"("reset":true,"width":null)"), "CMD_RESIZE {" + PageMember + R"(,"reset":true})"},
        {"page_handle_dialog", tabArgs(R"("accept":true)"), "CMD_HANDLE_DIALOG {" + PageMember + R"(,"accept":true})"},
        {"page_handle_dialog", tabArgs(R"("accept":false,"promptText":"Ada")"),
         "CMD_HANDLE_DIALOG {" + PageMember + R"(,"accept":false,"promptText":"Ada"})"},
        {"page_wait", tabArgs(R"("text":"Thanks")"), wait + R"("kind":"text","timeoutMs":10000,"text":"Thanks"})"},
        {"page_wait", tabArgs(R"("textGone":"Loading","timeoutMs":0)"),
         wait + R"("kind":"textGone","timeoutMs":0,"text":"Loading"})"},
        {"page_wait", tabArgs(R"("element":{"role":"button","name":"Pay"},"text":null)"),
         wait + R"("kind":"element","timeoutMs":10000,"role":"button","name":"Pay"})"},
        {"page_wait", tabArgs(R"("elementGone":{"name":"Spinner","role":"status"},"timeoutMs":30000)"),
         wait + R"("kind":"elementGone","timeoutMs":30000,"role":"status","name":"Spinner"})"},
        {"page_wait", tabArgs(R"("urlChange":true)"), wait + R"("kind":"urlChange","timeoutMs":10000})"},
        {"page_wait", tabArgs(R"("networkIdle":true,"urlChange":null)"), wait + R"("kind":"networkIdle","timeoutMs":10000})"},
        {"page_request_human", tabArgs(R"("reason":"Solve the captcha, please")"),
         "CMD_REQUEST_HUMAN {" + PageMember + R"(,"reason":"Solve the captcha, please","timeoutMs":25000})"},
        {"page_find", tabArgs(R"("role":"button")"),
         "CMD_SNAPSHOT {" + PageMember +
             R"(,"mode":"interactive","viewportOnly":false,"maxElements":2000,"maxTextChars":100000})"},
        {"page_find", tabArgs(R"("text":"Caf\u00e9","viewportOnly":true,"maxResults":500)"),
         "CMD_SNAPSHOT {" + PageMember +
             R"(,"mode":"interactive","viewportOnly":true,"maxElements":2000,"maxTextChars":100000})"},
        {"page_list_site_tools", tabArgs(""), "CMD_SITE_TOOLS {" + PageMember + "}"},
        {"page_call_site_tool", tabArgs(R"("name":"add_to_cart")"),
         "CMD_CALL_SITE_TOOL {" + PageMember + R"(,"name":"add_to_cart","inputJson":"{}","timeoutMs":20000})"},
        {"page_call_site_tool", tabArgs(R"("name":"add_to_cart","input":null)"),
         "CMD_CALL_SITE_TOOL {" + PageMember + R"(,"name":"add_to_cart","inputJson":"{}","timeoutMs":20000})"},
        // The input as compact JSON, its numbers as written.
        {"page_call_site_tool",
         tabArgs(R"("name":"add_to_cart","input":{ "sku" : "caf\u00e9", "n": 2.0, "tags":[] },"timeoutMs":1000)"),
         "CMD_CALL_SITE_TOOL {" + PageMember +
             R"(,"name":"add_to_cart","inputJson":"{\"sku\":\"café\",\"n\":2.0,\"tags\":[]}","timeoutMs":1000})"},
        {"page_open", R"({"browserId":"chrome-abcdefgh","url":"https://example.com/","background":true})",
         R"(CMD_OPEN_PAGE {"background":true,"url":"https://example.com/"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tabTools().Prepared(c.Tool, c.Arguments), c.Sent) << c.Tool << " " << c.Arguments;
    }
}

// The title depends on two things, the caller's identity and the protocol version of the browser.
// Each check changes one of them and keeps the rest.
TEST(TovraTabToolsStepsTest, ANamedAgentsPageOpensInATabGroupOfItsNameWhereTheBrowserKnowsThem) {
    const std::string args = R"({"browserId":"chrome-abcdefgh"})";
    // Starts from an anonymous call for the given version and puts the caller in afterwards, so
    // the same lambda serves named, default and absent identities.
    const auto as = [](std::optional<Commands::AgentIdentity> caller, std::int64_t version) {
        auto call = Testing::ToolStepsTable::Anonymous(version);
        call.Context.Caller = std::move(caller);
        return call;
    };
    const auto alice = Commands::AgentIdentity::Named("alice");
    EXPECT_EQ(tabTools().Prepared("page_open", args, as(alice, 19)),
              R"(CMD_OPEN_PAGE {"background":false,"groupTitle":")" + GroupTitle + "\"}");
    // The same caller as before, but a browser at version 16 gets no title. The page still opens;
    // only the group is missing.
    EXPECT_EQ(tabTools().Prepared("page_open", args, as(alice, 16)), R"(CMD_OPEN_PAGE {"background":false})");
    // The default agent is an identity without a name of its own, and it is treated like a call
    // with no caller.
    EXPECT_EQ(tabTools().Prepared("page_open", args, as(Commands::AgentIdentity::Default(), 19)),
              R"(CMD_OPEN_PAGE {"background":false})");
    EXPECT_EQ(tabTools().Prepared("page_open", args, as(std::nullopt, 19)), R"(CMD_OPEN_PAGE {"background":false})");
    // A name that is no agent name (a token named otherwise) gets no group.
    EXPECT_EQ(tabTools().Prepared("page_open", args, as(Commands::AgentIdentity::Named("Alice Smith"), 19)),
              R"(CMD_OPEN_PAGE {"background":false})");
    // Fixes the title's exact text apart from any command, so the dot and the spaces around it
    // cannot change unnoticed.
    EXPECT_EQ(TovraTabTools::GroupTitle("alice"), GroupTitle);
}

// Many rows break two rules at once, and the expected message tells which check comes first. The
// order differs from tool to tool.
TEST(TovraTabToolsStepsTest, ArgumentErrorsComeInTheirOrder) {
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Message;
    };
    // Left open after a comma, so each row adds its members and the closing brace. The capital C
    // alone makes the browserId invalid.
    const std::string badBrowser = R"({"browserId":"Chrome-abcdefgh","pageId":"page_aaaaaaaaaaaaaaaa",)";
    const std::string browserText = "browserId must be a browserId returned by browser_list";
    // One text for no condition, for two conditions and for a flag set to false: urlChange false
    // asks for nothing, so it does not count as a condition.
    const std::string oneCondition =
        "give exactly one condition: text, textGone, element, elementGone, urlChange: true or networkIdle: true";
    const std::string elementText = "an element condition needs role and name";
    const std::string resizeText = "give width and height, or reset: true";
    const std::string roleText = "role must be a printed role such as button";
    // The record's own rules, past every check of the tool.
    const std::string pageText = R"(pageId does not match ^page_[a-z2-7]{16}\z)";
    // The URL pattern allows only http and https and no kind of white space, and it needs at least
    // one character after the slashes.
    const std::string urlText =
        R"(url does not match ^https?://[^\u0000-\u0020\u007F-\u00A0\u1680\u180E\u2000-\u200B\u2028\u2029\u202F\u205F\u3000\uFEFF]+\z)";
    const std::string reasonText =
        R"(reason does not match ^[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]*[^\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff][\s\S]*\z)";
    std::string composed200;
    // Each round adds one é in two bytes, which gives 200 characters in 400 bytes. The row using
    // it must get past the text check and fail on the page id, which shows that the limit does not
    // count bytes.
    for (int i = 0; i < 200; ++i) composed200 += "\xC3\xA9";
    // The text limit counts UTF-16 units: an emoji takes two, so with 199 letters it comes to 201
    // and is refused. The site tool limit counts the whole input: 65536 letters plus the 8
    // characters of {"q":""} make 65544. page_resize with only a width names the size before the
    // bad browserId, while page_wait names the browserId before its conditions. The javascript row
    // needs the x delimiter because its text contains a parenthesis followed by a quote, which
    // would end a plain raw string.
    const Case cases[] = {
        {"page_wait", tabArgs(""), oneCondition},
        {"page_wait", tabArgs(R"("text":"a","urlChange":true)"), oneCondition},
        {"page_wait", tabArgs(R"("urlChange":false)"), oneCondition},
        {"page_wait", tabArgs(R"("networkIdle":false)"), oneCondition},
        {"page_wait", tabArgs(R"("text":"a","textGone":"b")"), oneCondition},
        {"page_wait", tabArgs(R"("element":{"role":"button"})"), elementText},
        {"page_wait", tabArgs(R"("elementGone":{"name":"x"})"), elementText},
        {"page_wait", tabArgs(R"("element":{})"), elementText},
        {"page_wait", badBrowser + "\"text\":\"a\",\"urlChange\":true}", browserText},
        {"page_wait", tabArgs(R"("text":"a","timeoutMs":30001)"), "timeoutMs above 30000"},
        {"page_resize", tabArgs(R"("reset":true,"width":800)"), resizeText},
        {"page_resize", tabArgs(R"("reset":true,"width":800,"height":600)"), resizeText},
        {"page_resize", tabArgs(R"("width":800)"), resizeText},
        {"page_resize", tabArgs(R"("reset":false)"), resizeText},
        {"page_resize", tabArgs(""), resizeText},
        {"page_resize", badBrowser + "\"width\":800}", resizeText},
        {"page_resize", badBrowser + "\"width\":800,\"height\":600}", browserText},
        {"page_resize", tabArgs(R"("width":199,"height":600)"), "width below 200"},
        {"page_find", tabArgs(""), "give role, text or both"},
        {"page_find", tabArgs(R"("role":null,"text":null)"), "give role, text or both"},
        {"page_find", tabArgs(R"("role":"Button")"), roleText},
        {"page_find", tabArgs(R"("role":"")"), roleText},
        {"page_find", tabArgs(R"("role":"menu-item")"), roleText},
        {"page_find", tabArgs(R"("role":")" + std::string(33, 'a') + "\""), roleText},
        {"page_find", tabArgs(R"("text":"")"), "text must be 1-200 characters"},
        {"page_find", tabArgs(R"("text":")" + std::string(201, 'a') + "\""), "text must be 1-200 characters"},
        {"page_find", tabArgs(R"("text":"\ud83d\ude00)" + std::string(199, 'a') + "\""), "text must be 1-200 characters"},
        {"page_find", tabArgs(R"("role":"button","maxResults":0)"), "maxResults must be 1-500"},
        {"page_find", tabArgs(R"("role":"button","maxResults":501)"), "maxResults must be 1-500"},
        {"page_find", badBrowser + "\"role\":\"Button\"}", browserText},
        {"page_find", R"({"browserId":"chrome-abcdefgh","pageId":"page_1","text":")" + composed200 + "\"}", pageText},
        {"page_call_site_tool", tabArgs(R"("name":"")"), R"(name does not match ^[\s\S]+\z)"},
        {"page_call_site_tool", tabArgs(R"("name":"buy","timeoutMs":999)"), "timeoutMs below 1000"},
        {"page_call_site_tool", tabArgs(R"("name":"buy","input":{"q":")" + std::string(65536, 'q') + "\"}"), "inputJson longer than 65536"},
        {"page_call_site_tool", badBrowser + "\"name\":\"\"}", browserText},
        {"page_list_site_tools", R"({"browserId":"chrome-abcdefgh","pageId":"page_x"})", pageText},
        {"page_open", R"({"browserId":"chrome-abcdefgh","url":"ftp://example.com/"})", urlText},
        {"page_open", R"({"browserId":"chrome-ABCDEFGH"})", browserText},
        {"page_navigate", tabArgs(R"x("url":"javascript:alert(1)")x"), urlText},
        {"page_activate", R"({"browserId":"chrome-abcdefgh","pageId":"tab_1"})", pageText},
        {"page_request_human", tabArgs(R"("reason":"")"), reasonText},
        {"page_request_human", tabArgs(R"("reason":"ok","timeoutMs":-1)"), "timeoutMs below 0"},
        {"page_handle_dialog", tabArgs(R"("accept":true,"promptText":")" + std::string(10001, 'p') + "\""), "promptText longer than 10000"},
    };
    for (const auto& c : cases) {
        // Prints only the first 200 characters of the arguments, since some rows carry tens of
        // thousands.
        EXPECT_EQ(tabTools().Prepared(c.Tool, c.Arguments), "error: " + c.Message) << c.Tool << " " << c.Arguments.substr(0, 200);
    }
}

// Feeds finished outcomes straight into each tool's answer step, so members such as truncated can
// be checked at values that a browser test would have to script.
TEST(TovraTabToolsStepsTest, RepliesBecomeTheirAnswers) {
    // page_find reads its own arguments again to filter the snapshot's lines.
    std::string lines = "frame https://ads.example/ not read\n";
    // These lines end in a carriage return and a newline, while the last line has no ending at
    // all. The answer must handle both and join the lines with plain newlines.
    for (int i = 1; i <= 3; ++i) {
        lines += "[A" + std::to_string(i) + "] button \"Item " + std::to_string(i) + "\"\r\n";
    }
    lines += "[A4] link \"Caf\xC3\xA9 du monde\" value=\"\"";
    const Protocol::SnapshotResult snapshot{.RequestId = "req_bbbbbbbbbbbbbbbb",
                                            .SnapshotId = "snap_aaaaaaaaaaaaaaaa",
                                            .Url = Url,
                                            .Title = "Shop",
                                            .Lines = lines,
                                            .Truncated = false,
                                            .ElementCount = 4};
    // Three buttons match but maxResults is 2, so the summary says matched 2, total 3 and more
    // true. The total counts all matches, not only those returned.
    const auto found = tabTools().Answered("page_find", Commands::CommandOutcome::FromResult(snapshot),
                                        tabArgs(R"("role":"button","maxResults":2)"));
    // The first block is the summary as JSON and the second holds the lines as text. Both are read
    // below, so the count has to be right first.
    ASSERT_EQ(found.Result.Content.size(), 2u);
    EXPECT_EQ(
        found.Result.Content[0].Text,
        R"({"snapshotId":"snap_aaaaaaaaaaaaaaaa","url":"https://example.com/","title":"Shop","matched":2,"total":3,"more":true,"framesNotRead":1})");
    // The frame line is kept although it is no button and does not count as a match, so the caller
    // learns that part of the page was not searched.
    EXPECT_EQ(found.Result.Content[1].Text,
              "[A1] button \"Item 1\"\n[A2] button \"Item 2\"\nframe https://ads.example/ not read");
    // The search text is a capital E followed by a combining accent, while the page has the single
    // character é. They match only because the comparison evens out both letter case and the two
    // ways of writing the accent.
    const auto one = tabTools().Answered("page_find", Commands::CommandOutcome::FromResult(snapshot),
                                      tabArgs("\"text\":\"CAFE\xCC\x81\""));
    EXPECT_EQ(
        one.Result.Content[0].Text,
        R"({"snapshotId":"snap_aaaaaaaaaaaaaaaa","url":"https://example.com/","title":"Shop","matched":1,"total":1,"more":false,"framesNotRead":1})");

    // The schema arrives as JSON text and is placed in the answer as an object, not as a quoted
    // string. The truncated member is written because it is true.
    EXPECT_EQ(
        tabTools().AnswerText("page_list_site_tools",
                           Protocol::SiteToolsResult{
                               .RequestId = "req_bbbbbbbbbbbbbbbb",
                               .Tools = {Protocol::SiteTool{.Name = "add_to_cart",
                                                            .Description = "Adds an item",
                                                            .InputSchemaJson = R"({"type":"object"})",
                                                            .Consequential = true}},
                               .Truncated = true}),
        R"({"tools":[{"name":"add_to_cart","description":"Adds an item","inputSchema":{"type":"object"},"consequential":true}],"truncated":true})");
    // The site's output loses its spaces but keeps 2.50 as written, so it is compacted without
    // turning its numbers into floating point and back.
    EXPECT_EQ(tabTools().AnswerText("page_call_site_tool",
                                 Protocol::SiteToolResult{.RequestId = "req_bbbbbbbbbbbbbbbb",
                                                          .Status = Protocol::SiteToolStatus::Completed,
                                                          .OutputJson = R"({"cart": [1, 2.50]})"}),
              R"({"status":"completed","output":{"cart":[1,2.50]}})");
    EXPECT_EQ(tabTools().AnswerText("page_wait", Protocol::WaitResult{.RequestId = "req_bbbbbbbbbbbbbbbb",
                                                                   .Matched = true,
                                                                   .ElapsedMs = 120,
                                                                   .Url = Url}),
              R"({"matched":true,"elapsedMs":120,"url":"https://example.com/"})");
    // Waiting is an ordinary answer: the person has not decided yet, and the call still counts as
    // a success.
    EXPECT_EQ(tabTools().AnswerText("page_request_human", Protocol::HumanResult{.RequestId = "req_bbbbbbbbbbbbbbbb",
                                                                             .Answer = Protocol::HumanAnswer::Waiting}),
              R"({"answer":"waiting"})");

    // page_open passes the reply on and names the page it opened, which the runner claims.
    const auto opened = tabTools().Answered(
        "page_open", Commands::CommandOutcome::FromResult(Protocol::ActionResult{
                         .RequestId = "req_bbbbbbbbbbbbbbbb",
                         .PageChanged = true,
                         .NewPageIds = {"page_cccccccccccccccc"},
                         .PageId = "page_cccccccccccccccc"}));
    ASSERT_EQ(opened.Result.Content.size(), 1u);
    EXPECT_EQ(opened.Result.Content[0].Text,
              R"({"pageChanged":true,"newPageIds":["page_cccccccccccccccc"],"pageId":"page_cccccccccccccccc"})");
    // Returned beside the answer and not read back from its text. The claim made from it is what
    // later keeps other agents off the page.
    EXPECT_EQ(opened.OpenedPageId, "page_cccccccccccccccc");
    // The page did open, but the reply names no page id. The tool must then report no opened page,
    // so that nothing is claimed.
    const auto untracked = tabTools().Answered(
        "page_open", Commands::CommandOutcome::FromResult(
                         Protocol::ActionResult{.RequestId = "req_bbbbbbbbbbbbbbbb", .PageChanged = true}));
    EXPECT_FALSE(untracked.OpenedPageId);

    // One failure is used for every tool, to show that none of them changes the error or reads a
    // result that is not there.
    const auto failed = Commands::CommandOutcome::Failed(Protocol::ErrorCode::StaleReference, "gone", "page_snapshot");
    for (const auto& tool : TovraTabTools::Steps()) {
        // The arguments are there for page_find, which parses them when it answers. One set can
        // serve all tools because the failure is answered whatever they hold.
        const auto answer = tabTools().Answered(tool.Name, failed, tabArgs(R"("role":"button")"));
        EXPECT_TRUE(answer.Result.IsError) << tool.Name;
        EXPECT_FALSE(answer.OpenedPageId) << tool.Name;
        ASSERT_EQ(answer.Result.Content.size(), 1u) << tool.Name;
        // The error is written whole, with its code, message and suggested action, as the single
        // block of the answer.
        EXPECT_EQ(answer.Result.Content[0].Text, McpJson::Write(*failed.Error)) << tool.Name;
    }
}

// One row for each of three command types is enough here, since the table above already fixes the
// full set of arguments. This test is about the way through the daemon and back.
TEST_F(TovraTabToolsTest, TabAndNavigationToolsReachTheBrowserAndPassTheActionResultOn) {
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Sent;
    };
    const Case cases[] = {
        {"page_activate", "", "CMD_TAB {" + PageMember + R"(,"action":"activate"})"},
        {"page_navigate", R"("url":"https://example.com/a?b=c")",
         "CMD_NAVIGATE {" + PageMember + R"(,"action":"url","url":"https://example.com/a?b=c"})"},
        {"page_resize", R"("width":800,"height":600)",
         "CMD_RESIZE {" + PageMember + R"(,"reset":false,"width":800,"height":600})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Answer(c.Tool, Args(c.Arguments)), R"({"pageChanged":false,"newPageIds":[]})") << c.Tool;
        // Read after every call, so the row in the failure message is the one that sent the
        // command.
        EXPECT_EQ(world.NextCommand(), c.Sent) << c.Tool << " " << c.Arguments;
    }
}

TEST_F(TovraTabToolsTest, HumanHandOffAnswersTheUsersChoice) {
    // Needs a reply of its own type. This command is not among those that the fixture answers with
    // a plain action result.
    world.Extension().Answer("CMD_REQUEST_HUMAN", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::HumanResult{.RequestId = id,
                                                              .Answer = Protocol::HumanAnswer::Waiting};
                             }));
    EXPECT_EQ(Answer("page_request_human", Args(R"("reason":"Solve the captcha, please")")), R"({"answer":"waiting"})");
    EXPECT_EQ(world.NextCommand(),
              "CMD_REQUEST_HUMAN {" + PageMember + R"(,"reason":"Solve the captcha, please","timeoutMs":25000})");
}

TEST_F(TovraTabToolsTest, ArgumentErrorsAreInvalidParametersAndSendNothing) {
    const std::string badBrowser = R"({"browserId":"Chrome-abcdefgh","pageId":"page_aaaaaaaaaaaaaaaa",)";
    // The first row breaks two rules, and the size is named before the browserId here too, so the
    // order seen in the table also holds through /mcp.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"page_resize", badBrowser + "\"width\":800}", "give width and height, or reset: true"},
        {"page_wait", badBrowser + "\"text\":\"a\",\"urlChange\":true}",
         "browserId must be a browserId returned by browser_list"},
        {"page_find", Args(R"("role":"Button")"), "role must be a printed role such as button"},
        {"page_activate", R"({"browserId":"chrome-abcdefgh","pageId":"tab_1"})", R"(pageId does not match ^page_[a-z2-7]{16}\z)"},
    };
    for (const auto& [tool, arguments, message] : cases) {
        const auto answer = world.Call(tool, arguments);
        ASSERT_NE(answer.Error, nullptr) << tool << " " << arguments << " " << answer.Body.ToJson();
        // Invalid parameters in JSON-RPC. Such a call has no Result at all, which is why Error is
        // checked first.
        EXPECT_EQ(answer.ErrorCode(), "-32602");
        EXPECT_EQ(answer.ErrorMessage(), message) << tool;
    }
    // A valid call after the refusals. Commands are read in order, so if a refused call had sent
    // one, it would be read here in place of the reload.
    ASSERT_FALSE(world.Call("page_reload", Args("")).IsError());
    EXPECT_EQ(world.NextCommand(), "CMD_NAVIGATE {" + PageMember + R"(,"action":"reload"})");
}

TEST_F(TovraTabToolsTest, FindAnswersTheMatchingLinesOfAFreshSnapshot) {
    std::string lines = "frame https://ads.example/ not read\n";
    std::string expected;
    // Sixty buttons against a default of 50 results: the first 50 lines go into the expected text,
    // and the other ten only raise the total.
    for (int i = 1; i <= 60; ++i) {
        const auto line = "[A" + std::to_string(i) + "] button \"Item " + std::to_string(i) + "\"";
        lines += line + "\r\n";
        // The expected lines end in a plain newline, although the snapshot's lines also have a
        // carriage return, which the tool removes.
        if (i <= 50) expected += line + "\n";
    }
    lines += "[A61] link \"Caf\xC3\xA9 du monde\" value=\"\"";
    AnswerSnapshot(lines);
    const auto answer = world.Call("page_find", Args(R"("role":"button")"));
    ASSERT_NE(answer.Result, nullptr) << answer.Body.ToJson();
    ASSERT_EQ(answer.Blocks(), 2u);
    EXPECT_EQ(
        answer.Text(0),
        R"({"snapshotId":"snap_aaaaaaaaaaaaaaaa","url":"https://example.com/","title":"Shop","matched":50,"total":60,"more":true,"framesNotRead":1})");
    // The expected text already ends in a newline, so the frame line follows directly, after the
    // last match and without a newline of its own.
    EXPECT_EQ(answer.Text(1), expected + "frame https://ads.example/ not read");
    EXPECT_EQ(world.NextCommand(),
              "CMD_SNAPSHOT {" + PageMember +
                  R"(,"mode":"interactive","viewportOnly":false,"maxElements":2000,"maxTextChars":100000})");

    // Every match fits, yet the snapshot was cut: there may be more.
    for (const auto& [truncated, cursor, more] :
         {std::tuple{false, std::optional<std::string>(), false}, std::tuple{true, std::optional<std::string>(), true},
          std::tuple{false, std::optional<std::string>("cur_aaaaaaaaaaaaaaaa_1"), true}}) {
        // Replaces the reply before each round. The lines stay the same, so only the truncated
        // flag and the cursor can change what is said about more.
        AnswerSnapshot(lines, truncated, cursor);
        // A maxResults of 500 lies far above the single match, so the result limit cannot be what
        // makes more true.
        const auto found =
            world.Call("page_find", Args("\"text\":\"CAFE\xCC\x81\",\"viewportOnly\":true,\"maxResults\":500"));
        ASSERT_NE(found.Result, nullptr) << found.Body.ToJson();
        EXPECT_EQ(found.Text(0), std::string(R"({"snapshotId":"snap_aaaaaaaaaaaaaaaa","url":"https://example.com/",)") +
                                     R"("title":"Shop","matched":1,"total":1,"more":)" + (more ? "true" : "false") +
                                     R"(,"framesNotRead":1})");
        EXPECT_EQ(found.Text(1), "[A61] link \"Caf\xC3\xA9 du monde\" value=\"\"\nframe https://ads.example/ not read");
        // Looks only for the flag, since the full command is compared earlier. This read also
        // removes the round's command from the queue.
        EXPECT_NE(world.NextCommand().find(R"("viewportOnly":true)"), std::string::npos);
    }

    // The snapshot is only a means for page_find, yet its error reaches the caller unchanged, with
    // the browser's own code and message.
    world.Extension().Answer(
        "CMD_SNAPSHOT", ScriptedExtension::Reply::Error(Protocol::TovraError{
                            .Code = Protocol::ErrorCode::SnapshotFailed, .Message = "hidden", .Recoverable = true}));
    const auto failed = world.Call("page_find", Args(R"("role":"link")"));
    EXPECT_TRUE(failed.IsError());
    EXPECT_EQ(failed.Text(0), R"({"code":"SNAPSHOT_FAILED","message":"hidden","recoverable":true})");
}

TEST_F(TovraTabToolsTest, SiteToolsAreListedAndCalledWithTheirInputAsCompactJson) {
    // The second tool leaves out the optional parts, to show what a sparse entry looks like beside
    // a full one.
    world.Extension().Answer(
        "CMD_SITE_TOOLS", ScriptedExtension::Reply::Result([](const std::string& id) {
            return Protocol::SiteToolsResult{
                .RequestId = id,
                .Tools = {Protocol::SiteTool{.Name = "add_to_cart",
                                             .Description = "Adds an item",
                                             .InputSchemaJson = R"({"type":"object"})",
                                             .Consequential = true},
                          Protocol::SiteTool{.Name = "odd", .Description = "", .InputSchemaJson = "true"}},
                .Truncated = false};
        }));
    // Members at their defaults are dropped: there is no truncated, and the second tool has no
    // consequential. Its schema text is the bare value true, which is not an object, and no
    // inputSchema is written for it. The empty description stays.
    EXPECT_EQ(
        Answer("page_list_site_tools", Args("")),
        R"({"tools":[{"name":"add_to_cart","description":"Adds an item","inputSchema":{"type":"object"},"consequential":true},{"name":"odd","description":""}]})");
    EXPECT_EQ(world.NextCommand(), "CMD_SITE_TOOLS {" + PageMember + "}");

    world.Extension().Answer("CMD_CALL_SITE_TOOL", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::SiteToolResult{.RequestId = id,
                                                                 .Status = Protocol::SiteToolStatus::Completed,
                                                                 .OutputJson = R"({"cart": [1, 2.50]})"};
                             }));
    struct Case {
        std::string Arguments;
        std::string InputJson;
    };
    // A missing input and a null input both become an empty object, so the site's tool is given an
    // object in either case. The last row checks that the escape becomes the character itself,
    // that spaces go and that 2.0 stays 2.0.
    const Case cases[] = {
        {R"("name":"add_to_cart")", "{}"},
        {R"("name":"add_to_cart","input":null)", "{}"},
        {R"("name":"add_to_cart","input":{ "sku" : "caf\u00e9", "n": 2.0, "tags":[] },"timeoutMs":1000)",
         "{\"sku\":\"caf\xC3\xA9\",\"n\":2.0,\"tags\":[]}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Answer("page_call_site_tool", Args(c.Arguments)),
                  R"({"status":"completed","output":{"cart":[1,2.50]}})");
        // Takes the command as a typed value and not as text. The input is JSON inside a string,
        // and comparing the field avoids a second layer of escapes.
        const auto sent = world.Extension().NextCommand();
        const auto* command = std::get_if<Protocol::CmdCallSiteTool>(&sent);
        // The pointer is null when another command type was sent, so this has to stop the test
        // before the fields are read.
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->Name, "add_to_cart");
        EXPECT_EQ(command->InputJson, c.InputJson);
        // Only the last row's arguments contain 1000, the timeout it sets. The others must show
        // the default of 20000.
        EXPECT_EQ(command->TimeoutMs, c.Arguments.find("1000") != std::string::npos ? 1000 : 20000);
    }

    // Takes the place of the completed reply for the rest of the test.
    world.Extension().Answer("CMD_CALL_SITE_TOOL", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::SiteToolResult{.RequestId = id,
                                                                 .Status = Protocol::SiteToolStatus::Error,
                                                                 .Message = "Out of stock"};
                             }));
    // The site's own error is still a successful call: Answer records a failure for a result
    // marked as an error, and here it must not.
    EXPECT_EQ(Answer("page_call_site_tool", Args(R"("name":"add_to_cart")")),
              R"({"status":"error","message":"Out of stock"})");
}

// Follows one page through three states: opened but without an id, claimed by its opener, and then
// refused to another agent. A last step opens a tab as the default agent.
TEST_F(TovraTabToolsTest, AnOpenedPageBelongsToItsNamedOpenerInATabGroupOfItsName) {
    // A second named agent. Calls made with plain Call run under the fixture's own agent, so the
    // two can compete for the same page.
    const auto bob = world.NewToken("bob");
    const std::string other = std::string(ToolWorld::OtherPage);
    // The full arguments for navigating the other page. Bob and the opener use the same ones, so
    // only the caller can explain a different outcome.
    const std::string otherArgs = R"({"browserId":"chrome-abcdefgh","pageId":")" + other + R"(","url":")" + Url + "\"}";
    // The browser already tracks its most tabs: no page id, nothing claimed.
    world.Extension().Answer("CMD_OPEN_PAGE", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::ActionResult{.RequestId = id, .PageChanged = true};
                             }));
    EXPECT_EQ(Answer("page_open", R"({"browserId":"chrome-abcdefgh","url":"https://example.com/"})"),
              R"({"pageChanged":true,"newPageIds":[]})");
    EXPECT_EQ(world.NextCommand(),
              R"(CMD_OPEN_PAGE {"background":false,"url":"https://example.com/","groupTitle":")" + GroupTitle + "\"}");
    // Bob may act on the page because the opening before it returned no id, so nobody owns the
    // page yet.
    EXPECT_FALSE(world.CallAs(bob, "page_navigate", otherArgs).IsError());
    EXPECT_EQ(world.NextCommand(), "CMD_NAVIGATE {\"pageId\":\"" + other + R"(","action":"url","url":")" + Url + "\"}");

    // The page id is captured by value and given twice, as a new page and as the page of this
    // reply. The second is what makes the daemon record the opener as its owner.
    world.Extension().Answer("CMD_OPEN_PAGE", ScriptedExtension::Reply::Result([other](const std::string& id) {
                                 return Protocol::ActionResult{
                                     .RequestId = id, .PageChanged = true, .NewPageIds = {other}, .PageId = other};
                             }));
    EXPECT_EQ(Answer("page_open", R"({"browserId":"chrome-abcdefgh","background":true})"),
              R"({"pageChanged":true,"newPageIds":[")" + other + R"("],"pageId":")" + other + "\"}");
    EXPECT_EQ(world.NextCommand(), R"(CMD_OPEN_PAGE {"background":true,"groupTitle":")" + GroupTitle + "\"}");

    // The same call that succeeded for Bob before the page was claimed.
    const auto denied = world.CallAs(bob, "page_navigate", otherArgs);
    ASSERT_NE(denied.Result, nullptr) << denied.Body.ToJson();
    // The refusal is a result with an error code and a way out, not a protocol error, because the
    // arguments themselves are valid.
    EXPECT_TRUE(denied.IsError());
    EXPECT_EQ(
        denied.Text(0),
        R"({"code":"PERMISSION_DENIED","message":"This page belongs to another agent; open your own with page_open.","recoverable":true,"suggestedAction":"page_open","actionDispatched":false})");
    const auto listed = Answer("page_list", R"({"browserId":"chrome-abcdefgh"})");
    EXPECT_NE(listed.find("\"pageId\":\"" + other + "\""), std::string::npos);
    EXPECT_NE(listed.find(R"("owner":"you"})"), std::string::npos) << listed;
    // The first and the last find meet at one position, so the word occurs just once: the other
    // listed pages have no owner.
    EXPECT_EQ(listed.find("owner"), listed.rfind("owner")) << listed;
    // The opener's own command goes through.
    EXPECT_FALSE(world.Call("page_navigate", otherArgs).IsError());
    EXPECT_EQ(world.NextCommand(), "CMD_NAVIGATE {\"pageId\":\"" + other + R"(","action":"url","url":")" + Url + "\"}");

    // The user's own (default) agent opens tabs without a group.
    const auto user = world.NewToken(std::string(ToolWorld::Browser));
    EXPECT_FALSE(world.CallAs(user, "page_open", R"({"browserId":"chrome-abcdefgh"})").IsError());
    // Also shows that Bob's refused call sent nothing. His command would have read the same as the
    // opener's, so a surplus one would only come to light here, as the next in the queue.
    EXPECT_EQ(world.NextCommand(), R"(CMD_OPEN_PAGE {"background":false})");
}

TEST(TovraTabToolsOlderBrowserTest, ABrowserWithoutTabGroupsGetsNoGroupTitle) {
    // Builds its own world because the browser's protocol version is set when it connects. Here it
    // is 16, where the table test showed no group title.
    ToolWorld world{{"CMD_OPEN_PAGE"}, Testing::DaemonFixture::MakeOptions(), 16};
    const auto answer = world.Call("page_open", R"({"browserId":"chrome-abcdefgh","url":"https://example.com/"})");
    ASSERT_NE(answer.Result, nullptr) << answer.Body.ToJson();
    EXPECT_FALSE(answer.IsError()) << answer.Text(0);
    // The caller is still a named agent, so the version alone is the reason for the missing title.
    // The call succeeds all the same.
    EXPECT_EQ(world.NextCommand(), R"(CMD_OPEN_PAGE {"background":false,"url":"https://example.com/"})");
}

TEST_F(TovraTabToolsTest, WaitsAndDialogAnswersRunBesideACommandHoldingThePage) {
    // The click never gets an answer on its own. It holds the page until the test sends the reply
    // by hand near the end.
    world.Extension().Answer("CMD_POINTER", ScriptedExtension::Reply::Silence());
    world.Extension().Answer("CMD_WAIT", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::WaitResult{.RequestId = id, .Matched = false, .Url = Url};
                             }));
    // Runs on its own thread because the call blocks until its reply arrives. On the test's thread
    // it would wait for a reply that only this test can send.
    auto click = std::async(std::launch::async, [&] { return world.Call("page_click", Args(R"("x":1,"y":2)")); });
    // Waits for the click to reach the browser, so it surely holds the page before any other call
    // begins. The command is kept because its request id is needed for the reply.
    const auto clickCommand = world.Extension().NextCommand();
    ASSERT_TRUE(std::holds_alternative<Protocol::CmdPointer>(clickCommand));
    // A queued command behind the click waits for its turn.
    auto activate = std::async(std::launch::async, [&] { return world.Call("page_activate", Args("")); });

    // Returns while the click is still open. If this tool took the page's turn, the call would
    // stand behind the click and not finish.
    EXPECT_EQ(Answer("page_handle_dialog", Args(R"("accept":true)")), R"({"pageChanged":false,"newPageIds":[]})");
    EXPECT_EQ(world.NextCommand(), "CMD_HANDLE_DIALOG {" + PageMember + R"(,"accept":true})");
    EXPECT_EQ(Answer("page_wait", Args(R"("urlChange":true,"timeoutMs":0)")),
              R"({"matched":false,"elapsedMs":0,"url":"https://example.com/"})");
    // The wait comes straight after the dialog answer in the queue, with no tab command between
    // them, so the queued activation has not been sent.
    EXPECT_EQ(world.NextCommand(), "CMD_WAIT {" + PageMember + R"(,"kind":"urlChange","timeoutMs":0})");

    // The late reply carries the click's own request id, so the daemon can match it. PageChanged
    // is true to set it apart from the default answer, which says false.
    world.Extension().Send(Protocol::ActionResult{
        .RequestId = std::string(Protocol::Generated::RequestIdOf(clickCommand)), .PageChanged = true});
    // Each future is read only after the reply has been sent; reading one earlier would block the
    // test for good.
    EXPECT_EQ(click.get().Text(0), R"({"pageChanged":true,"newPageIds":[]})");
    EXPECT_EQ(activate.get().Text(0), R"({"pageChanged":false,"newPageIds":[]})");
    // The activation is the last command to arrive, after the click was answered, although it was
    // asked for before the dialog and the wait were done.
    EXPECT_EQ(world.NextCommand(), "CMD_TAB {" + PageMember + R"(,"action":"activate"})");
}

} // namespace
} // namespace Tovra::Bridge::Mcp
