// The read tools' steps without a daemon: page_snapshot, page_get_text and page_screenshot from
// their arguments to the exact command or refusal and from the browser's reply to the exact
// answer; page_list's answer from the listed pages and their owners.

#include "Mcp/TovraTools.hpp"

#include "Mcp/ToolRunner.hpp"
#include "support/ToolStepsTable.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::Mcp {
namespace {

// The table is built on the first call and then shared by the tests of the process, so
// declarations and steps are read once. Being a local static, it is made when a test first needs
// it, not during static initialisation, and the returned reference stays valid between tests.
const Testing::ToolStepsTable& readTools() {
    static const Testing::ToolStepsTable steps{TovraTools::Declarations(), TovraTools::Steps()};
    return steps;
}

// Two members without braces, so readArgs can wrap them. ReadPage below instead opens its object
// and leaves it open: each expected command appends its remaining members and the closing brace.
const std::string ReadIds = R"("browserId":"chrome-abcdefgh","pageId":"page_aaaaaaaaaaaaaaaa")";
const std::string ReadPage = R"({"pageId":"page_aaaaaaaaaaaaaaaa")";

// Extra members must bring their own leading comma, since they are pasted straight after the ids.
// With `,"ref":"A1"` the result ends in `"pageId":"page_aaaaaaaaaaaaaaaa","ref":"A1"}`; with
// nothing added it is an object of the two ids.
std::string readArgs(const std::string& more = "") { return "{" + ReadIds + more + "}"; }

TEST(TovraToolsTest, ThePageReadsRunOnTheRunnerAndOnlySnapshotsTakeThePagesTurn) {
    std::vector<std::string_view> names;
    for (const auto& tool : TovraTools::Steps()) {
        names.push_back(tool.Name);
        // Comparing the two conditions checks both directions: a snapshot that isn't queued fails,
        // and so does another tool that is.
        EXPECT_EQ(tool.Turn == TovraTools::PageTurn::Queued, tool.Name == "page_snapshot") << tool.Name;
    }
    // Comparing whole vectors fixes the number and order of the steps as well as their names.
    EXPECT_EQ(names, (std::vector<std::string_view>{"page_snapshot", "page_get_text", "page_screenshot"}));
}

// Prepared gives one string either way, the command name with its JSON or "error: " with the
// message, so a single comparison covers both outcomes. The payload is compared as text, so member
// order counts too. The browserId is in the arguments but not in the expected payloads.
TEST(TovraToolsTest, ArgumentsBecomeTheExactCommandOrTheExactRefusal) {
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Expected;
    };
    // Differs from ReadIds only in the capital C, which is enough to be refused. It already
    // carries the opening brace, so its cases close the object themselves instead of going through
    // readArgs.
    const std::string badBrowser = R"({"browserId":"Chrome-abcdefgh","pageId":"page_aaaaaaaaaaaaaaaa")";
    // The bare cases pin the defaults, such as 300 elements and 20000 characters, and a null
    // cursor must give the same command as no cursor. Cases with two faults show which check
    // answers first: "Full" with maxElements 2001 is refused for the mode, while 2001 alone
    // reaches the limit's message.
    const Case cases[] = {
        {"page_snapshot", readArgs(),
         "CMD_SNAPSHOT " + ReadPage + R"(,"mode":"full","viewportOnly":false,"maxElements":300,"maxTextChars":20000})"},
        {"page_snapshot", readArgs(R"(,"mode":"interactive","viewportOnly":true,"maxElements":1,"cursor":"cur_aaaaaaaaaaaaaaaa_1")"),
         "CMD_SNAPSHOT " + ReadPage +
             R"(,"mode":"interactive","viewportOnly":true,"maxElements":1,"maxTextChars":20000,"cursor":"cur_aaaaaaaaaaaaaaaa_1"})"},
        {"page_snapshot", readArgs(R"(,"cursor":null)"),
         "CMD_SNAPSHOT " + ReadPage + R"(,"mode":"full","viewportOnly":false,"maxElements":300,"maxTextChars":20000})"},
        {"page_snapshot", readArgs(R"(,"mode":"Full")"), "error: mode is not one of the allowed values"},
        // The browserId's form first, the tool's own checks next, the record's rules last.
        {"page_snapshot", badBrowser + R"(,"mode":"Full"})", "error: browserId must be a browserId returned by browser_list"},
        {"page_snapshot", readArgs(R"(,"mode":"Full","maxElements":2001)"), "error: mode is not one of the allowed values"},
        {"page_snapshot", readArgs(R"(,"maxElements":2001)"), "error: maxElements above 2000"},
        {"page_get_text", readArgs(), "CMD_GET_TEXT " + ReadPage + R"(,"maxChars":20000})"},
        {"page_get_text", readArgs(R"(,"maxChars":5,"snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A1")"),
         "CMD_GET_TEXT " + ReadPage + R"(,"maxChars":5,"snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A1"})"},
        {"page_get_text", readArgs(R"(,"snapshotId":"snap_aaaaaaaaaaaaaaaa")"),
         "CMD_GET_TEXT " + ReadPage + R"(,"maxChars":20000,"snapshotId":"snap_aaaaaaaaaaaaaaaa"})"},
        {"page_get_text", readArgs(R"(,"ref":"A1")"), "error: ref requires the snapshotId it comes from"},
        {"page_get_text", badBrowser + R"(,"ref":"A1"})", "error: browserId must be a browserId returned by browser_list"},
        {"page_screenshot", readArgs(), "CMD_SCREENSHOT " + ReadPage + R"(,"fullPage":false,"format":"png"})"},
        {"page_screenshot", readArgs(R"(,"fullPage":true,"format":"jpeg")"),
         "CMD_SCREENSHOT " + ReadPage + R"(,"fullPage":true,"format":"jpeg"})"},
        {"page_screenshot", readArgs(R"(,"snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A1")"),
         "CMD_SCREENSHOT " + ReadPage + R"(,"fullPage":false,"format":"png","snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A1"})"},
        {"page_screenshot", readArgs(R"(,"snapshotId":"snap_aaaaaaaaaaaaaaaa")"),
         "error: give snapshotId and ref together, or neither; not with fullPage"},
        {"page_screenshot", readArgs(R"(,"fullPage":true,"snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A1")"),
         "error: give snapshotId and ref together, or neither; not with fullPage"},
        {"page_screenshot", readArgs(R"(,"format":"gif")"), "error: format is not one of the allowed values"},
        {"page_screenshot", readArgs(R"(,"format":"gif","ref":"A1")"),
         "error: give snapshotId and ref together, or neither; not with fullPage"},
    };
    for (const auto& c : cases) {
        // The cases share this one line, so the tool and its arguments are printed to tell which
        // one failed.
        EXPECT_EQ(readTools().Prepared(c.Tool, c.Arguments), c.Expected) << c.Tool << " " << c.Arguments;
    }
}

