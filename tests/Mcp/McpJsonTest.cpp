/*
 * Pins the JSON text that MCP tools answer with. Comparisons are mostly of whole strings, so
 * member order, escaping and left-out members are all part of the expectation. Answer records go
 * through McpJson::Write, protocol replies through WriteReply or the tool runner, and errors
 * through TovraTools::Error. The last test goes the other way and turns argument strings into enum
 * values.
 */
#include "Mcp/McpJson.hpp"

#include "Mcp/TovraTools.hpp"
#include "Mcp/ToolRunner.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::Mcp {
namespace {

// Members not set here keep their defaults, which show up in the full text expected below as index
// 0 and false for active, controllable and incognito.
Protocol::Page page(std::string title) {
    Protocol::Page p;
    p.PageId = "page_aaaaaaaaaaaaaaaa";
    p.WindowId = 1;
    p.Url = "https://example.com/";
    p.Title = std::move(title);
    p.Status = Protocol::PageStatus::Complete;
    return p;
}

TEST(McpJsonTest, AnswersAreWrittenMemberByMemberWithOptionalMembersLeftOut) {
    // An empty list is still written, as [], so a client can read the member without testing for
    // it. Only optionals without a value disappear.
    EXPECT_EQ(McpJson::Write(BrowserListAnswer{}), R"({"browsers":[]})");
    EXPECT_EQ(McpJson::Write(PageListAnswer{}), R"({"pages":[]})");
    // truncated stays although it is false, because it is a plain bool; the two CSS sizes are
    // nullopt and vanish.
    EXPECT_EQ(McpJson::Write(ScreenshotSize{800, 600, false, std::nullopt, std::nullopt}),
              R"({"width":800,"height":600,"truncated":false})");
    EXPECT_EQ(McpJson::Write(ScreenshotSize{800, 600, true, 1280, 720}),
              R"({"width":800,"height":600,"truncated":true,"cssWidth":1280,"cssHeight":720})");
    EXPECT_EQ(McpJson::Write(TextAnswer{"a\"b", true}), R"({"text":"a\"b","truncated":true})");
    EXPECT_EQ(McpJson::Write(FindAnswer{"s1", "u", "t", 2, 5, true, 1}),
              R"({"snapshotId":"s1","url":"u","title":"t","matched":2,"total":5,"more":true,"framesNotRead":1})");
    EXPECT_EQ(
        McpJson::Write(RecordingListAnswer{{RecordingSummary{"id", "n", 17, 3, "https://a/", {}}}}),
        R"({"recordings":[{"recordingId":"id","name":"n","createdAt":17,"steps":3,"startUrl":"https://a/","inputs":[]}]})");
    EXPECT_EQ(McpJson::Write(ReplayAnswer{"done", 4, 4, std::nullopt, std::nullopt}),
              R"({"status":"done","step":4,"steps":4})");
    EXPECT_EQ(McpJson::Write(ReplayAnswer{"stopped", 2, 4, "gone", "STALE_REFERENCE"}),
              R"({"status":"stopped","step":2,"steps":4,"reason":"gone","code":"STALE_REFERENCE"})");
}

TEST(McpJsonTest, NonAsciiTextStaysLiteralAndTheSpecialCodePointsAreEscaped) {
    const auto vietnamese = McpJson::Write(PageListAnswer{{page("Tiếng Việt")}});
    EXPECT_NE(vietnamese.find(R"("title":"Tiếng Việt")"), std::string::npos) << vietnamese;
    const auto separator = McpJson::Write(PageListAnswer{{page("a\xE2\x80\xA8z")}});
    EXPECT_NE(separator.find(R"("title":"a\u2028z")"), std::string::npos) << separator;
    EXPECT_EQ(
        vietnamese,
        R"({"pages":[{"pageId":"page_aaaaaaaaaaaaaaaa","windowId":1,"index":0,"url":"https://example.com/","title":"Tiếng Việt","active":false,"status":"complete","controllable":false,"incognito":false}]})");
}

TEST(McpJsonTest, RepliesLoseTypeAndRequestIdAndKeepTheirOrder) {
    const Protocol::IMessage action = Protocol::ActionResult{.RequestId = "req_bbbbbbbbbbbbbbbb", .PageChanged = false};
    EXPECT_EQ(McpJson::WriteReply(action), R"({"pageChanged":false,"newPageIds":[]})");
    // The outcome is handed over ready-made, so no command has to be built and Command can stay
    // null; only the answering half of the tool is exercised.
    const ToolSteps passedOn{.Name = "page_click", .Turn = TovraTools::PageTurn::Queued, .Command = nullptr,
                             .Answer = &ToolRunner::PassReplyOn};
    const auto answer = ToolRunner::Answer(passedOn, Commands::CommandOutcome::FromResult(action));
    ASSERT_EQ(answer.Content.size(), 1u);
    EXPECT_FALSE(answer.IsError);
    EXPECT_EQ(answer.Content[0].Text, R"({"pageChanged":false,"newPageIds":[]})");
}

TEST(McpJsonTest, ErrorResultsCarryTheErrorRecord) {
    // ActionDispatched appears in the text because it has been given a value, even though that
    // value is false. The code is written in its wire spelling, PERMISSION_DENIED.
    const auto result = TovraTools::Error(Protocol::TovraError{.Code = Protocol::ErrorCode::PermissionDenied,
                                                               .Message = "m",
                                                               .Recoverable = true,
                                                               .SuggestedAction = "page_open",
                                                               .ActionDispatched = false});
    EXPECT_TRUE(result.IsError);
    ASSERT_EQ(result.Content.size(), 1u);
    EXPECT_EQ(
        result.Content[0].Text,
        R"({"code":"PERMISSION_DENIED","message":"m","recoverable":true,"suggestedAction":"page_open","actionDispatched":false})");
}

TEST(McpJsonTest, EnumArgumentsAcceptExactlyTheWireStrings) {
    EXPECT_EQ(ToolRunner::WireEnum<Protocol::SnapshotMode>("interactive", "mode"), Protocol::SnapshotMode::Interactive);
    // The values differ from the wire string full only by case, by being empty or by a trailing
    // space, so neither trimming nor case folding may be added. The message names the argument
    // from the second parameter and does not repeat the rejected value.
    for (const auto* wrong : {"Full", "FULL", "", "full "}) {
        EXPECT_EQ(ToolRunner::WireEnum<Protocol::SnapshotMode>(wrong, "mode"),
                  std::unexpected(ArgumentError{"mode is not one of the allowed values"}))
            << wrong;
    }
}

} // namespace
} // namespace Tovra::Bridge::Mcp
