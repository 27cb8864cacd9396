// The console and network tools' steps without a daemon: from the arguments to the exact command
// record or the exact invalid-parameters text, and from the browser's reply to the exact answer.

#include "Mcp/TovraDevTools.hpp"

#include "Mcp/ToolRunner.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "support/ToolStepsTable.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::Mcp {
namespace {

// The command the runner would send for `arguments` as its wire JSON, else "error: <text>".
std::string prepared(std::string_view tool, const std::string& arguments) {
    const Testing::BoundArgs bound(TovraDevTools::Declarations(), tool, arguments);
    // Prepare returns a refusal as a value instead of throwing it, and it sends nothing. Both ends
    // thus become one string, and a table row can name either a command or an error.
    const auto command = ToolRunner::Prepare(Testing::StepsOf<TovraDevTools>(tool), bound.Args());
    if (!command) {
        return "error: " + command.error().Message;
    }
    return Protocol::ProtocolJson::Serialize(*command);
}

TEST(TovraDevToolsTest, EveryToolHasItsStepsAndGoesStraightToTheBrowser) {
    const auto& declarations = TovraDevTools::Declarations();
    const auto& tools = TovraDevTools::Steps();
    // Must stop the test on a mismatch, because the loop indexes both lists with the same i. The
    // names are compared by position, so the steps have to stay in the order of the declarations.
    ASSERT_EQ(tools.size(), declarations.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(tools[i].Name, declarations[i].Name);
        // Holds for page_network_record as well, although that tool switches recording on and off.
        // The emulation tools that change a page are queued instead.
        EXPECT_EQ(tools[i].Turn, TovraTools::PageTurn::Direct) << tools[i].Name;
    }
}

// Null and left out prepare the same command: levels as null writes no levels member, and limit
// takes its default of 100. Given levels are passed on as sent, with their order and the repeated
// "error" kept. A level must match in exact case, so "Error" is refused with the same text as the
// unknown "fatal", and so is a null item.
TEST(TovraDevToolsTest, ArgumentsBecomeTheExactCommandOrTheExactRefusal) {
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Expected;
    };
    // The wire JSON of a command to the page: its ids, `members`, then its type.
    const auto command = [](std::string_view type, const std::string& members) {
        // The comparison is on text, so the order of the members counts. `members` must begin with
        // its own comma: a type of CMD_CONSOLE with ,"limit":100 gives requestId, pageId, limit
        // and then type. The request id is the fixed one that prepared commands carry in these
        // tests.
        return R"({"requestId":"req_aaaaaaaaaaaaaaaa","pageId":"page_aaaaaaaaaaaaaaaa")" + members + R"(,"type":")" +
               std::string(type) + R"("})";
    };
    // limit runs from 1 to 500, and 501 is the first value refused. recordingId belongs to on:
    // false alone: it is required there and refused with on: true. A null recordingId counts as
    // left out, so it is accepted with on: true and refused with on: false. For
    // page_get_network_request, body is written even when it was not sent, as false. The ids
    // abcdefgh.6 and abcdefgh.7 show the form asked of after: eight characters from a-z and 2-7, a
    // dot, then one to nine digits.
    const Case cases[] = {
        // The browserId's form comes before every check of the tool.
        {"page_get_console_messages", R"({"browserId":"chrome","pageId":"page_aaaaaaaaaaaaaaaa","levels":[]})",
         "error: browserId must be a browserId returned by browser_list"},
        {"page_network_record", R"({"browserId":"","pageId":"page_aaaaaaaaaaaaaaaa","on":true})",
         "error: browserId must be a browserId returned by browser_list"},
        {"page_get_console_messages", Testing::OnPage(), command("CMD_CONSOLE", R"(,"limit":100)")},
        {"page_get_console_messages", Testing::OnPage(R"(,"levels":null)"), command("CMD_CONSOLE", R"(,"limit":100)")},
        {"page_get_console_messages", Testing::OnPage(R"(,"limit":500,"levels":["error","log","error"])"),
         command("CMD_CONSOLE", R"(,"limit":500,"levels":["error","log","error"])")},
        {"page_get_console_messages", Testing::OnPage(R"(,"levels":[])"), "error: levels must name at least one level; omit it for all"},
        {"page_get_console_messages", Testing::OnPage(R"(,"levels":["error","fatal"])"), "error: levels is not one of the allowed values"},
        {"page_get_console_messages", Testing::OnPage(R"(,"levels":["Error"])"), "error: levels is not one of the allowed values"},
        {"page_get_console_messages", Testing::OnPage(R"(,"levels":["error",null])"), "error: levels is not one of the allowed values"},
        // The tool's own checks come before the record's rules.
        {"page_get_console_messages", Testing::OnPage(R"(,"limit":501,"levels":[])"),
         "error: levels must name at least one level; omit it for all"},
        {"page_get_console_messages", Testing::OnPage(R"(,"limit":501)"), "error: limit above 500"},
        {"page_get_console_messages", Testing::OnPage(R"(,"limit":0)"), "error: limit below 1"},
        {"page_network_record", Testing::OnPage(R"(,"on":true)"), command("CMD_NETWORK_RECORD", R"(,"on":true)")},
        {"page_network_record", Testing::OnPage(R"(,"on":true,"recordingId":null)"),
         command("CMD_NETWORK_RECORD", R"(,"on":true)")},
        {"page_network_record", Testing::OnPage(R"(,"on":false,"recordingId":"abcdefgh")"),
         command("CMD_NETWORK_RECORD", R"(,"on":false,"recordingId":"abcdefgh")")},
        {"page_network_record", Testing::OnPage(R"(,"on":true,"recordingId":"abcdefgh")"), "error: recordingId is only for on: false"},
        {"page_network_record", Testing::OnPage(R"(,"on":true,"recordingId":"")"), "error: recordingId is only for on: false"},
        {"page_network_record", Testing::OnPage(R"(,"on":false)"), "error: on: false needs the recordingId to stop"},
        {"page_network_record", Testing::OnPage(R"(,"on":false,"recordingId":null)"), "error: on: false needs the recordingId to stop"},
        // An empty recordingId passes the tool's own rule; the record check judges its form.
        {"page_network_record", Testing::OnPage(R"(,"on":false,"recordingId":"")"),
         R"(error: recordingId does not match ^[a-z2-7]{8}\z)"},
        {"page_list_network_requests", Testing::OnPage(), command("CMD_NETWORK_LIST", R"(,"limit":100)")},
        {"page_list_network_requests", Testing::OnPage(R"(,"limit":1,"after":"abcdefgh.6","urlContains":"/api")"),
         command("CMD_NETWORK_LIST", R"(,"limit":1,"after":"abcdefgh.6","urlContains":"/api")")},
        {"page_list_network_requests", Testing::OnPage(R"(,"limit":0)"), "error: limit below 1"},
        {"page_list_network_requests", Testing::OnPage(R"(,"after":"x")"), R"(error: after does not match ^[a-z2-7]{8}\.[0-9]{1,9}\z)"},
        {"page_get_network_request", Testing::OnPage(R"(,"requestRef":"abcdefgh.7")"),
         command("CMD_NETWORK_GET", R"(,"requestRef":"abcdefgh.7","body":false)")},
        {"page_get_network_request", Testing::OnPage(R"(,"requestRef":"abcdefgh.7","body":true)"),
         command("CMD_NETWORK_GET", R"(,"requestRef":"abcdefgh.7","body":true)")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prepared(c.Tool, c.Arguments), c.Expected) << c.Tool << " " << c.Arguments;
    }
}

