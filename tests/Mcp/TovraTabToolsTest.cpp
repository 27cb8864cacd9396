// The search, site-tool, tab, navigation, wait, dialog, resize and hand-off tools end to end: a
// real daemon, a scripted browser, and tool calls POSTed to /mcp. Each case checks the exact
// command the browser receives and the answer the agent reads.

#include "Mcp/TovraTabTools.hpp"

#include "Protocol/GeneratedTables.hpp"
#include "support/ToolWorld.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace Tovra::Bridge::Mcp {
namespace {

using Testing::ScriptedExtension;
using Testing::ToolWorld;

const std::string PageMember = R"("pageId":"page_aaaaaaaaaaaaaaaa")";
const std::string Url = "https://example.com/";
const std::string GroupTitle = "Tovra \xC2\xB7 alice";

class TovraTabToolsTest : public ::testing::Test {
protected:
    ToolWorld world{{"CMD_TAB", "CMD_NAVIGATE", "CMD_RESIZE", "CMD_HANDLE_DIALOG", "CMD_POINTER"}};

    static std::string Args(const std::string& more) {
        return "{" + ToolWorld::Ids() + (more.empty() ? "" : ",") + more + "}";
    }

    // The one text block of a successful call.
    std::string Answer(const std::string& tool, const std::string& arguments) {
        const auto answer = world.Call(tool, arguments);
        if (answer.Result == nullptr || answer.IsError()) {
            ADD_FAILURE() << tool << " " << arguments << ": " << answer.Body.ToJson();
            return {};
        }
        return answer.Text(0);
    }

