// The official TypeScript MCP SDK client (an implementation we did not write) against the real
// daemon: bearer token, Streamable HTTP on /mcp, every read tool answered by a scripted browser,
// and an argument error surfaced as the SDK's own JSON-RPC error.

#include "Mcp/TokenStore.hpp"
#include "support/DaemonFixture.hpp"
#include "support/NodeProcess.hpp"
#include "support/PageReadAnswers.hpp"
#include "support/ScriptedExtension.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace Tovra::Bridge::Mcp {
namespace {

using Testing::NodeProcess;
using Testing::ScriptedExtension;

// The same id is used for the pairing, handed to the Node script and searched for in the
// browser_list answer, so these must stay in step.
constexpr const char* SdkBrowser = "chrome-abcdefgh";
constexpr const char* SdkPage = "page_aaaaaaaaaaaaaaaa";

TEST(McpSdkConformanceTest, TypeScriptSdkClientListsAndCallsTheReadTools) {
    // Without Node the test is reported as skipped and not as failed, so a machine that lacks it
    // can still run the rest.
    if (!NodeProcess::FindNode()) GTEST_SKIP() << "node is not installed";

    Testing::DaemonFixture daemon;
    auto created = daemon.Server().Services().Tokens->Create("agent-a", false, std::chrono::system_clock::now());
    ASSERT_EQ(created.Outcome, TokenStore::CreateOutcome::Created);

    const auto credentials = ScriptedExtension::NewCredentials(SdkBrowser);
    // The pairing has to be stored before the handshake, which presents the same credentials, and
    // the page answers must be scripted before the Node process starts calling tools.
    daemon.SeedPairing(SdkBrowser, credentials.Secret, ScriptedExtension::DefaultExtensionId);
    ScriptedExtension extension(daemon.WsPort());
    extension.Handshake(credentials, 19, {ScriptedExtension::MakePage(SdkPage)});
    Testing::AnswerPageReads(extension, "Example", "[A1] button \"Save\"");

    NodeProcess node({NodeProcess::Script("mcp-conformance.mjs"),
                      "http://127.0.0.1:" + std::to_string(daemon.HttpPort()) + "/mcp", created.Token, SdkBrowser,
                      SdkPage});
    // The output is read to its end before the exit code is awaited, so a script that prints a lot
    // is not left blocked while the test waits for it.
    const auto lines = node.ReadRemainingLines();
    EXPECT_EQ(node.Wait(), 0) << ::testing::PrintToString(lines);
    // The script reports with a single line of JSON. This must be fatal, as the next statement
    // indexes the first line.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    const auto report = boost::json::parse(lines[0]).as_object();
    EXPECT_FALSE(report.contains("fail")) << report;
    EXPECT_EQ(report.at("clientErrors"), boost::json::array{}) << report;
    // Fatal as well, because at() throws on a missing key and would hide the printed report.
    ASSERT_TRUE(report.contains("calls") && report.contains("tools")) << report;
    EXPECT_EQ(report.at("closed"), true);

    std::vector<std::string> tools;
    for (const auto& name : report.at("tools").as_array()) {
        tools.emplace_back(name.as_string());
    }
    // Only presence is asked for here; the full list and its order are pinned in
    // McpToolsEndToEndTest.
    for (const char* expected : {"browser_list", "page_list", "page_snapshot", "page_get_text", "page_screenshot"}) {
        EXPECT_NE(std::find(tools.begin(), tools.end(), expected), tools.end()) << expected;
    }

    const auto& calls = report.at("calls").as_object();
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call.at("isError"), false) << name << " " << call;
    }
    // Every block's kind, in order, per tool, and the first text (or image type) of each.
    const auto kinds = [&](const char* tool) {
        std::vector<std::string> out;
        for (const auto& block : calls.at(tool).at("content").as_array()) {
            out.emplace_back(block.at("type").as_string());
        }
        return out;
    };
    // Returns a reference into report, which outlives the lambda's uses. A missing tool or block
    // makes at() throw, so the test fails without reading out of range.
    const auto block = [&](const char* tool, std::size_t index) -> const boost::json::object& {
        return calls.at(tool).at("content").as_array().at(index).as_object();
    };
    using Kinds = std::vector<std::string>;
    EXPECT_EQ(kinds("browser_list"), Kinds{"text"});
    EXPECT_NE(std::string(block("browser_list", 0).at("text").as_string()).find(SdkBrowser), std::string::npos);
    EXPECT_EQ(kinds("page_list"), Kinds{"text"});
    EXPECT_NE(std::string(block("page_list", 0).at("text").as_string()).find(SdkPage), std::string::npos);
    // A snapshot comes as two text blocks, the record first and then the element text as it is,
    // not wrapped in JSON. A screenshot puts its image before the text.
    EXPECT_EQ(kinds("page_snapshot"), (Kinds{"text", "text"}));
    EXPECT_EQ(block("page_snapshot", 1).at("text"), "[A1] button \"Save\"");
    EXPECT_EQ(kinds("page_get_text"), Kinds{"text"});
    EXPECT_EQ(block("page_get_text", 0).at("text"), R"({"text":"hello","truncated":false})");
    EXPECT_EQ(kinds("page_screenshot"), (Kinds{"image", "text"}));
    EXPECT_EQ(block("page_screenshot", 0).at("mimeType"), "image/png");
    EXPECT_EQ(block("page_screenshot", 0).at("data"), "iVBORw0KGgo=");

    // This call is kept out of calls because it yields no result at all: a bad argument surfaces
    // as JSON-RPC error -32602, invalid params, and not as a result with isError set. The message
    // is searched and not compared, since the client may put words of its own around it.
    const auto& bad = report.at("badArgument");
    ASSERT_TRUE(bad.is_object()) << bad;
    EXPECT_EQ(bad.at("code"), -32602) << bad;
    EXPECT_NE(std::string(bad.at("message").as_string()).find("mode is not one of the allowed values"),
              std::string::npos)
        << bad;
}

} // namespace
} // namespace Tovra::Bridge::Mcp
