// Tool calls through a real daemon's MCP endpoint leave chained lines in the day file.

#include "ActionLog/ActionChain.hpp"
#include "ActionLog/ActionLogCore.hpp"
#include "ActionLog/ActionLogReader.hpp"
#include "Mcp/TokenStore.hpp"
#include "Protocol/RawJson.hpp"
#include "support/DaemonFixture.hpp"
#include "support/HttpTestClient.hpp"
#include "support/ScriptedExtension.hpp"
#include "support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <map>

namespace Tovra::Bridge::ActionLog {
namespace {

using Bridge::Testing::ScriptedExtension;

// Sends tool calls over HTTP to a running daemon, with a scripted extension playing the browser,
// and then reads the action log straight from the daemon's data folder. The first test follows
// three calls, one answered by the page, one without a page and one refused, into three chained
// lines and checks what each line says and leaves out. The second shows that a hosted daemon keeps
// no log at all. The log is written apart from the calls, so a test has to wait for the lines
// before it reads them.
constexpr const char* Browser = "chrome-abcdefgh";
constexpr const char* Page = "page_aaaaaaaaaaaaaaaa";

std::string token(Bridge::Testing::DaemonFixture& daemon, const std::string& name) {
    auto created = daemon.Server().Services().Tokens->Create(name, false, std::chrono::system_clock::now());
    // Throws so that a test stops here instead of calling with an empty token and failing later
    // for a less obvious reason.
    if (created.Outcome != Mcp::TokenStore::CreateOutcome::Created) throw std::runtime_error("no token");
    return created.Token;
}

void call(Bridge::Testing::DaemonFixture& daemon, const std::string& bearer, const std::string& tool,
          const std::string& arguments) {
    Bridge::Testing::HttpTestClient client(daemon.HttpPort());
    // Name and arguments are pasted in unescaped, so the arguments have to be a complete JSON
    // object in text form.
    const auto body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                      R"(","arguments":)" + arguments + "}}";
    const auto response = client.Exchange(
        "POST", "/mcp", daemon.HttpHost(),
        {"Content-Type: application/json", "Accept: application/json", "Authorization: Bearer " + bearer}, body);
    // A tool error travels inside the answer: the call refused for its parameters passes this
    // check as well, so it says nothing about the tool's outcome.
    ASSERT_EQ(response.result_int(), 200) << response.body();
}

std::vector<std::string> loggedLines(const std::filesystem::path& dataDir) {
    // Reads the files without asking the daemon, so it works while the daemon runs and after it
    // has stopped. A line half written at that moment is left out by the reader and not counted.
    return ActionLogReader::ReadAll(DiskActionFiles(DiskActionFiles::DefaultReadCap), dataDir / "actions", std::nullopt,
                                    std::nullopt);
}

TEST(ActionLogEndToEndTest, EveryToolCallLeavesAChainedLineInTheDayFile) {
    Bridge::Testing::DaemonFixture daemon;
    const auto alice = token(daemon, "alice");
    // This token is named after the browser itself, which is what makes its line say default true
    // further down.
    const auto user = token(daemon, Browser);
    const auto credentials = ScriptedExtension::NewCredentials(Browser);
    daemon.SeedPairing(Browser, credentials.Secret, ScriptedExtension::DefaultExtensionId);
    ScriptedExtension extension(daemon.WsPort());
    extension.Handshake(credentials, 19, {ScriptedExtension::MakePage(Page)});
    // The answer is set before the first call needs it, and its text holds a word that can be
    // searched for in the log afterwards.
    extension.Answer("CMD_GET_TEXT", ScriptedExtension::Reply::Result([](const std::string& id) {
                         return Protocol::TextResult{id, "secret page text", false};
                     }));

    // Left without its closing brace, so that each call can end the object itself or add a member
    // first.
    const std::string ids = std::string(R"({"browserId":")") + Browser + R"(","pageId":")" + Page + "\"";
    call(daemon, alice, "page_get_text", ids + "}");
    call(daemon, user, "browser_list", "{}");
    // The extra argument gets the call refused, and a refused call has to leave a line too.
    call(daemon, alice, "page_click", ids + R"(,"unknown":1})");
    // An answered call does not mean that its line is on the disk yet, so this polls until all
    // three are there.
    Bridge::Testing::waitUntil([&] { return loggedLines(daemon.DataDir()).size() == 3; }, "three action-log lines");
    daemon.Stop();

    const auto lines = loggedLines(daemon.DataDir());
    // Read again after the stop, to show that shutting down adds no line and spoils none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(ActionChain::VerifyOrCancel(lines, std::nullopt), std::nullopt);
    const auto first = Protocol::RawJson::Parse(lines[0]);
    ASSERT_TRUE(first);
    // The line sits in the file of its own UTC day, readable by the user alone.
    const auto day = first->Find("t")->AsString().substr(0, 10);
    const auto file = daemon.DataDir() / "actions" / (day + ".jsonl");
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_EQ(first->Find("agent")->AsString(), "alice");
    EXPECT_FALSE(first->Find("default")->AsBool());
    EXPECT_EQ(first->Find("tool")->AsString(), "page_get_text");
    EXPECT_EQ(first->Find("browser")->AsString(), Browser);
    EXPECT_EQ(first->Find("page")->AsString(), Page);
    EXPECT_EQ(first->Find("site")->AsString(), "https://example.com");
    EXPECT_EQ(first->Find("outcome")->AsString(), "ok");
    EXPECT_TRUE(first->Find("start")->AsBool());
    // Never what the page or the agent said.
    EXPECT_EQ(lines[0].find("secret"), std::string::npos);

    const auto second = Protocol::RawJson::Parse(lines[1]);
    EXPECT_EQ(second->Find("agent")->AsString(), Browser);
    EXPECT_TRUE(second->Find("default")->AsBool());
    // Listing browsers touches no page, so the member is left out rather than written empty.
    EXPECT_EQ(second->Find("site"), nullptr);
    EXPECT_EQ(Protocol::RawJson::Parse(lines[2])->Find("outcome")->AsString(), "INVALID_PARAMS");
}

TEST(ActionLogEndToEndTest, AHostedDaemonKeepsNoActionLog) {
    auto options = Bridge::Testing::DaemonFixture::MakeOptions();
    // Has to be set before the daemon is built from these options.
    options.Hosted = true;
    Bridge::Testing::DaemonFixture daemon(options);
    EXPECT_EQ(daemon.Server().Services().Actions, nullptr);
    EXPECT_EQ(daemon.Server().Services().Recorder, nullptr);
    daemon.Stop();
    // Checked after the stop, so a folder made as late as shutdown would be noticed too.
    EXPECT_FALSE(std::filesystem::exists(daemon.DataDir() / "actions"));
}

} // namespace
} // namespace Tovra::Bridge::ActionLog
