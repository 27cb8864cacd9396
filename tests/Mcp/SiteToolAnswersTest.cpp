// The answers built from what a page says about its own tools: its schemas and outputs are passed
// on as JSON only when they read as such within the depth limits.

#include "Mcp/SiteToolAnswers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace Tovra::Bridge::Mcp {
namespace {

using Protocol::SiteTool;
using Protocol::SiteToolResult;
using Protocol::SiteToolStatus;

// Gives `depth` opening brackets and then as many closing ones, so nested(2) is "[[]]", valid JSON
// exactly that many levels deep. nested(0) would be empty text, which is no JSON value.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SiteToolAnswersTest, ListWritesEachToolWithWhatItHas) {
    Protocol::SiteToolsResult reply{.RequestId = "req_aaaaaaaaaaaaaaaa"};
    // An unusable schema costs a tool only its inputSchema member; the tool stays listed. "array"
    // is valid JSON but no object, "broken" is cut short and "twice" repeats a key. "deepest" has
    // 1 + 60 = 61 levels and passes, "deep" has 62 and does not: the answer object, the tools
    // array and the tool object add three, and 61 + 3 = 64.
    reply.Tools = {
        SiteTool{.Name = "bare", .Description = ""},
        SiteTool{.Name = "full",
                 .Description = "Adds \xE2\x80\xA8 to the cart",
                 .InputSchemaJson = R"( {"type":"object","properties":{"n":{"type":"integer","minimum":1.50}}} )",
                 .ReadOnly = false,
                 .Consequential = true,
                 .UntrustedContent = true},
        SiteTool{.Name = "array", .Description = "d", .InputSchemaJson = "[1]", .ReadOnly = true},
        SiteTool{.Name = "broken", .Description = "d", .InputSchemaJson = "{\"type\":"},
        SiteTool{.Name = "twice", .Description = "d", .InputSchemaJson = R"({"a":1,"a":2})"},
        SiteTool{.Name = "deep", .Description = "d", .InputSchemaJson = "{\"a\":" + nested(61) + "}"},
        SiteTool{.Name = "deepest", .Description = "d", .InputSchemaJson = "{\"a\":" + nested(60) + "}"},
    };
    // Numbers keep their spelling, so 1.50 does not become 1.5. ReadOnly has three states: false
    // is written for "full", while the unset one of "bare" is left out.
    EXPECT_EQ(
        SiteToolAnswers::List(reply),
        R"({"tools":[{"name":"bare","description":""},)"
        R"({"name":"full","description":"Adds \u2028 to the cart","inputSchema":{"type":"object","properties":{"n":{"type":"integer","minimum":1.50}}},"readOnly":false,"consequential":true,"untrustedContent":true},)"
        R"({"name":"array","description":"d","readOnly":true},)"
        R"({"name":"broken","description":"d"},{"name":"twice","description":"d"},{"name":"deep","description":"d"},)"
        R"({"name":"deepest","description":"d","inputSchema":{"a":)" +
            nested(60) + "}}]}");
    reply.Tools.clear();
    reply.Truncated = true;
    EXPECT_EQ(SiteToolAnswers::List(reply), R"({"tools":[],"truncated":true})");
}

TEST(SiteToolAnswersTest, CallPassesOutputOnAsJsonOrAsItsText) {
    struct Case {
        SiteToolResult Reply;
        std::string Expected;
    };
    // Output that does not read as JSON goes out as a string of its raw text, where List drops a
    // bad schema. The answer object adds one level, so 63 levels make 64 and pass, while 64 would
    // make 65 and are quoted. A null output is still an output and is written.
    const Case cases[] = {
        {{.Status = SiteToolStatus::Completed}, R"({"status":"completed"})"},
        {{.Status = SiteToolStatus::Completed, .OutputJson = R"({"total": 1e3, "items":[]})"},
         R"({"status":"completed","output":{"total":1e3,"items":[]}})"},
        {{.Status = SiteToolStatus::Completed, .OutputJson = "\"done\""}, R"({"status":"completed","output":"done"})"},
        {{.Status = SiteToolStatus::Completed, .OutputJson = "null"}, R"({"status":"completed","output":null})"},
        {{.Status = SiteToolStatus::Completed, .OutputJson = "not json"},
         R"({"status":"completed","output":"not json"})"},
        {{.Status = SiteToolStatus::Completed, .OutputJson = nested(63)},
         R"({"status":"completed","output":)" + nested(63) + "}"},
        {{.Status = SiteToolStatus::Completed, .OutputJson = nested(64)},
         R"({"status":"completed","output":")" + nested(64) + "\"}"},
        {{.Status = SiteToolStatus::Completed, .OutputJson = R"({"a":1,"a":2})"},
         R"({"status":"completed","output":"{\"a\":1,\"a\":2}"})"},
        {{.Status = SiteToolStatus::Completed, .TooLarge = true}, R"({"status":"completed","tooLarge":true})"},
        {{.Status = SiteToolStatus::Error, .Message = "Out of stock"},
         R"({"status":"error","message":"Out of stock"})"},
        {{.Status = SiteToolStatus::Error, .OutputJson = "1", .Message = "m"},
         R"({"status":"error","output":1,"message":"m"})"},
        {{.Status = SiteToolStatus::Canceled}, R"({"status":"canceled"})"},
    };
    for (const auto& c : cases) {
        // OutputJson is optional, so a failing case without output is labelled "-".
        EXPECT_EQ(SiteToolAnswers::Call(c.Reply), c.Expected) << c.Reply.OutputJson.value_or("-");
    }
    // The cast builds a status by number; the call must throw for it rather than return an answer
    // with a made-up status.
    EXPECT_THROW(SiteToolAnswers::Call(SiteToolResult{.Status = static_cast<SiteToolStatus>(7)}), std::logic_error);
}

} // namespace
} // namespace Tovra::Bridge::Mcp