    void AnswerSnapshot(std::string lines, bool truncated = false, std::optional<std::string> cursor = {}) {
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

TEST_F(TovraTabToolsTest, EachToolSendsItsCommandAndPassesTheActionResultOn) {
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Sent;
    };
    const Case cases[] = {
        {"page_activate", "", "CMD_TAB {" + PageMember + R"(,"action":"activate"})"},
        {"page_close", "", "CMD_TAB {" + PageMember + R"(,"action":"close"})"},
        {"page_navigate", R"("url":"https://example.com/a?b=c")",
         "CMD_NAVIGATE {" + PageMember + R"(,"action":"url","url":"https://example.com/a?b=c"})"},
        {"page_reload", "", "CMD_NAVIGATE {" + PageMember + R"(,"action":"reload"})"},
        {"page_back", "", "CMD_NAVIGATE {" + PageMember + R"(,"action":"back"})"},
        {"page_forward", "", "CMD_NAVIGATE {" + PageMember + R"(,"action":"forward"})"},
        {"page_resize", R"("width":800,"height":600)",
         "CMD_RESIZE {" + PageMember + R"(,"reset":false,"width":800,"height":600})"},
        {"page_resize", R"("reset":false,"width":200,"height":4000)",
         "CMD_RESIZE {" + PageMember + R"(,"reset":false,"width":200,"height":4000})"},
        {"page_resize", R"("reset":true,"width":null)", "CMD_RESIZE {" + PageMember + R"(,"reset":true})"},
        {"page_handle_dialog", R"("accept":true)", "CMD_HANDLE_DIALOG {" + PageMember + R"(,"accept":true})"},
        {"page_handle_dialog", R"("accept":false,"promptText":"Ada")",
         "CMD_HANDLE_DIALOG {" + PageMember + R"(,"accept":false,"promptText":"Ada"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Answer(c.Tool, Args(c.Arguments)), R"({"pageChanged":false,"newPageIds":[]})") << c.Tool;
        EXPECT_EQ(world.NextCommand(), c.Sent) << c.Tool << " " << c.Arguments;
    }
}

TEST_F(TovraTabToolsTest, WaitSendsItsOneConditionAndHumanHandOffAnswersTheUsersChoice) {
    world.Extension().Answer("CMD_WAIT", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::WaitResult{
                                     .RequestId = id, .Matched = true, .ElapsedMs = 120, .Url = Url};
                             }));
    struct Case {
        std::string Arguments;
        std::string Sent;
    };
    const Case cases[] = {
        {R"("text":"Thanks")", R"("kind":"text","timeoutMs":10000,"text":"Thanks")"},
        {R"("textGone":"Loading","timeoutMs":0)", R"("kind":"textGone","timeoutMs":0,"text":"Loading")"},
        {R"("element":{"role":"button","name":"Pay"},"text":null)",
         R"("kind":"element","timeoutMs":10000,"role":"button","name":"Pay")"},
        {R"("elementGone":{"name":"Spinner","role":"status"},"timeoutMs":30000)",
         R"("kind":"elementGone","timeoutMs":30000,"role":"status","name":"Spinner")"},
        {R"("urlChange":true)", R"("kind":"urlChange","timeoutMs":10000)"},
        {R"("networkIdle":true,"urlChange":null)", R"("kind":"networkIdle","timeoutMs":10000)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Answer("page_wait", Args(c.Arguments)),
                  R"({"matched":true,"elapsedMs":120,"url":"https://example.com/"})");
        EXPECT_EQ(world.NextCommand(), "CMD_WAIT {" + PageMember + "," + c.Sent + "}") << c.Arguments;
    }

    world.Extension().Answer("CMD_REQUEST_HUMAN", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::HumanResult{.RequestId = id,
                                                              .Answer = Protocol::HumanAnswer::Waiting};
                             }));
    EXPECT_EQ(Answer("page_request_human", Args(R"("reason":"Solve the captcha, please")")), R"({"answer":"waiting"})");
    EXPECT_EQ(world.NextCommand(),
              "CMD_REQUEST_HUMAN {" + PageMember + R"(,"reason":"Solve the captcha, please","timeoutMs":25000})");
}

TEST_F(TovraTabToolsTest, ArgumentErrorsComeInTheirOrderAndSendNothing) {
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Message;
    };
    const std::string badBrowser = R"({"browserId":"Chrome-abcdefgh","pageId":"page_aaaaaaaaaaaaaaaa",)";
    const std::string browserText = "browserId must be a browserId returned by browser_list";
    const std::string oneCondition =
        "give exactly one condition: text, textGone, element, elementGone, urlChange: true or networkIdle: true";
    const std::string elementText = "an element condition needs role and name";
    const std::string resizeText = "give width and height, or reset: true";
    const std::string roleText = "role must be a printed role such as button";
    std::string composed200;
    for (int i = 0; i < 200; ++i) composed200 += "\xC3\xA9";
    const Case cases[] = {
        {"page_wait", Args(""), oneCondition},
        {"page_wait", Args(R"("text":"a","urlChange":true)"), oneCondition},
        {"page_wait", Args(R"("urlChange":false)"), oneCondition},
        {"page_wait", Args(R"("networkIdle":false)"), oneCondition},
        {"page_wait", Args(R"("text":"a","textGone":"b")"), oneCondition},
        {"page_wait", Args(R"("element":{"role":"button"})"), elementText},
        {"page_wait", Args(R"("elementGone":{"name":"x"})"), elementText},
        {"page_wait", Args(R"("element":{})"), elementText},
        {"page_wait", badBrowser + "\"text\":\"a\",\"urlChange\":true}", browserText},
        {"page_wait", Args(R"("text":"a","timeoutMs":30001)"), ""},
        {"page_resize", Args(R"("reset":true,"width":800)"), resizeText},
        {"page_resize", Args(R"("reset":true,"width":800,"height":600)"), resizeText},
        {"page_resize", Args(R"("width":800)"), resizeText},
        {"page_resize", Args(R"("reset":false)"), resizeText},
        {"page_resize", Args(""), resizeText},
        {"page_resize", badBrowser + "\"width\":800}", resizeText},
        {"page_resize", badBrowser + "\"width\":800,\"height\":600}", browserText},
        {"page_resize", Args(R"("width":199,"height":600)"), ""},
        {"page_find", Args(""), "give role, text or both"},
        {"page_find", Args(R"("role":null,"text":null)"), "give role, text or both"},
        {"page_find", Args(R"("role":"Button")"), roleText},
        {"page_find", Args(R"("role":"")"), roleText},
        {"page_find", Args(R"("role":"menu-item")"), roleText},
        {"page_find", Args(R"("role":")" + std::string(33, 'a') + "\""), roleText},
        {"page_find", Args(R"("text":"")"), "text must be 1-200 characters"},
        {"page_find", Args(R"("text":")" + std::string(201, 'a') + "\""), "text must be 1-200 characters"},
        {"page_find", Args(R"("text":"\ud83d\ude00)" + std::string(199, 'a') + "\""), "text must be 1-200 characters"},
        {"page_find", Args(R"("role":"button","maxResults":0)"), "maxResults must be 1-500"},
        {"page_find", Args(R"("role":"button","maxResults":501)"), "maxResults must be 1-500"},
        {"page_find", badBrowser + "\"role\":\"Button\"}", browserText},
        {"page_find", R"({"browserId":"chrome-abcdefgh","pageId":"page_1","text":")" + composed200 + "\"}", ""},
        {"page_call_site_tool", Args(R"("name":"")"), ""},
        {"page_call_site_tool", Args(R"("name":"buy","timeoutMs":999)"), ""},
        {"page_call_site_tool", Args(R"("name":"buy","input":{"q":")" + std::string(65536, 'q') + "\"}"), ""},
        {"page_call_site_tool", badBrowser + "\"name\":\"\"}", browserText},
        {"page_list_site_tools", R"({"browserId":"chrome-abcdefgh","pageId":"page_x"})", ""},
        {"page_open", R"({"browserId":"chrome-abcdefgh","url":"ftp://example.com/"})", ""},
        {"page_open", R"({"browserId":"chrome-ABCDEFGH"})", browserText},
        {"page_navigate", Args(R"x("url":"javascript:alert(1)")x"), ""},
        {"page_activate", R"({"browserId":"chrome-abcdefgh","pageId":"tab_1"})", ""},
        {"page_request_human", Args(R"("reason":"")"), ""},
        {"page_request_human", Args(R"("reason":"ok","timeoutMs":-1)"), ""},
        {"page_handle_dialog", Args(R"("accept":true,"promptText":")" + std::string(10001, 'p') + "\""), ""},
    };
    for (const auto& c : cases) {
        const auto answer = world.Call(c.Tool, c.Arguments);
        ASSERT_NE(answer.Error, nullptr) << c.Tool << " " << c.Arguments.substr(0, 200) << " "
                                         << answer.Body.ToJson().substr(0, 300);
        EXPECT_EQ(answer.ErrorCode(), "-32602");
        if (!c.Message.empty()) {
            EXPECT_EQ(answer.ErrorMessage(), c.Message) << c.Tool << " " << c.Arguments.substr(0, 200);
        } else {
            // The validator's own text, which is none of the tools' texts.
            EXPECT_EQ(answer.ErrorMessage().rfind("give", 0), std::string::npos) << answer.ErrorMessage();
            EXPECT_NE(answer.ErrorMessage(), browserText);
        }
    }
    // The 200-character text of the last page_find was accepted; its page id was not.
    ASSERT_FALSE(world.Call("page_reload", Args("")).IsError());
    EXPECT_EQ(world.NextCommand(), "CMD_NAVIGATE {" + PageMember + R"(,"action":"reload"})");
}