TEST(TovraDevToolsTest, RepliesArePassedOnAndErrorsBecomeErrorResults) {
    // Used in both the list reply and the single-request reply, so the same entry must read the
    // same in both answers. Designated initializers have to follow the order in which the record
    // declares its members, so reordering those means reordering these.
    const Protocol::NetworkRequestSummary summary{.RequestRef = "abcdefgh.7",
                                                  .Kind = Protocol::NetworkEntryKind::Request,
                                                  .Url = "https://example.com/api",
                                                  .Start = 10,
                                                  .Method = "GET",
                                                  .Status = 200};
    // Reply is the general message type, which lets rows with different reply records share one
    // table.
    struct Case {
        std::string Tool;
        Protocol::IMessage Reply;
        std::string Expected;
    };
    const Case cases[] = {
        {"page_get_console_messages",
         Protocol::ConsoleResult{.RequestId = "req_bbbbbbbbbbbbbbbb",
                                 .Messages = {{.Level = Protocol::ConsoleLevel::Error,
                                               .Source = Protocol::ConsoleSource::Exception,
                                               .Text = "Lỗi: x is not defined",
                                               .Time = 1700000000000,
                                               .Line = 3}},
                                 .Dropped = 2},
         R"({"messages":[{"level":"error","source":"exception","text":"Lỗi: x is not defined","time":1700000000000,"line":3}],"dropped":2})"},
        {"page_network_record",
         Protocol::NetworkRecordResult{
             .RequestId = "req_bbbbbbbbbbbbbbbb", .Recording = true, .RecordingId = "abcdefgh", .Since = 5},
         R"({"recording":true,"recordingId":"abcdefgh","since":5})"},
        {"page_network_record", Protocol::NetworkRecordResult{.RequestId = "req_bbbbbbbbbbbbbbbb", .Recording = false},
         R"({"recording":false})"},
        {"page_list_network_requests",
         Protocol::NetworkListResult{
             .RequestId = "req_bbbbbbbbbbbbbbbb", .Recording = true, .Requests = {summary}, .Dropped = 0},
         R"({"recording":true,"requests":[{"requestRef":"abcdefgh.7","kind":"request","url":"https://example.com/api","start":10,"method":"GET","status":200}],"dropped":0})"},
        {"page_get_network_request",
         Protocol::NetworkRequestResult{.RequestId = "req_bbbbbbbbbbbbbbbb",
                                        .Request = summary,
                                        .RequestHeaders = {{"Cookie", "[redacted]"}},
                                        .HasPostData = false,
                                        .BodyUnavailable = Protocol::BodyUnavailable::Evicted},
         R"({"request":{"requestRef":"abcdefgh.7","kind":"request","url":"https://example.com/api","start":10,"method":"GET","status":200},"requestHeaders":[{"name":"Cookie","value":"[redacted]"}],"responseHeaders":[],"hasPostData":false,"bodyUnavailable":"evicted"})"},
    };
    for (const auto& c : cases) {
        // Wraps the reply in the outcome of a finished command, which is where a real call would
        // be once the browser has answered.
        const auto result = ToolRunner::Answer(Testing::StepsOf<TovraDevTools>(c.Tool), Commands::CommandOutcome::FromResult(c.Reply));
        EXPECT_FALSE(result.IsError) << c.Tool;
        // The next line reads the first item, so an empty answer has to end the test here.
        ASSERT_EQ(result.Content.size(), 1u) << c.Tool;
        EXPECT_EQ(result.Content[0].Text, c.Expected) << c.Tool;
    }

    // One failed outcome is put through the steps of every tool, since a failure must look the
    // same whichever tool met it. The expected text is computed with McpJson::Write, so this test
    // holds the passing-on of the error record and not the record's own format.
    const auto failed = Commands::CommandOutcome::Failed(Protocol::ErrorCode::StaleReference, "gone", "list again");
    for (const auto& tool : TovraDevTools::Steps()) {
        const auto result = ToolRunner::Answer(tool, failed);
        EXPECT_TRUE(result.IsError) << tool.Name;
        ASSERT_EQ(result.Content.size(), 1u) << tool.Name;
        EXPECT_EQ(result.Content[0].Text, McpJson::Write(*failed.Error)) << tool.Name;
    }
    // An outcome made with neither a reply nor an error gives nothing to answer with. That is a
    // fault in the program, so it throws instead of becoming an error result.
    EXPECT_THROW(ToolRunner::Answer(Testing::StepsOf<TovraDevTools>("page_network_record"), Commands::CommandOutcome{}), std::logic_error);
}

} // namespace
} // namespace Tovra::Bridge::Mcp
