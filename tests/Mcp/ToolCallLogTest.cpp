/*
 * Fixes the short texts that ToolCallLog derives from a tool call: its outcome, the ids among its
 * arguments and the name of its client. Values from outside are shown only when they match a known
 * form; otherwise a fixed word such as <invalid> or <name> takes their place, and "-" stands for a
 * value that was not given.
 */
#include "Mcp/ToolCallLog.hpp"

#include "Storage/IdentifierPatterns.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::Mcp {
namespace {

using Storage::IdentifierPatterns;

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
    // A code is shown only if the result is marked as an error and its first item is text holding
    // a JSON object whose code is a known name in exact case. A lower-case permission_denied, the
    // unknown NO_SUCH_CODE and the number 7 therefore all give plain "error". A second content
    // item changes nothing, and a code inside a successful result still gives "ok".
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
    // A value of the wrong type is reported like a malformed string: 42 is present, so the answer
    // is <invalid> and not "-".
    EXPECT_EQ(ToolCallLog::Id(&*args, "browserId", IdentifierPatterns::BrowserIdShape.Test), "<invalid>");
    EXPECT_EQ(ToolCallLog::Id(&*args, "pageId", IdentifierPatterns::PageIdShape.Test), "page_aaaaaaaaaaaaaaaa");
    // The shape test passed in decides, not the member's name, so a member called other can show a
    // browserId.
    EXPECT_EQ(ToolCallLog::Id(&*args, "other", IdentifierPatterns::BrowserIdShape.Test), "chrome-abcdefgh");
    EXPECT_EQ(ToolCallLog::Id(&*args, "long", IdentifierPatterns::BrowserIdShape.Test), "<invalid>")
        << "49 characters before the dash";
    EXPECT_EQ(ToolCallLog::Id(&*args, "missing", IdentifierPatterns::BrowserIdShape.Test), "-");
    EXPECT_EQ(ToolCallLog::Id(nullptr, "browserId", IdentifierPatterns::BrowserIdShape.Test), "-");
    // Given drops only the "-" of an absent value and keeps <invalid>, while Valid drops <invalid>
    // too.
    EXPECT_EQ(ToolCallLog::Given("-"), std::nullopt);
    EXPECT_EQ(ToolCallLog::Given("<invalid>"), "<invalid>");
    EXPECT_EQ(ToolCallLog::Valid("<invalid>"), std::nullopt);
    EXPECT_EQ(ToolCallLog::StringArgument(&*args, "browserId"), std::nullopt);
    EXPECT_EQ(ToolCallLog::StringArgument(&*args, "other"), "chrome-abcdefgh");
}

// No name at all gives "-", and a name out of shape gives <name>. A capital letter is enough for
// that, and so is a length of 65.
TEST(ToolCallLogTest, ClientIsTheTokenNameOnlyInItsShape) {
    EXPECT_EQ(ToolCallLog::Client(std::nullopt), "-");
    EXPECT_EQ(ToolCallLog::Client("agent-1"), "agent-1");
    EXPECT_EQ(ToolCallLog::Client("Agent"), "<name>");
    EXPECT_EQ(ToolCallLog::Client(""), "<name>");
    EXPECT_EQ(ToolCallLog::Client(std::string(65, 'a')), "<name>");
}

} // namespace
} // namespace Tovra::Bridge::Mcp