TEST_F(TovraTabToolsTest, FindAnswersTheMatchingLinesOfAFreshSnapshot) {
    std::string lines = "frame https://ads.example/ not read\n";
    std::string expected;
    for (int i = 1; i <= 60; ++i) {
        const auto line = "[A" + std::to_string(i) + "] button \"Item " + std::to_string(i) + "\"";
        lines += line + "\r\n";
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
    EXPECT_EQ(answer.Text(1), expected + "frame https://ads.example/ not read");
    EXPECT_EQ(world.NextCommand(),
              "CMD_SNAPSHOT {" + PageMember +
                  R"(,"mode":"interactive","viewportOnly":false,"maxElements":2000,"maxTextChars":100000})");

    // Every match fits, yet the snapshot was cut: there may be more.
    for (const auto& [truncated, cursor, more] :
         {std::tuple{false, std::optional<std::string>(), false}, std::tuple{true, std::optional<std::string>(), true},
          std::tuple{false, std::optional<std::string>("cur_aaaaaaaaaaaaaaaa_1"), true}}) {
        AnswerSnapshot(lines, truncated, cursor);
        const auto found =
            world.Call("page_find", Args("\"text\":\"CAFE\xCC\x81\",\"viewportOnly\":true,\"maxResults\":500"));
        ASSERT_NE(found.Result, nullptr) << found.Body.ToJson();
        EXPECT_EQ(found.Text(0), std::string(R"({"snapshotId":"snap_aaaaaaaaaaaaaaaa","url":"https://example.com/",)") +
                                     R"("title":"Shop","matched":1,"total":1,"more":)" + (more ? "true" : "false") +
                                     R"(,"framesNotRead":1})");
        EXPECT_EQ(found.Text(1), "[A61] link \"Caf\xC3\xA9 du monde\" value=\"\"\nframe https://ads.example/ not read");
        EXPECT_NE(world.NextCommand().find(R"("viewportOnly":true)"), std::string::npos);
    }

    world.Extension().Answer(
        "CMD_SNAPSHOT", ScriptedExtension::Reply::Error(Protocol::TovraError{
                            .Code = Protocol::ErrorCode::SnapshotFailed, .Message = "hidden", .Recoverable = true}));
    const auto failed = world.Call("page_find", Args(R"("role":"link")"));
    EXPECT_TRUE(failed.IsError());
    EXPECT_EQ(failed.Text(0), R"({"code":"SNAPSHOT_FAILED","message":"hidden","recoverable":true})");
}

TEST_F(TovraTabToolsTest, SiteToolsAreListedAndCalledWithTheirInputAsCompactJson) {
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
    const Case cases[] = {
        {R"("name":"add_to_cart")", "{}"},
        {R"("name":"add_to_cart","input":null)", "{}"},
        {R"("name":"add_to_cart","input":{ "sku" : "caf\u00e9", "n": 2.0, "tags":[] },"timeoutMs":1000)",
         "{\"sku\":\"caf\xC3\xA9\",\"n\":2.0,\"tags\":[]}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Answer("page_call_site_tool", Args(c.Arguments)),
                  R"({"status":"completed","output":{"cart":[1,2.50]}})");
        const auto sent = world.Extension().NextCommand();
        const auto* command = std::get_if<Protocol::CmdCallSiteTool>(&sent);
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->Name, "add_to_cart");
        EXPECT_EQ(command->InputJson, c.InputJson);
        EXPECT_EQ(command->TimeoutMs, c.Arguments.find("1000") != std::string::npos ? 1000 : 20000);
    }

    world.Extension().Answer("CMD_CALL_SITE_TOOL", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::SiteToolResult{.RequestId = id,
                                                                 .Status = Protocol::SiteToolStatus::Error,
                                                                 .Message = "Out of stock"};
                             }));
    EXPECT_EQ(Answer("page_call_site_tool", Args(R"("name":"add_to_cart")")),
              R"({"status":"error","message":"Out of stock"})");
}

