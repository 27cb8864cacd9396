// The read tools end to end: a real daemon with its MCP endpoint and bearer tokens, a scripted
// extension on its extension port, and raw JSON-RPC POSTs to /mcp.

#include "Mcp/McpTools.hpp"

#include "Mcp/PageCommands.hpp"
#include "Mcp/TokenStore.hpp"
#include "Protocol/RawJson.hpp"
#include "support/DaemonFixture.hpp"
#include "support/HttpTestClient.hpp"
#include "support/McpToolCalls.hpp"
#include "support/PageReadAnswers.hpp"
#include "support/ScriptedExtension.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <mutex>

namespace Tovra::Bridge::Mcp {
namespace {

using namespace std::chrono_literals;
using Testing::ScriptedExtension;

// Also used as the name of a token in the fixture, which is how a caller becomes the user's
// default agent.
constexpr const char* ToolsBrowser = "chrome-abcdefgh";
constexpr const char* PageA = "page_aaaaaaaaaaaaaaaa";
constexpr const char* PageB = "page_bbbbbbbbbbbbbbbb";

// Keeps the text of every line of the call log.
class CallLogLines final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy made under the sink's own mutex, because daemon threads may be logging while
    // a test reads.
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    // base_sink calls this with mutex_ already held, so locking it again here would deadlock. The
    // message only refers to its text for the length of the call, hence the copy into an owned
    // string. The sink is given to the whole daemon, and the logger name picks out the tool calls.
    void sink_it_(const spdlog::details::log_msg& message) override {
        if (std::string_view(message.logger_name.data(), message.logger_name.size()) == ToolCallLog::Category) {
            lines_.emplace_back(message.payload.begin(), message.payload.end());
        }
    }
    // Nothing is buffered outside lines_, so a flush has no work to do.
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

using CallAnswer = Testing::McpCallAnswer;

// The log goes in through the options because the daemon takes them at construction; the fixture
// has no later step at which to attach it.
Config::BridgeOptions loggedOptions(const std::shared_ptr<CallLogLines>& log) {
    auto options = Testing::DaemonFixture::MakeOptions();
    options.LogProvider = log;
    return options;
}

class McpToolsEndToEndTest : public ::testing::Test {
protected:
    // Brings up the whole chain in the order it depends on: tokens, then the stored pairing, then
    // the extension's connection and handshake, which needs that pairing. When the constructor is
    // done a browser with two pages is connected, and the tests can call tools at once.
    McpToolsEndToEndTest() {
        const auto& services = daemon.Server().Services();
        owners = services.Owners;
        // Two agents, and a token named after the paired browser: the user's own (default) agent.
        for (const std::string name : {"alice", "bob", ToolsBrowser}) {
            auto created = services.Tokens->Create(name, false, std::chrono::system_clock::now());
            if (created.Outcome != TokenStore::CreateOutcome::Created) {
                // Thrown and not asserted, because GoogleTest's fatal assertions contain a return
                // and cannot be used in a constructor.
                throw std::runtime_error("no token for " + name);
            }
            tokens[name] = std::move(created.Token);
        }
        credentials = ScriptedExtension::NewCredentials(ToolsBrowser);
        daemon.SeedPairing(ToolsBrowser, credentials.Secret, ScriptedExtension::DefaultExtensionId);
        extension = std::make_unique<ScriptedExtension>(daemon.WsPort());
        // PageA takes the default position, which the listing test sees as window 1, index 0.
        // PageB is given window 1, index 1.
        extension->Handshake(credentials, 19,
                             {ScriptedExtension::MakePage(PageA), ScriptedExtension::MakePage(PageB, 1, 1)});
    }

    // The arguments are passed as JSON text, so a case can send unknown members or values of the
    // wrong type. The caller is looked up by name with at(), which throws for a name that has no
    // token.
    CallAnswer Call(const std::string& tool, const std::string& arguments, const std::string& caller = "alice") {
        return Testing::CallTool(daemon.HttpPort(), tokens.at(caller), tool, arguments);
    }