TEST(TovraToolsTest, RepliesBecomeTheirAnswersInTheirShapes) {
    // The title holds quotes and non-ASCII letters, and the lines hold quotes and a line break, so
    // the two ways of passing text on can be told apart below.
    const Protocol::SnapshotResult snapshot{.RequestId = "req_bbbbbbbbbbbbbbbb",
                                            .SnapshotId = "snap_aaaaaaaaaaaaaaaa",
                                            .Url = "https://example.com/",
                                            .Title = "Tiếng \"Việt\"",
                                            .Lines = "[A1] button \"Save\"\nline two",
                                            .Truncated = true,
                                            .ElementCount = 1,
                                            .Cursor = "cur_aaaaaaaaaaaaaaaa_1"};
    auto answer = readTools().Answered("page_snapshot", Commands::CommandOutcome::FromResult(snapshot)).Result;
    // An assertion that stops the test, because the next checks index both entries.
    ASSERT_EQ(answer.Content.size(), 2u);
    // In the header the title's quotes are escaped while its Vietnamese letters stay as they are.
    // The request id is left out.
    EXPECT_EQ(
        answer.Content[0].Text,
        R"({"snapshotId":"snap_aaaaaaaaaaaaaaaa","url":"https://example.com/","title":"Tiếng \"Việt\"","truncated":true,"cursor":"cur_aaaaaaaaaaaaaaaa_1","elementCount":1})");
    // The page's lines travel as a content entry of their own, character for character, with no
    // JSON escaping of the quotes or the line break.
    EXPECT_EQ(answer.Content[1].Text, snapshot.Lines);
    auto uncut = snapshot;
    uncut.Truncated = false;
    // A missing cursor must remove the member entirely, not write it as null.
    uncut.Cursor.reset();
    EXPECT_EQ(readTools().Answered("page_snapshot", Commands::CommandOutcome::FromResult(uncut)).Result.Content[0].Text,
              R"({"snapshotId":"snap_aaaaaaaaaaaaaaaa","url":"https://example.com/","title":"Tiếng \"Việt\"","truncated":false,"elementCount":1})");

    EXPECT_EQ(readTools().AnswerText("page_get_text",
                               Protocol::TextResult{.RequestId = "req_bbbbbbbbbbbbbbbb", .Text = "a\u2028b", .Truncated = true}),
              R"({"text":"a\u2028b","truncated":true})");

    // The reply's format names the image, whatever was asked for.
    for (const auto& [format, mime, size] :
         {std::tuple{Protocol::ImageFormat::Png, "image/png", R"({"width":800,"height":600,"truncated":false})"},
          std::tuple{Protocol::ImageFormat::Jpeg, "image/jpeg",
                     R"({"width":800,"height":600,"truncated":false,"cssWidth":400,"cssHeight":300})"}}) {
        // The data is the same in both rounds, so only Format can decide the MIME type.
        Protocol::ScreenshotResult shot{.RequestId = "req_bbbbbbbbbbbbbbbb",
                                        .Format = format,
                                        .Data = "iVBORw0KGgo=",
                                        .Width = 800,
                                        .Height = 600,
                                        .Truncated = false};
        // Only the JPEG round sets the CSS size; the PNG round shows that unset sizes are left out
        // of the text.
        if (format == Protocol::ImageFormat::Jpeg) {
            shot.CssWidth = 400;
            shot.CssHeight = 300;
        }
        // The arguments ask for PNG in both rounds, so in the second one they contradict the JPEG
        // reply.
        const auto image = readTools().Answered("page_screenshot", Commands::CommandOutcome::FromResult(shot),
                                          readArgs(R"(,"format":"png")"));
        EXPECT_FALSE(image.Result.IsError);
        ASSERT_EQ(image.Result.Content.size(), 2u);
        EXPECT_EQ(image.Result.Content[0].Type, Net::McpContent::Kind::Image);
        // The image data is handed on as the text it arrived in.
        EXPECT_EQ(image.Result.Content[0].Data, "iVBORw0KGgo=");
        EXPECT_EQ(image.Result.Content[0].MimeType, mime);
        EXPECT_EQ(image.Result.Content[1].Text, size);
        EXPECT_FALSE(image.OpenedPageId);
    }

    const auto failed = Commands::CommandOutcome::Failed(Protocol::ErrorCode::SnapshotFailed, "hidden", "retry");
    // Looping over the steps themselves brings a newly added tool under this check without a
    // change here.
    for (const auto& tool : TovraTools::Steps()) {
        const auto refused = readTools().Answered(tool.Name, failed);
        EXPECT_TRUE(refused.Result.IsError) << tool.Name;
        ASSERT_EQ(refused.Result.Content.size(), 1u) << tool.Name;
        // A failure is answered by the error's own JSON as the only entry, with no partial result
        // beside it.
        EXPECT_EQ(refused.Result.Content[0].Text, McpJson::Write(*failed.Error)) << tool.Name;
    }
    // Another reply kind than the command's is the road's fault, not the agent's.
    EXPECT_THROW(readTools().Answered("page_snapshot", Commands::CommandOutcome::FromResult(Protocol::TextResult{})),
                 std::logic_error);
}

// Only the id and the opener vary, so the other members can be expected as one shared text. The
// title's bytes C3 A9 are the UTF-8 form of the é in that text.
Protocol::Page listedPage(std::string id, std::optional<std::string> opener = std::nullopt) {
    return Protocol::Page{.PageId = std::move(id),
                          .WindowId = 1,
                          .Index = 2,
                          .Url = "https://example.com/",
                          .Title = "Caf\xC3\xA9",
                          .Active = true,
                          .Status = Protocol::PageStatus::Complete,
                          .Controllable = true,
                          .Incognito = false,
                          .OpenerPageId = std::move(opener)};
}

TEST(TovraToolsTest, PageListNamesEachPagesOwnerLastWhereTheCallerIsAnAgent) {
    // The run of members between pageId and the optional last ones. It starts with a comma and
    // ends without one, so whatever follows brings its own.
    const std::string members = R"(,"windowId":1,"index":2,"url":"https://example.com/","title":"Café","active":true,)"
                                R"("status":"complete","controllable":true,"incognito":false)";
    // One page for each kind of ownership. The second also has an opener, which shows that the
    // owner is written after openerPageId.
    const std::vector<Protocol::Page> pages{listedPage("page_aaaaaaaaaaaaaaaa"),
                                            listedPage("page_bbbbbbbbbbbbbbbb", "page_aaaaaaaaaaaaaaaa"),
                                            listedPage("page_cccccccccccccccc")};
    // Caller is written as "you" and Other as "other"; for None the owner member is absent.
    const auto ownership = [](std::string_view pageId) {
        return pageId == "page_aaaaaaaaaaaaaaaa"   ? PageOwners::Ownership::Caller
               : pageId == "page_bbbbbbbbbbbbbbbb" ? PageOwners::Ownership::Other
                                                   : PageOwners::Ownership::None;
    };
    EXPECT_EQ(McpJson::Write(TovraTools::ListPages(pages, ownership)),
              R"({"pages":[{"pageId":"page_aaaaaaaaaaaaaaaa")" + members + R"(,"owner":"you"},)" +
                  R"({"pageId":"page_bbbbbbbbbbbbbbbb")" + members +
                  R"(,"openerPageId":"page_aaaaaaaaaaaaaaaa","owner":"other"},)" +
                  R"({"pageId":"page_cccccccccccccccc")" + members + "}]}");
    // Without a caller nobody is named, and the pages read as the browser's own records.
    EXPECT_EQ(McpJson::Write(TovraTools::ListPages(pages, nullptr)),
              R"({"pages":[)" + McpJson::Write(pages[0]) + "," + McpJson::Write(pages[1]) + "," +
                  McpJson::Write(pages[2]) + "]}");
    // No pages still gives the member with an empty array.
    EXPECT_EQ(McpJson::Write(TovraTools::ListPages({}, ownership)), R"({"pages":[]})");
}

// The optional wait picks the refusal: without one the browser is unknown and the agent is sent to
// browser_list, with one the relay's quota is the reason.
TEST(TovraToolsTest, PageListRefusesAnUnlistedBrowserAsNotFoundOrAsBlockedByItsRelay) {
    EXPECT_EQ(
        McpJson::Write(TovraTools::PageListRefusal(std::nullopt)),
        R"({"code":"BROWSER_NOT_FOUND","message":"No connected browser has this browserId.","recoverable":true,"suggestedAction":"browser_list"})");
    // 2500 ms is told as 3 s; cutting it to 2 s would invite a retry half a second too early. Only
    // this refusal states that the action was not dispatched.
    EXPECT_EQ(
        McpJson::Write(TovraTools::PageListRefusal(std::chrono::milliseconds(2500))),
        R"({"code":"QUOTA_EXCEEDED","message":"This browser's relay quota is used up; the command was not sent. Retry in 3 s.","recoverable":true,"suggestedAction":"retry_later","actionDispatched":false})");
}

} // namespace
} // namespace Tovra::Bridge::Mcp
