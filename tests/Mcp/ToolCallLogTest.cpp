#include "Mcp/ToolCallLog.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::Mcp {
namespace {

Net::McpToolResult errorResult(std::vector<Net::McpContent> content) {
    Net::McpToolResult result;
    result.Content = std::move(content);
    result.IsError = true;
    return result;
}

TEST(ToolCallLogTest, OutcomeNamesTheErrorCodeOnlyForAWellFormedErrorRecord) {
    using Net::McpContent;
    struct Case {
        Net::McpToolResult Result;
        std::string Expected;
    };
    const Case cases[] = {
        {Net::McpToolResult{{McpContent::MakeText(R"({"code":"PERMISSION_DENIED"})")}, false}, "ok"},
        {errorResult({McpContent::MakeText(R"({"code":"PERMISSION_DENIED","message":"m"})")}), "PERMISSION_DENIED"},
        {errorResult({McpContent::MakeText(R"({"code":"QUOTA_EXCEEDED"})"), McpContent::MakeText("x")}),
         "QUOTA_EXCEEDED"},
        {errorResult({}), "error"},
        {errorResult({McpContent::MakeImage("AAAA", "image/png")}), "error"},
        {errorResult({McpContent::MakeText("not json")}), "error"},
        {errorResult({McpContent::MakeText(R"(["PERMISSION_DENIED"])")}), "error"},
        {errorResult({McpContent::MakeText(R"({"code":"permission_denied"})")}), "error"},
        {errorResult({McpContent::MakeText(R"({"code":"NO_SUCH_CODE"})")}), "error"},
        {errorResult({McpContent::MakeText(R"({"code":7})")}), "error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToolCallLog::Outcome(c.Result), c.Expected)
            << (c.Result.Content.empty() ? std::string("<none>") : c.Result.Content[0].Text);
    }
}

TEST(ToolCallLogTest, IdsAreShownOnlyWhenWellFormed) {
    const auto args = Protocol::RawJson::Parse(
        R"({"browserId":42,"pageId":"page_aaaaaaaaaaaaaaaa","other":"chrome-abcdefgh","long":"a123456789012345678901234567890123456789012345678-abcdefgh"})");
    ASSERT_TRUE(args);
    EXPECT_EQ(ToolCallLog::Id(&*args, "browserId", &ToolCallLog::IsBrowserId), "<invalid>");
    EXPECT_EQ(ToolCallLog::Id(&*args, "pageId", &ToolCallLog::IsPageId), "page_aaaaaaaaaaaaaaaa");
    EXPECT_EQ(ToolCallLog::Id(&*args, "other", &ToolCallLog::IsBrowserId), "chrome-abcdefgh");
    EXPECT_EQ(ToolCallLog::Id(&*args, "long", &ToolCallLog::IsBrowserId), "<invalid>")
        << "49 characters before the dash";
    EXPECT_EQ(ToolCallLog::Id(&*args, "missing", &ToolCallLog::IsBrowserId), "-");
    EXPECT_EQ(ToolCallLog::Id(nullptr, "browserId", &ToolCallLog::IsBrowserId), "-");
    EXPECT_EQ(ToolCallLog::Given("-"), std::nullopt);
    EXPECT_EQ(ToolCallLog::Given("<invalid>"), "<invalid>");
    EXPECT_EQ(ToolCallLog::Valid("<invalid>"), std::nullopt);
    EXPECT_EQ(ToolCallLog::StringArgument(&*args, "browserId"), std::nullopt);
    EXPECT_EQ(ToolCallLog::StringArgument(&*args, "other"), "chrome-abcdefgh");

    for (const auto* bad :
         {"Chrome-abcdefgh", "chrome-abcdefg1", "-abcdefgh", "chrome-abcdefgh\n", "chrome_abcdefgh"}) {
        EXPECT_FALSE(ToolCallLog::IsBrowserId(bad)) << bad;
    }
    for (const auto* bad :
         {"page_aaaaaaaaaaaaaaa", "page_aaaaaaaaaaaaaaaa1", "Page_aaaaaaaaaaaaaaaa", "page_aaaaaaaaaaaaaaa1"}) {
        EXPECT_FALSE(ToolCallLog::IsPageId(bad)) << bad;
    }
}

TEST(ToolCallLogTest, ClientIsTheTokenNameOnlyInItsShape) {
    EXPECT_EQ(ToolCallLog::Client(std::nullopt), "-");
    EXPECT_EQ(ToolCallLog::Client("agent-1"), "agent-1");
    EXPECT_EQ(ToolCallLog::Client("Agent"), "<name>");
    EXPECT_EQ(ToolCallLog::Client(""), "<name>");
    EXPECT_EQ(ToolCallLog::Client(std::string(65, 'a')), "<name>");
}

} // namespace
} // namespace Tovra::Bridge::Mcp