    std::vector<std::string> Logged() { return log->Lines(); }

    // Members are built in the order they are declared, so log must stand before daemon, whose
    // options take it. Destruction runs the other way: extension, declared last, goes first, while
    // the daemon it is connected to still exists.
    std::shared_ptr<CallLogLines> log = std::make_shared<CallLogLines>();
    Testing::DaemonFixture daemon{loggedOptions(log)};
    std::shared_ptr<PageOwners> owners;
    std::map<std::string, std::string> tokens;
    ScriptedExtension::Credentials credentials;
    std::unique_ptr<ScriptedExtension> extension;
};

TEST_F(McpToolsEndToEndTest, ListingToolsAnswerFromTheDaemonsState) {
    const auto browsers = Call("browser_list", "{}");
    ASSERT_NE(browsers.Result, nullptr) << browsers.Body.ToJson();
    EXPECT_FALSE(browsers.IsError());
    const auto listed = Protocol::RawJson::Parse(browsers.Text(0));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->Find("browsers")->Elements().size(), 1u);
    EXPECT_EQ(listed->Find("browsers")->Elements()[0].Find("browserId")->AsString(), ToolsBrowser);

    // The claim is made directly on the ownership table taken from the daemon's services, so the
    // test needs no tool call that would itself change pages.
    owners->Claim(ToolsBrowser, PageA, Commands::AgentIdentity::Named("bob"));
    const std::string args = std::string(R"({"browserId":")") + ToolsBrowser + R"("})";
    const auto asAlice = Call("page_list", args, "alice");
    const auto asBob = Call("page_list", args, "bob");
    const auto asUser = Call("page_list", args, ToolsBrowser);
    // Leaves the object open after the index, so it matches the beginning of a page whatever
    // members follow. For PageB and 1 it ends in "windowId":1,"index":1.
    const auto pageJson = [](const char* id, int index) {
        return std::string(R"({"pageId":")") + id + R"(","windowId":1,"index":)" + std::to_string(index);
    };
    // The closing brace in the pattern also fixes owner as the last member of its page.
    EXPECT_NE(asAlice.Text(0).find(R"("owner":"other"})"), std::string::npos) << asAlice.Text(0);
    EXPECT_NE(asBob.Text(0).find(R"("owner":"you"})"), std::string::npos) << asBob.Text(0);
    // The first and the last occurrence being the same means that the word appears once. That it
    // appears at all is settled by the check on Alice's answer above.
    EXPECT_EQ(asAlice.Text(0).find("owner"), asAlice.Text(0).rfind("owner")) << "only the owned page says owner";
    EXPECT_NE(asUser.Text(0).find(R"("owner":"other"})"), std::string::npos) << "the default agent is not bob";
    // A match at position 0 means that the answer starts with PageA, so the order of the pages is
    // checked too.
    EXPECT_EQ(asUser.Text(0).find(R"({"pages":[)" + pageJson(PageA, 0)), 0u) << asUser.Text(0);
    EXPECT_NE(asUser.Text(0).find(pageJson(PageB, 1)), std::string::npos);

    // The id is well formed but belongs to no connected browser. That is a tool result with
    // isError and a hint at what to call next, unlike a malformed id, which ends as a JSON-RPC
    // error.
    const auto unknown = Call("page_list", R"({"browserId":"edge-abcdefgh"})");
    EXPECT_TRUE(unknown.IsError());
    EXPECT_EQ(
        unknown.Text(0),
        R"({"code":"BROWSER_NOT_FOUND","message":"No connected browser has this browserId.","recoverable":true,"suggestedAction":"browser_list"})");
}

TEST_F(McpToolsEndToEndTest, ToolsListShowsTheDeclaredToolsWithTheirHintsAndSchemas) {
    const auto listed = Testing::ListTools(daemon.HttpPort(), tokens.at("alice"));
    std::vector<std::string> names;
    // Points into listed, which is const and lives to the end of the test, so the pointer stays
    // valid after the loop.
    const Protocol::RawJson* snapshot = nullptr;
    for (const auto& tool : listed) {
        names.push_back(tool.Find("name")->AsString());
        if (names.back() == "page_snapshot") {
            snapshot = &tool;
        }
    }
    // The whole vector is compared, so a tool that is added, removed or moved makes this fail and
    // the list has to be changed with it.
    EXPECT_EQ(names, (std::vector<std::string>{"browser_list",
                                               "page_list",
                                               "page_snapshot",
                                               "page_get_text",
                                               "page_screenshot",
                                               "page_click",
                                               "page_hover",
                                               "page_scroll_to_ref",
                                               "page_fill",
                                               "page_select_option",
                                               "page_type",
                                               "page_press_key",
                                               "page_scroll",
                                               "page_drag",
                                               "page_fill_form",
                                               "page_evaluate_script",
                                               "page_upload_file",
                                               "page_wait_for_condition",
                                               "page_get_console_messages",
                                               "page_network_record",
                                               "page_list_network_requests",
                                               "page_get_network_request",
                                               "page_list_downloads",
                                               "page_wait_download",
                                               "page_emulate",
                                               "page_network_rules",
                                               "page_get_overrides",
                                               "page_find",
                                               "page_list_site_tools",
                                               "page_open",
                                               "page_activate",
                                               "page_close",
                                               "page_navigate",
                                               "page_reload",
                                               "page_back",
                                               "page_forward",
                                               "page_wait",
                                               "page_request_human",
                                               "page_call_site_tool",
                                               "page_handle_dialog",
                                               "page_resize",
                                               "recording_list",
                                               "recording_replay"}));
    ASSERT_NE(snapshot, nullptr);
    const auto* hints = snapshot->Find("annotations");
    ASSERT_NE(hints, nullptr);
    // The hints are compared as JSON text, which tells the boolean true from a string "true".
    EXPECT_EQ(hints->Find("readOnlyHint")->ToJson(), "true");
    EXPECT_EQ(hints->Find("idempotentHint")->ToJson(), "false");
    EXPECT_EQ(hints->Find("destructiveHint")->ToJson(), "false");
    EXPECT_EQ(hints->Find("openWorldHint")->ToJson(), "true");
    // Only the two ids are required. An argument such as mode can be left out, and the schema
    // states the value that then applies.
    EXPECT_EQ(snapshot->Find("inputSchema")->Find("required")->ToJson(), R"(["browserId","pageId"])");
    EXPECT_EQ(snapshot->Find("inputSchema")->Find("properties")->Find("mode")->Find("default")->ToJson(), R"("full")");
}

TEST_F(McpToolsEndToEndTest, ArgumentErrorsAreJsonRpcErrors) {
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Message;
    };
    // Has no braces, so that a row can open the object, add a member after the ids and close it
    // again.
    const std::string ids = std::string(R"("browserId":")") + ToolsBrowser + R"(","pageId":")" + PageA + "\"";
    // The rows go from the general to the particular: an unknown name, a badly formed id, a
    // missing argument, a wrong type (2.5 is a number but not an integer), a value outside the
    // enum, and a number of the right type that is too large. An empty Message marks the row whose
    // wording is not pinned.
    const Case cases[] = {
        {"browser_list", R"({"x":1})", "unexpected argument"},
        {"page_list", R"({"browserId":"Chrome-abcdefgh"})", "browserId must be a browserId returned by browser_list"},
        {"page_snapshot", std::string(R"({"browserId":")") + ToolsBrowser + "\"}", "missing required argument 'pageId'"},
        {"page_snapshot", "{" + ids + R"(,"maxElements":2.5})", R"(argument 'maxElements' must be of type "integer")"},
        // The tools' own refusals and the record's rules are rows of TovraToolsTest; one of each here.
        {"page_snapshot", "{" + ids + R"(,"mode":"Full"})", "mode is not one of the allowed values"},
        {"page_snapshot", "{" + ids + R"(,"maxElements":2001})", ""},
    };
    for (const auto& c : cases) {
        const auto answer = Call(c.Tool, c.Arguments);
        // Fatal, because the lines below read the code and message of that error. A refusal
        // delivered as a tool result would stop here and print the body.
        ASSERT_NE(answer.Error, nullptr) << c.Tool << " " << c.Arguments << " " << answer.Body.ToJson();
        EXPECT_EQ(answer.ErrorCode(), "-32602");
        if (!c.Message.empty()) {
            EXPECT_EQ(answer.ErrorMessage(), c.Message) << c.Arguments;
        } else {
            // The validator's own text for the field.
            EXPECT_NE(answer.ErrorMessage().find("maxElements"), std::string::npos) << answer.ErrorMessage();
        }
    }
    // Refused calls are logged too, one line per call, and the calls run one after another, so
    // line i belongs to case i. The lines are read without waiting, which relies on a call being
    // logged before its answer reaches the client.
    const auto lines = Logged();
    ASSERT_EQ(lines.size(), std::size(cases));
    // rfind with position 0 tests for a prefix; what follows "in" differs from run to run. A dash
    // stands for an id that was not given, as in this first case, and <invalid> for one that
    // failed its check, so the caller's malformed text is not copied into the log.
    EXPECT_EQ(lines[0].rfind("tool browser_list by alice browser - page -: INVALID_PARAMS in ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("tool page_list by alice browser <invalid> page -: INVALID_PARAMS in ", 0), 0u)
        << lines[1];
    EXPECT_EQ(lines[3].rfind(
                  "tool page_snapshot by alice browser chrome-abcdefgh page page_aaaaaaaaaaaaaaaa: INVALID_PARAMS", 0),
              0u)
        << lines[3];
}

TEST_F(McpToolsEndToEndTest, PageReadsSendOneCommandAndAnswerInTheirShapes) {
    // Scripted before the first call, since the daemon waits for the browser's reply to a page
    // read. The title and the line break are there to go through the whole path and come out
    // unchanged.
    Testing::AnswerPageReads(*extension, "Tiếng Việt", "[A1] button \"Save\"\nline two");
    const std::string ids = std::string(R"("browserId":")") + ToolsBrowser + R"(","pageId":")" + PageA + "\"";

    // An explicit null for cursor is accepted and does not count as an argument of the wrong type.
    const auto snapshot = Call("page_snapshot", "{" + ids + R"(,"mode":"interactive","cursor":null})", "alice");
    ASSERT_NE(snapshot.Result, nullptr) << snapshot.Body.ToJson();
    ASSERT_EQ(snapshot.Blocks(), 2u);
    EXPECT_EQ(
        snapshot.Text(0),
        R"({"snapshotId":"snap_aaaaaaaaaaaaaaaa","url":"https://example.com/","title":"Tiếng Việt","truncated":false,"elementCount":1})");
    EXPECT_EQ(snapshot.Text(1), "[A1] button \"Save\"\nline two");
    const auto sent = extension->NextCommand();
    // get_if returns a pointer into sent, so the command has to stay in a named variable while its
    // members are checked.
    const auto* command = std::get_if<Protocol::CmdSnapshot>(&sent);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->Mode, Protocol::SnapshotMode::Interactive);
    // The call gave neither limit, so 300 and 20000 are defaults filled in on the daemon's side
    // before the command goes out.
    EXPECT_EQ(command->MaxElements, 300);
    EXPECT_EQ(command->MaxTextChars, 20000);
    // Commands are built with a placeholder id. A real one must have replaced it by the time the
    // browser sees the command, as replies carry that id back.
    EXPECT_NE(command->RequestId, PageCommands::PlaceholderRequestId);

    // Bob reads the page that Alice has just taken a snapshot of and is not refused, so reading a
    // page does not claim it.
    const auto text = Call("page_get_text", "{" + ids + "}", "bob");
    ASSERT_NE(text.Result, nullptr) << text.Body.ToJson();
    EXPECT_FALSE(text.IsError());
    EXPECT_EQ(text.Text(0), R"({"text":"hello","truncated":false})");

    // Asked for jpeg, answered png: the reply's format names the image.
    const auto shot = Call("page_screenshot", "{" + ids + R"(,"format":"jpeg"})");
    ASSERT_NE(shot.Result, nullptr) << shot.Body.ToJson();
    ASSERT_EQ(shot.Blocks(), 2u);
    EXPECT_EQ(shot.Block(0).Find("type")->AsString(), "image");
    EXPECT_EQ(shot.Block(0).Find("mimeType")->AsString(), "image/png");
    EXPECT_EQ(shot.Block(0).Find("data")->AsString(), "iVBORw0KGgo=");
    EXPECT_EQ(shot.Text(1), R"({"width":800,"height":600,"truncated":false})");
}

TEST_F(McpToolsEndToEndTest, AnotherAgentsPageIsRefusedWithoutReachingTheBrowser) {
    owners->Claim(ToolsBrowser, PageA, Commands::AgentIdentity::Named("bob"));
    // The reply is built from the id of the command that arrived, because the daemon's request ids
    // are not known beforehand.
    extension->Answer("CMD_GET_TEXT", ScriptedExtension::Reply::Result([](const std::string& id) {
                          return Protocol::TextResult{.RequestId = id, .Text = "mine", .Truncated = false};
                      }));
    const std::string ids = std::string(R"("browserId":")") + ToolsBrowser + R"(","pageId":")" + PageA + "\"";
    const auto refused = Call("page_get_text", "{" + ids + "}", "alice");
    ASSERT_NE(refused.Result, nullptr) << refused.Body.ToJson();
    // The refusal is a tool result and not a JSON-RPC error: the arguments were valid, and the
    // agent is told that page_open would give it a page of its own.
    EXPECT_TRUE(refused.IsError());
    EXPECT_EQ(
        refused.Text(0),
        R"({"code":"PERMISSION_DENIED","message":"This page belongs to another agent; open your own with page_open.","recoverable":true,"suggestedAction":"page_open"})");
    // The owner's read goes through: it is the first command the browser sees.
    const auto owner = Call("page_get_text", "{" + ids + "}", "bob");
    EXPECT_EQ(owner.Text(0), R"({"text":"mine","truncated":false})");
    EXPECT_TRUE(std::holds_alternative<Protocol::CmdGetText>(extension->NextCommand()));
    // A token named after the paired browser is the default agent, not bob.
    const auto asUser = Call("page_get_text", "{" + ids + "}", ToolsBrowser);
    EXPECT_TRUE(asUser.IsError());

    const auto lines = Logged();
    ASSERT_GE(lines.size(), 3u);
    // The outcome in the log is the error's code, or ok for a call that succeeded, so a refusal by
    // ownership can be told from other failures.
    EXPECT_EQ(
        lines[0].rfind(
            "tool page_get_text by alice browser chrome-abcdefgh page page_aaaaaaaaaaaaaaaa: PERMISSION_DENIED in ", 0),
        0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("tool page_get_text by bob browser chrome-abcdefgh page page_aaaaaaaaaaaaaaaa: ok in ", 0),
              0u)
        << lines[1];

    // The page id has the right form, so it passes the argument check and fails only when the page
    // is looked up. That makes it a result with PAGE_NOT_FOUND and not error -32602.
    const auto missing =
        Call("page_get_text", std::string(R"({"browserId":")") + ToolsBrowser + R"(","pageId":"page_zzzzzzzzzzzzzzzz"})",
             "alice");
    EXPECT_TRUE(missing.IsError());
    EXPECT_NE(missing.Text(0).find(R"("code":"PAGE_NOT_FOUND")"), std::string::npos);
}

TEST_F(McpToolsEndToEndTest, ARelayScopedCallerSeesOnlyTheBrowsersOfItsRelay) {
    // A token is the unpadded base64url form of 32 bytes.
    const std::string relayToken(43, 'Q');
    // 43 characters of 6 bits make 258 bits, two more than 32 bytes need. Q has the value 16, or
    // 010000 in binary, so the two spare bits at the end are zero and the text is a proper
    // encoding. The store receives only the hash.
    ASSERT_EQ(daemon.Server().Services().Tokens->ReplaceScoped("AAAAAAAAAAAAAAAAAAAAAA", TokenStore::Hash(relayToken),
                                                               std::chrono::system_clock::now()),
              TokenStore::ReplaceOutcome::Done);
    // The readable token is added to the fixture's map by hand, so that Call can use it under a
    // name like those of the other callers.
    tokens["relay"] = relayToken;
    const std::string ids = std::string(R"("browserId":")") + ToolsBrowser + R"(","pageId":")" + PageA + "\"";

    // The fixture's browser was paired directly with the daemon and not through this relay.
    // Listing is still allowed and gives an empty list, not an error.
    EXPECT_EQ(Call("browser_list", "{}", "relay").Text(0), R"({"browsers":[]})");
    // The browser exists, but the answer has the same code as for an unknown id, and the page read
    // below gets that code as well. The relay's limit therefore applies to calls that name a
    // browser directly, not just to the listing.
    const auto pages = Call("page_list", std::string(R"({"browserId":")") + ToolsBrowser + "\"}", "relay");
    EXPECT_TRUE(pages.IsError());
    EXPECT_NE(pages.Text(0).find(R"("code":"BROWSER_NOT_FOUND")"), std::string::npos) << pages.Text(0);
    const auto read = Call("page_get_text", "{" + ids + "}", "relay");
    EXPECT_TRUE(read.IsError());
    EXPECT_NE(read.Text(0).find(R"("code":"BROWSER_NOT_FOUND")"), std::string::npos) << read.Text(0);
    // The local agent still sees the browser.
    EXPECT_NE(Call("browser_list", "{}", "alice").Text(0).find(ToolsBrowser), std::string::npos);
}

TEST_F(McpToolsEndToEndTest, AClientThatGoesAwayCancelsTheCommandAtTheBrowser) {
    // The browser keeps silent, so the command stays open and only the client's departure can end
    // the call. With a scripted reply the call could finish first and leave nothing to cancel.
    extension->Answer("CMD_GET_TEXT", ScriptedExtension::Reply::Silence());
    const auto body =
        std::string(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"page_get_text",)") +
        R"("arguments":{"browserId":")" + ToolsBrowser + R"(","pageId":")" + PageA + R"("}}})";
    {
        // The client lives in this inner block so that its destructor closes the connection at the
        // closing brace, with the request still unanswered.
        Testing::HttpTestClient client(daemon.HttpPort());
        client.Send("POST /mcp HTTP/1.1\r\nHost: " + daemon.HttpHost() +
                    "\r\nContent-Type: application/json\r\nAccept: application/json\r\nAuthorization: Bearer " +
                    tokens.at("alice") + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        // Waits until the command has reached the browser before the client leaves. If the
        // connection closed earlier, there might be no command to withdraw, and the wait for a
        // cancel below would not be met.
        const auto sent = extension->NextCommand();
        ASSERT_TRUE(std::holds_alternative<Protocol::CmdGetText>(sent));
    }
    // The request's end reaches the command book, which withdraws the command at the browser.
    const auto cancel = extension->NextCommand();
    // This is the second command the browser sees; a different type is printed by name when the
    // check fails.
    ASSERT_TRUE(std::holds_alternative<Protocol::CmdCancel>(cancel)) << Protocol::TypeOf(cancel);
    // No answer arrives that could mark the end of the call, so the log is polled instead. 500
    // rounds of 10 ms give it about five seconds, and the loop stops as soon as a line is there.
    for (int i = 0; i < 500 && Logged().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const auto lines = Logged();
    // One line and no more: the abandoned call is recorded once, as CANCELLED, and its withdrawal
    // adds no second entry. The assertion is fatal because the first line is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(
                  "tool page_get_text by alice browser chrome-abcdefgh page page_aaaaaaaaaaaaaaaa: CANCELLED in ", 0),
              0u)
        << lines[0];
}

} // namespace
} // namespace Tovra::Bridge::Mcp