TEST_F(TovraTabToolsTest, AnOpenedPageBelongsToItsNamedOpenerInATabGroupOfItsName) {
    const auto bob = world.NewToken("bob");
    const std::string other = std::string(ToolWorld::OtherPage);
    const std::string otherArgs = R"({"browserId":"chrome-abcdefgh","pageId":")" + other + R"(","url":")" + Url + "\"}";
    // The browser already tracks its most tabs: no page id, nothing claimed.
    world.Extension().Answer("CMD_OPEN_PAGE", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::ActionResult{.RequestId = id, .PageChanged = true};
                             }));
    EXPECT_EQ(Answer("page_open", R"({"browserId":"chrome-abcdefgh","url":"https://example.com/"})"),
              R"({"pageChanged":true,"newPageIds":[]})");
    EXPECT_EQ(world.NextCommand(),
              R"(CMD_OPEN_PAGE {"background":false,"url":"https://example.com/","groupTitle":")" + GroupTitle + "\"}");
    EXPECT_FALSE(world.CallAs(bob, "page_navigate", otherArgs).IsError());
    EXPECT_EQ(world.NextCommand(), "CMD_NAVIGATE {\"pageId\":\"" + other + R"(","action":"url","url":")" + Url + "\"}");

    world.Extension().Answer("CMD_OPEN_PAGE", ScriptedExtension::Reply::Result([other](const std::string& id) {
                                 return Protocol::ActionResult{
                                     .RequestId = id, .PageChanged = true, .NewPageIds = {other}, .PageId = other};
                             }));
    EXPECT_EQ(Answer("page_open", R"({"browserId":"chrome-abcdefgh","background":true})"),
              R"({"pageChanged":true,"newPageIds":[")" + other + R"("],"pageId":")" + other + "\"}");
    EXPECT_EQ(world.NextCommand(), R"(CMD_OPEN_PAGE {"background":true,"groupTitle":")" + GroupTitle + "\"}");

    const auto denied = world.CallAs(bob, "page_navigate", otherArgs);
    ASSERT_NE(denied.Result, nullptr) << denied.Body.ToJson();
    EXPECT_TRUE(denied.IsError());
    EXPECT_EQ(
        denied.Text(0),
        R"({"code":"PERMISSION_DENIED","message":"This page belongs to another agent; open your own with page_open.","recoverable":true,"suggestedAction":"page_open","actionDispatched":false})");
    const auto listed = Answer("page_list", R"({"browserId":"chrome-abcdefgh"})");
    EXPECT_NE(listed.find("\"pageId\":\"" + other + "\""), std::string::npos);
    EXPECT_NE(listed.find(R"("owner":"you"})"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("owner"), listed.rfind("owner")) << listed;
    // The opener's own command goes through.
    EXPECT_FALSE(world.Call("page_navigate", otherArgs).IsError());
    EXPECT_EQ(world.NextCommand(), "CMD_NAVIGATE {\"pageId\":\"" + other + R"(","action":"url","url":")" + Url + "\"}");

    // The user's own (default) agent opens tabs without a group.
    const auto user = world.NewToken(std::string(ToolWorld::Browser));
    EXPECT_FALSE(world.CallAs(user, "page_open", R"({"browserId":"chrome-abcdefgh"})").IsError());
    EXPECT_EQ(world.NextCommand(), R"(CMD_OPEN_PAGE {"background":false})");
}

