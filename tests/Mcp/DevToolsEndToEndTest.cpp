// The console, network, download, emulation and network-rule tools end to end (see
// support/ToolWorld.hpp): the command record the scripted browser receives and the answer the MCP
// client gets.

#include "Mcp/McpTools.hpp"

#include "Mcp/PageCommands.hpp"
#include "support/ToolWorld.hpp"

#include <gtest/gtest.h>

#include <future>

namespace Tovra::Bridge::Mcp {
namespace {

using Testing::ScriptedExtension;

// Runs each tool call through a real daemon against a scripted browser. A test usually sets the
// reply with Answer, makes the Call, compares the client's text, and then takes the command the
// browser got with Received to check its fields.
class DevToolsEndToEndTest : public ::testing::Test {
protected:
    static constexpr std::string_view Browser = Testing::ToolWorld::Browser;
    static constexpr std::string_view PageA = Testing::ToolWorld::Page;

    // The two leading arguments, then `more` (which starts with a comma when not empty).
    static std::string On(const std::string& more = "") { return "{" + Testing::ToolWorld::Ids() + more + "}"; }

    Testing::McpCallAnswer Call(const std::string& tool, const std::string& arguments) {
        return world.Call(tool, arguments);
    }

    // The commands the browser has received so far.
    std::size_t CommandsSeen() {
        // Matches the raw text of the log, so messages whose type does not start with CMD_ are not
        // counted. Tests use a count of 0 to prove that a refused call never reached the browser.
        std::size_t count = 0;
        for (const auto& text : extension->Log()) {
            count += text.find(R"("type":"CMD_)") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Takes the next command from the browser's queue and returns it as T. Commands come out in
    // the order they arrived, so a test has to take each one before it can look at a later one.
    template <class T>
    T Received() {
        auto command = extension->NextCommand();
        auto* typed = std::get_if<T>(&command);
        // Throws instead of using an EXPECT, because without a T there is nothing to return; the
        // message names both the wanted and the received type.
        if (typed == nullptr) {
            throw std::runtime_error("expected " + std::string(T::Type) + ", received " +
                                     std::string(Protocol::TypeOf(command)));
        }
        // Commands are built with a placeholder id, which has to be replaced by a real one before
        // sending, since the reply is matched to its call by that id.
        EXPECT_NE(typed->RequestId, PageCommands::PlaceholderRequestId);
        EXPECT_EQ(typed->PageId, PageA);
        return std::move(*typed);
    }

    // world comes first because the two members below are initialised from it.
    Testing::ToolWorld world{{}};
    ScriptedExtension* extension = &world.Extension();
    // This is the server's own ownership table, so a Claim made in a test decides what the tools
    // allow.
    std::shared_ptr<PageOwners> owners = world.Daemon().Server().Services().Owners;
};

TEST_F(DevToolsEndToEndTest, ToolsListShowsTheNineToolsWithTheirHintsAndSchemas) {
    const auto tools = world.ListedTools();
    // The pointers lead into tools, which therefore has to stay alive and unchanged while the map
    // is used.
    std::map<std::string, const Protocol::RawJson*> listed;
    for (const auto& tool : tools) {
        listed[tool.Find("name")->AsString()] = &tool;
    }
    // readOnly, idempotent, destructive, openWorld
    const std::map<std::string, std::string> hints = {{"page_get_console_messages", "true true false true"},
                                                      {"page_network_record", "false false false true"},
                                                      {"page_list_network_requests", "true true false true"},
                                                      {"page_get_network_request", "true true false true"},
                                                      {"page_list_downloads", "true true false true"},
                                                      {"page_wait_download", "true true false true"},
                                                      {"page_emulate", "false true false true"},
                                                      {"page_network_rules", "false true false true"},
                                                      {"page_get_overrides", "true true false true"}};
    for (const auto& [name, expected] : hints) {
        // The assertion has to come before listed[name]: for a missing tool, operator[] would
        // insert a null pointer and the next line would follow it.
        ASSERT_TRUE(listed.contains(name)) << name;
        const auto* annotations = listed[name]->Find("annotations");
        // The four hints are joined into one text in the order of the table, so a failure shows
        // them all at once.
        const auto shown =
            annotations->Find("readOnlyHint")->ToJson() + " " + annotations->Find("idempotentHint")->ToJson() + " " +
            annotations->Find("destructiveHint")->ToJson() + " " + annotations->Find("openWorldHint")->ToJson();
        EXPECT_EQ(shown, expected) << name;
    }
    const auto schema = [&](const std::string& name) { return listed[name]->Find("inputSchema"); };
    // rules is required and yet may be null, as the type below shows: a caller has to mention it
    // even when passing no list.
    EXPECT_EQ(schema("page_network_rules")->Find("required")->ToJson(), R"(["browserId","pageId","rules"])");
    EXPECT_EQ(schema("page_network_rules")->Find("properties")->Find("rules")->Find("type")->ToJson(),
              R"(["array","null"])");
    // recordingId is absent here because it is optional; it is accepted just when switching off.
    EXPECT_EQ(schema("page_network_record")->Find("required")->ToJson(), R"(["browserId","pageId","on"])");
    EXPECT_EQ(schema("page_wait_download")->Find("properties")->Find("timeoutMs")->Find("default")->ToJson(), "10000");
    EXPECT_EQ(schema("page_get_console_messages")->Find("properties")->Find("levels")->Find("items")->ToJson(),
              R"({"type":"string"})");
    EXPECT_EQ(schema("page_emulate")
                  ->Find("properties")
                  ->Find("geolocation")
                  ->Find("properties")
                  ->Find("accuracy")
                  ->Find("description")
                  ->AsString(),
              "Metres, 0-100000; default 100.");
    // The two properties are the page's ids, which is why the refusal test gets "unexpected
    // argument" for a limit on this tool.
    EXPECT_EQ(schema("page_list_downloads")->Find("properties")->Members().size(), 2u);
}

// Where a case breaks several rules at once, the expected message shows which check comes first.
TEST_F(DevToolsEndToEndTest, ArgumentRefusalsComeInTheToolsOrderAndSendNothing) {
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Message;
    };
    // The first case has both a bad browserId and an empty levels list, and the browserId is
    // reported. It writes its ids by hand because On fills in valid ones. The limit of 501 is one
    // above the highest allowed value.
    const Case cases[] = {
        {"page_get_console_messages", R"({"browserId":"chrome","pageId":"page_aaaaaaaaaaaaaaaa","levels":[]})",
         "browserId must be a browserId returned by browser_list"},
        {"page_get_console_messages", On(R"(,"limit":501)"), "limit above 500"},
        {"page_get_console_messages", On(R"(,"levels":[1])"), R"(argument 'levels' items must be of type "string")"},
        {"page_network_record", On(R"(,"on":true,"recordingId":"abcdefgh")"), "recordingId is only for on: false"},
        {"page_list_network_requests", On(R"(,"after":"x")"), R"(after does not match ^[a-z2-7]{8}\.[0-9]{1,9}\z)"},
        {"page_get_network_request", On(), "missing required argument 'requestRef'"},
        {"page_list_downloads", On(R"(,"limit":1)"), "unexpected argument"},
        {"page_wait_download", On(R"(,"downloadRef":"abcdefgh.1","after":"abcdefgh.2")"),
         "give downloadRef or after, not both"},
        // acceptLanguage without userAgent comes before every other check of page_emulate.
        {"page_emulate", On(R"(,"acceptLanguage":"vi-VN","deviceScaleFactor":9,"colorScheme":"x")"),
         "acceptLanguage needs userAgent"},
        {"page_emulate", On(R"(,"geolocation":{"latitude":1,"longitude":1,"altitude":1})"), "unexpected argument"},
        {"page_network_rules", On(), "missing required argument 'rules'"},
        {"page_network_rules",
         On(R"(,"rules":[{"urlPattern":"*","action":"mock","headers":[{"name":"NEL","value":"x"}]}])"),
         "rules[0].headers[0] names a header Tovra never sets"},
        {"page_get_overrides", R"({"browserId":"","pageId":"page_aaaaaaaaaaaaaaaa"})",
         "browserId must be a browserId returned by browser_list"},
    };
    for (const auto& c : cases) {
        const auto answer = Call(c.Tool, c.Arguments);
        // A bad argument is answered with a protocol error, code -32602, and not with a tool
        // result marked as an error. The assertion stops here if there is no error, since the
        // lines below read it.
        ASSERT_NE(answer.Error, nullptr) << c.Tool << " " << c.Arguments << " " << answer.Body.ToJson();
        EXPECT_EQ(answer.ErrorCode(), "-32602");
        EXPECT_EQ(answer.ErrorMessage(), c.Message) << c.Tool << " " << c.Arguments;
    }
    // Checked once after the loop, so it covers every case: validation finishes before anything is
    // sent.
    EXPECT_EQ(CommandsSeen(), 0u);
}

TEST_F(DevToolsEndToEndTest, ConsoleAndNetworkToolsSendDirectlyAndPassTheReplyOn) {
    // The reply is set before the call, because Call returns only with an answer. The function
    // receives the id of the command, so the reply can carry the same one.
    extension->Answer("CMD_CONSOLE", ScriptedExtension::Reply::Result([](const std::string& id) {
                          return Protocol::ConsoleResult{.RequestId = id,
                                                         .Messages = {{.Level = Protocol::ConsoleLevel::Error,
                                                                       .Source = Protocol::ConsoleSource::Exception,
                                                                       .Text = "Lỗi: x is not defined",
                                                                       .Time = 1700000000000,
                                                                       .Line = 3}},
                                                         .Dropped = 2};
                      }));
    // The level is given twice on purpose: the list has to reach the browser as written, without
    // removing duplicates.
    const auto console = Call("page_get_console_messages", On(R"(,"levels":["error","error"])"));
    ASSERT_NE(console.Result, nullptr) << console.Body.ToJson();
    EXPECT_FALSE(console.IsError());
    EXPECT_EQ(
        console.Text(0),
        R"({"messages":[{"level":"error","source":"exception","text":"Lỗi: x is not defined","time":1700000000000,"line":3}],"dropped":2})");
    const auto consoleCommand = Received<Protocol::CmdConsole>();
    // The call gave no limit, so the default of 100 is filled in before sending.
    EXPECT_EQ(consoleCommand.Limit, 100);
    EXPECT_EQ(consoleCommand.Levels,
              (std::vector<Protocol::ConsoleLevel>{Protocol::ConsoleLevel::Error, Protocol::ConsoleLevel::Error}));
    // 500 is the highest limit accepted; 501 is refused in the test above.
    Call("page_get_console_messages", On(R"(,"limit":500)"));
    const auto allLevels = Received<Protocol::CmdConsole>();
    EXPECT_EQ(allLevels.Limit, 500);
    // Left-out levels stay unset in the command, which is not the same as an empty list.
    EXPECT_FALSE(allLevels.Levels.has_value());

    extension->Answer("CMD_NETWORK_RECORD", ScriptedExtension::Reply::Result([](const std::string& id) {
                          return Protocol::NetworkRecordResult{
                              .RequestId = id, .Recording = true, .RecordingId = "abcdefgh", .Since = 5};
                      }));
    // A null recordingId counts as left out. With on: true a real value would be refused, as the
    // refusal test shows.
    EXPECT_EQ(Call("page_network_record", On(R"(,"on":true,"recordingId":null)")).Text(0),
              R"({"recording":true,"recordingId":"abcdefgh","since":5})");
    const auto record = Received<Protocol::CmdNetworkRecord>();
    EXPECT_TRUE(record.On);
    EXPECT_FALSE(record.RecordingId.has_value());
    Call("page_network_record", On(R"(,"on":false,"recordingId":"abcdefgh")"));
    // With on: false the id is allowed and goes to the browser unchanged.
    EXPECT_EQ(Received<Protocol::CmdNetworkRecord>().RecordingId, "abcdefgh");

    // Used for both the list and the single request, so the two answers below must show the entry
    // in the same form. The lambdas copy it.
    const Protocol::NetworkRequestSummary summary{.RequestRef = "abcdefgh.7",
                                                  .Kind = Protocol::NetworkEntryKind::Request,
                                                  .Url = "https://example.com/api",
                                                  .Start = 10,
                                                  .Method = "GET",
                                                  .Status = 200};
    extension->Answer("CMD_NETWORK_LIST", ScriptedExtension::Reply::Result([summary](const std::string& id) {
                          return Protocol::NetworkListResult{
                              .RequestId = id, .Recording = true, .Requests = {summary}, .Dropped = 0};
                      }));
    // The answer holds the reply's fields without its request id, which serves just to match reply
    // and call.
    EXPECT_EQ(
        Call("page_list_network_requests", On(R"(,"after":"abcdefgh.6","urlContains":"/api")")).Text(0),
        R"({"recording":true,"requests":[{"requestRef":"abcdefgh.7","kind":"request","url":"https://example.com/api","start":10,"method":"GET","status":200}],"dropped":0})");
    const auto list = Received<Protocol::CmdNetworkList>();
    // Here too a missing limit is sent as 100.
    EXPECT_EQ(list.Limit, 100);
    EXPECT_EQ(list.After, "abcdefgh.6");
    EXPECT_EQ(list.UrlContains, "/api");

    // The reply sets no response headers and no body, and gives a reason for the missing body
    // instead.
    extension->Answer("CMD_NETWORK_GET", ScriptedExtension::Reply::Result([summary](const std::string& id) {
                          return Protocol::NetworkRequestResult{.RequestId = id,
                                                                .Request = summary,
                                                                .RequestHeaders = {{"Cookie", "[redacted]"}},
                                                                .HasPostData = false,
                                                                .BodyUnavailable = Protocol::BodyUnavailable::Evicted};
                      }));
    // The empty response headers still appear as [], while optional fields that were not set are
    // left out. The redacted cookie value is passed on as the browser sent it.
    EXPECT_EQ(
        Call("page_get_network_request", On(R"(,"requestRef":"abcdefgh.7","body":true)")).Text(0),
        R"({"request":{"requestRef":"abcdefgh.7","kind":"request","url":"https://example.com/api","start":10,"method":"GET","status":200},"requestHeaders":[{"name":"Cookie","value":"[redacted]"}],"responseHeaders":[],"hasPostData":false,"bodyUnavailable":"evicted"})");
    const auto get = Received<Protocol::CmdNetworkGet>();
    EXPECT_EQ(get.RequestRef, "abcdefgh.7");
    EXPECT_TRUE(get.Body);
}

TEST_F(DevToolsEndToEndTest, DownloadToolsKeepOwnershipAndPassTheReplyOn) {
    const Protocol::DownloadInfo report{.DownloadRef = "abcdefgh.1",
                                        .Url = "https://example.com/report.pdf",
                                        .SuggestedFilename = "report.pdf",
                                        .State = Protocol::DownloadState::Complete,
                                        .ReceivedBytes = 1024,
                                        .StartedAt = 100,
                                        .Path = "/home/user/Downloads/report.pdf",
                                        .TotalBytes = 1024};
    extension->Answer("CMD_DOWNLOADS", ScriptedExtension::Reply::Result([report](const std::string& id) {
                          return Protocol::DownloadsResult{
                              .RequestId = id, .WatchId = "watchaaa", .Downloads = {report}};
                      }));
    // The calls in this fixture act as alice, so a page claimed by bob is foreign to them.
    owners->Claim(std::string(Browser), std::string(PageA), Commands::AgentIdentity::Named("bob"));
    const auto refused = Call("page_list_downloads", On());
    // An ownership refusal is a tool result marked as an error, unlike the protocol error for bad
    // arguments, so the client can read the code and the suggested action.
    EXPECT_TRUE(refused.IsError());
    EXPECT_EQ(
        refused.Text(0),
        R"({"code":"PERMISSION_DENIED","message":"This page belongs to another agent; open your own with page_open.","recoverable":true,"suggestedAction":"page_open","actionDispatched":false})");
    // The reply was already scripted, so only the ownership check can have kept the command from
    // being sent.
    EXPECT_EQ(CommandsSeen(), 0u);

    // The second claim replaces bob's, and the same call now goes through.
    owners->Claim(std::string(Browser), std::string(PageA), Commands::AgentIdentity::Named("alice"));
    const auto listed = Call("page_list_downloads", On());
    EXPECT_FALSE(listed.IsError());
    EXPECT_EQ(
        listed.Text(0),
        R"({"watchId":"watchaaa","downloads":[{"downloadRef":"abcdefgh.1","url":"https://example.com/report.pdf","suggestedFilename":"report.pdf","state":"complete","receivedBytes":1024,"startedAt":100,"path":"/home/user/Downloads/report.pdf","totalBytes":1024}]})");
    // The result is not needed, but taking the command checks its type and page and clears the
    // queue for the Received further down.
    Received<Protocol::CmdDownloads>();

    extension->Answer("CMD_WAIT_DOWNLOAD", ScriptedExtension::Reply::Result([](const std::string& id) {
                          return Protocol::DownloadWaitResult{
                              .RequestId = id, .WatchId = "watchaaa", .Matched = false, .ElapsedMs = 0};
                      }));
    // 0 is within the range: sent unchanged.
    EXPECT_EQ(Call("page_wait_download", On(R"(,"timeoutMs":0,"after":"abcdefgh.1")")).Text(0),
              R"({"watchId":"watchaaa","matched":false,"elapsedMs":0})");
    // The timeout of 0 must arrive as 0 and not be replaced by the default of 10000.
    const auto wait = Received<Protocol::CmdWaitDownload>();
    EXPECT_EQ(wait.TimeoutMs, 0);
    EXPECT_EQ(wait.After, "abcdefgh.1");
    // downloadRef and after exclude each other, so with after given the other one stays unset.
    EXPECT_FALSE(wait.DownloadRef.has_value());
}

TEST_F(DevToolsEndToEndTest, EmulationIsScaledOnTheWayInAndBackInTheAnswer) {
    // The emulation waits in the page's turn unanswered, while page_get_overrides goes straight through.
    extension->Answer("CMD_EMULATE", ScriptedExtension::Reply::Silence());
    extension->Answer("CMD_OVERRIDES", ScriptedExtension::Reply::Result([](const std::string& id) {
                          return Protocol::OverridesResult{.RequestId = id};
                      }));
    // Call blocks until the browser replies, and the reply is held back here, so it needs a thread
    // of its own.
    auto emulating = std::async(std::launch::async, [this] {
        return Call("page_emulate",
                    On(R"(,"userAgent":"Agent/1","acceptLanguage":"vi-VN,vi","deviceScaleFactor":1.005,)"
                       R"("colorScheme":"dark","geolocation":{"latitude":90,"longitude":-180},"timezone":null)"));
    });
    // Waits for the command to arrive, which proves that the emulation is under way before the
    // next tool is called.
    const auto emulate = Received<Protocol::CmdEmulate>();
    // 1.005 is sent as 101 percent, 90 degrees as 90000000 and -180 as -180000000, so the wire
    // carries whole numbers. The null timezone stays unset, and so does the accuracy that was not
    // given.
    EXPECT_EQ(emulate.Emulation, (Protocol::Emulation{.UserAgent = "Agent/1",
                                                      .AcceptLanguage = "vi-VN,vi",
                                                      .DeviceScalePercent = 101,
                                                      .ColorScheme = Protocol::ColorScheme::Dark,
                                                      .Geolocation = Protocol::EmulatedGeolocation{
                                                          .LatitudeE6 = 90000000, .LongitudeE6 = -180000000}}));

    // If this tool waited for the page's turn as page_emulate does, the call would hang behind the
    // unanswered emulation.
    EXPECT_EQ(Call("page_get_overrides", On()).Text(0), R"({"emulation":{},"rules":[]})");
    Received<Protocol::CmdOverrides>();
    // A wait of zero seconds only asks for the state: timeout means the first call is still
    // waiting.
    EXPECT_EQ(emulating.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The reply has to carry the id of the waiting command. It repeats the received emulation, as
    // a browser that applied all of it would.
    Protocol::OverridesResult reply{.RequestId = emulate.RequestId, .Emulation = emulate.Emulation};
    // The command left the accuracy open, so the browser's side fills it in, and the answer shows
    // it.
    reply.Emulation.Geolocation->AccuracyMeters = 100;
    extension->Send(reply);
    // Waits for the thread and takes its result; without the reply above this would not return
    // normally.
    const auto answer = emulating.get();
    ASSERT_NE(answer.Result, nullptr) << answer.Body.ToJson();
    // The factor comes back as 1.01, from 101 percent, and not as the 1.005 that was asked for:
    // the answer tells what is in force. The coordinates return from 90000000 and -180000000 to
    // plain 90 and -180.
    EXPECT_EQ(
        answer.Text(0),
        R"({"emulation":{"userAgent":"Agent/1","acceptLanguage":"vi-VN,vi","deviceScaleFactor":1.01,"colorScheme":"dark","geolocation":{"latitude":90,"longitude":-180,"accuracy":100}},"rules":[]})");

    // No argument at all clears the emulation: an Emulation without members.
    extension->Answer("CMD_EMULATE", ScriptedExtension::Reply::Result([](const std::string& id) {
                          return Protocol::OverridesResult{.RequestId = id};
                      }));
    EXPECT_EQ(Call("page_emulate", On()).Text(0), R"({"emulation":{},"rules":[]})");
    // Nothing is filled in for missing arguments, so the command equals an Emulation with no
    // member set.
    EXPECT_EQ(Received<Protocol::CmdEmulate>().Emulation, Protocol::Emulation{});
}

TEST_F(DevToolsEndToEndTest, NetworkRulesAreSentInTheirWireFormAndAnsweredWithWhatIsInForce) {
    // The reply differs from the request on purpose: it has two rules where three are sent, and an
    // emulation the call never mentioned. The answer can match it only if it is built from the
    // reply.
    extension->Answer("CMD_NETWORK_RULES", ScriptedExtension::Reply::Result([](const std::string& id) {
                          return Protocol::OverridesResult{
                              .RequestId = id,
                              .Emulation = {.DeviceScalePercent = 250},
                              .Rules = {{.UrlPattern = "*.png", .Action = Protocol::RuleAction::Block, .Hits = 0},
                                        {.UrlPattern = "*/api/*",
                                         .Action = Protocol::RuleAction::Mock,
                                         .Hits = 1,
                                         .HeaderNames = std::vector<std::string>{"Content-Type"},
                                         .Status = 404,
                                         .BodyBytes = 2}},
                              .Conditions = Protocol::NetworkConditions{.LatencyMs = 300}};
                      }));
    // The three rules cover the three actions, and the nulls for headers and offline check that
    // null is read as left out.
    const auto answer = Call(
        "page_network_rules",
        On(R"(,"rules":[{"urlPattern":"*.png","action":"block","headers":null},)"
           R"({"urlPattern":"*/api/*","action":"mock","headers":[{"name":"Content-Type","value":"application/json"}],)"
           R"("status":404,"body":"{}"},{"urlPattern":"*","action":"headers","headers":[{"name":"X-Test","value":"1"}]}],)"
           R"("conditions":{"latencyMs":300,"offline":null})"));
    ASSERT_NE(answer.Result, nullptr) << answer.Body.ToJson();
    EXPECT_FALSE(answer.IsError());
    // 250 percent is shown as 2.5. For the mock rule the answer gives header names and the body's
    // size, not the header values or the body itself.
    EXPECT_EQ(
        answer.Text(0),
        R"({"emulation":{"deviceScaleFactor":2.5},"rules":[{"urlPattern":"*.png","action":"block","hits":0},{"urlPattern":"*/api/*","action":"mock","hits":1,"headerNames":["Content-Type"],"status":404,"bodyBytes":2}],"conditions":{"latencyMs":300}})");
    const auto rules = Received<Protocol::CmdNetworkRules>();
    // An assertion, because the lines below index into the list.
    ASSERT_EQ(rules.Rules.size(), 3u);
    // Comparing the whole rule also proves that the null headers became an unset field and not an
    // empty list.
    EXPECT_EQ(rules.Rules[0], (Protocol::NetworkRule{.UrlPattern = "*.png", .Action = Protocol::RuleAction::Block}));
    EXPECT_EQ(rules.Rules[1],
              (Protocol::NetworkRule{.UrlPattern = "*/api/*",
                                     .Action = Protocol::RuleAction::Mock,
                                     .Headers = std::vector<Protocol::RuleHeader>{{"Content-Type", "application/json"}},
                                     .Status = 404,
                                     .Body = "{}"}));
    EXPECT_EQ(rules.Rules[2].Headers, (std::vector<Protocol::RuleHeader>{{"X-Test", "1"}}));
    // Only the latency is set; the null offline does not turn into false.
    EXPECT_EQ(rules.Conditions, (Protocol::NetworkConditions{.LatencyMs = 300}));

    // rules [] without conditions asks for nothing in force.
    Call("page_network_rules", On(R"(,"rules":[])"));
    const auto cleared = Received<Protocol::CmdNetworkRules>();
    // The empty list is sent as such and is not treated as a missing argument, so the browser gets
    // the order to clear its rules.
    EXPECT_TRUE(cleared.Rules.empty());
    EXPECT_FALSE(cleared.Conditions.has_value());

    // The browser's own refusal comes back as the error result.
    extension->Answer("CMD_NETWORK_RULES", ScriptedExtension::Reply::Error(
                                               Protocol::TovraError{.Code = Protocol::ErrorCode::PermissionDenied,
                                                                    .Message = "Turn on the Script switch.",
                                                                    .Recoverable = false}));
    // A mock rule without status, headers or body passes the argument checks, so the refusal
    // really comes from the browser.
    const auto refused = Call("page_network_rules", On(R"(,"rules":[{"urlPattern":"*","action":"mock"}])"));
    EXPECT_TRUE(refused.IsError());
    // The error has no suggestedAction or actionDispatched, because the browser's reply did not
    // set them; the server adds nothing of its own.
    EXPECT_EQ(refused.Text(0),
              R"({"code":"PERMISSION_DENIED","message":"Turn on the Script switch.","recoverable":false})");
}

} // namespace
} // namespace Tovra::Bridge::Mcp