TEST(TovraTabToolsOlderBrowserTest, ABrowserWithoutTabGroupsGetsNoGroupTitle) {
    ToolWorld world{{"CMD_OPEN_PAGE"}, Testing::DaemonFixture::MakeOptions(), 16};
    const auto answer = world.Call("page_open", R"({"browserId":"chrome-abcdefgh","url":"https://example.com/"})");
    ASSERT_NE(answer.Result, nullptr) << answer.Body.ToJson();
    EXPECT_FALSE(answer.IsError()) << answer.Text(0);
    EXPECT_EQ(world.NextCommand(), R"(CMD_OPEN_PAGE {"background":false,"url":"https://example.com/"})");
}

TEST_F(TovraTabToolsTest, WaitsAndDialogAnswersRunBesideACommandHoldingThePage) {
    world.Extension().Answer("CMD_POINTER", ScriptedExtension::Reply::Silence());
    world.Extension().Answer("CMD_WAIT", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::WaitResult{.RequestId = id, .Matched = false, .Url = Url};
                             }));
    auto click = std::async(std::launch::async, [&] { return world.Call("page_click", Args(R"("x":1,"y":2)")); });
    const auto clickCommand = world.Extension().NextCommand();
    ASSERT_TRUE(std::holds_alternative<Protocol::CmdPointer>(clickCommand));
    // A queued command behind the click waits for its turn.
    auto activate = std::async(std::launch::async, [&] { return world.Call("page_activate", Args("")); });

    EXPECT_EQ(Answer("page_handle_dialog", Args(R"("accept":true)")), R"({"pageChanged":false,"newPageIds":[]})");
    EXPECT_EQ(world.NextCommand(), "CMD_HANDLE_DIALOG {" + PageMember + R"(,"accept":true})");
    EXPECT_EQ(Answer("page_wait", Args(R"("urlChange":true,"timeoutMs":0)")),
              R"({"matched":false,"elapsedMs":0,"url":"https://example.com/"})");
    EXPECT_EQ(world.NextCommand(), "CMD_WAIT {" + PageMember + R"(,"kind":"urlChange","timeoutMs":0})");

    world.Extension().Send(Protocol::ActionResult{
        .RequestId = std::string(Protocol::Generated::RequestIdOf(clickCommand)), .PageChanged = true});
    EXPECT_EQ(click.get().Text(0), R"({"pageChanged":true,"newPageIds":[]})");
    EXPECT_EQ(activate.get().Text(0), R"({"pageChanged":false,"newPageIds":[]})");
    EXPECT_EQ(world.NextCommand(), "CMD_TAB {" + PageMember + R"(,"action":"activate"})");
}

} // namespace
} // namespace Tovra::Bridge::Mcp
