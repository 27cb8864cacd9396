// The script and upload tools: the script answer's shape from a table, and the three tools end
// to end through a real daemon and a scripted browser, with real files in an upload folder.

#include "Mcp/TovraScriptUploadTools.hpp"

#include "support/TempFolder.hpp"
#include "support/ToolStepsTable.hpp"
#include "support/ToolWorld.hpp"
#include "support/UploadTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace Tovra::Bridge::Mcp {
namespace {

using Testing::ScriptedExtension;
using Testing::ToolWorld;

// Builds depth arrays one inside the other, so uploadNested(2) is "[[]]". The script value table
// uses it on both sides of the nesting limit, at 63 and at 64.
std::string uploadNested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The command the runner would send (the upload: as it stands before the folder is read, then the
// names to resolve), or "error: <text>".
std::string scriptUploadPrepared(std::string_view tool, const std::string& arguments) {
    // Only the upload tool has a step of its own, because its file names still have to be resolved
    // in a folder. The other two tools go through the shared table helper, which gives the same
    // kind of text.
    if (tool != TovraScriptUploadTools::UploadSteps().Name) {
        return Testing::Prepared<TovraScriptUploadTools>(tool, arguments);
    }
    const Testing::BoundArgs bound(TovraScriptUploadTools::Declarations(), tool, arguments);
    // A refusal comes back as the error side of the result instead of being thrown, so it can be
    // turned into the same "error: " text that the table expects for the other tools.
    const auto request = TovraScriptUploadTools::UploadStep(bound.Args());
    if (!request) {
        return "error: " + request.error().Message;
    }
    auto shown = Testing::ShownCommand(request->Command);
    // The names follow the command, each after one space and in the order given. A request with
    // files a and b ends in " a b", while one that gives urls has no names here and shows the
    // command alone.
    for (const auto& name : request->Files) {
        shown += " " + name;
    }
    return shown;
}

// The value is text that the page produced. It is placed in the answer as JSON when it reads under
// the rules and as a quoted string otherwise, so the answer itself stays valid JSON whatever the
// script returned.
TEST(TovraScriptUploadToolsTest, TheScriptValueIsJsonOnlyWhenItReadsUnderTheRules) {
    struct Case {
        // Empty when the script gave no value. The answer then has no value member at all, as the
        // row with the exception shows.
        std::optional<std::string> ValueJson;
        bool Truncated;
        std::optional<std::string> Exception;
        std::string Answer;
    };
    // The rows fix these rules: 1.10 keeps its last zero, since numbers are copied as written; a
    // repeated key turns the whole value into text, even when it sits in an inner object or both
    // values are equal; and 63 nested arrays are still JSON while 64 become a string. Inside the
    // answer's own object, 63 arrays make 64 levels.
    const Case cases[] = {
        {R"([1,"a",{"b":null}])", false, std::nullopt, R"({"value":[1,"a",{"b":null}],"truncated":false})"},
        {"1.10", false, std::nullopt, R"({"value":1.10,"truncated":false})"},
        {R"("text")", false, std::nullopt, R"({"value":"text","truncated":false})"},
        {R"({"a":1,"a":2})", false, std::nullopt, R"({"value":"{\"a\":1,\"a\":2}","truncated":false})"},
        {R"({"x":{"a":1,"a":1}})", false, std::nullopt, R"({"value":"{\"x\":{\"a\":1,\"a\":1}}","truncated":false})"},
        {"not json", false, std::nullopt, R"({"value":"not json","truncated":false})"},
        {uploadNested(63), false, std::nullopt, R"({"value":)" + uploadNested(63) + R"(,"truncated":false})"},
        {uploadNested(64), false, std::nullopt, R"({"value":")" + uploadNested(64) + R"(","truncated":false})"},
        // A cut value stays text even when what is left happens to be JSON.
        {"[1]", true, std::nullopt, R"({"value":"[1]","truncated":true})"},
        {std::nullopt, false, "Error: boom", R"({"truncated":false,"exception":"Error: boom"})"},
    };
    for (const auto& c : cases) {
        // The request id is needed to build a reply but must not show up in the answer; no
        // expected text in the table contains it.
        const Protocol::EvaluateResult reply{.RequestId = "req_aaaaaaaaaaaaaaaa",
                                             .Truncated = c.Truncated,
                                             .ValueJson = c.ValueJson,
                                             .Exception = c.Exception};
        // The value is printed on failure to tell the rows apart, with "-" standing for the row
        // that has none.
        EXPECT_EQ(TovraScriptUploadTools::EvaluateAnswer(reply), c.Answer) << c.ValueJson.value_or("-");
    }
}

// Each row fixes either the whole command or the whole refusal. Where a row breaks several rules
// at once, the expected text also fixes which check runs first, so reordering the checks in a tool
// changes results here.
TEST(TovraScriptUploadToolsTest, ArgumentsBecomeTheExactCommandOrTheExactRefusal) {
    using Testing::OnPage;
    using Testing::PageCommandJson;
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Expected;
    };
    // Starts with a comma because OnPage adds it behind the browser and page ids. Rows that need a
    // bad snapshotId or ref spell these members out instead.
    const std::string target = R"(,"snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A1")";
    // Names urls[1], so it fits only rows whose first URL passes and whose second one fails. An
    // item with no url member gets the same text as one with a wrong scheme.
    const std::string urlError =
        "error: urls[1] must be an absolute http(s) URL with a host, without user info, spaces, control characters or "
        "backslashes.";
    // Some rows are about order. With args ["A1",null] and no snapshotId, the item type is named
    // before the missing snapshotId. With snapshotId "s" and a bad urls[0], the URL is named
    // first; with the same snapshotId and an empty urls list, the snapshotId is named first,
    // because the list's count is checked last. Defaults show too: a wait without timeoutMs is
    // sent with 10000, and 20001 is over the limit of 20000.
    const Case cases[] = {
        // page_evaluate_script: an empty args list is no list and needs no snapshotId.
        {"page_evaluate_script", R"({"browserId":"x","pageId":"page_aaaaaaaaaaaaaaaa","function":"f","args":["A1"]})",
         "error: browserId must be a browserId returned by browser_list"},
        {"page_evaluate_script", OnPage(R"(,"function":"() => 1","args":[])"),
         PageCommandJson("CMD_EVALUATE", R"(,"function":"() => 1")")},
        {"page_evaluate_script", OnPage(R"(,"function":"() => 1","args":null,"snapshotId":"snap_aaaaaaaaaaaaaaaa")"),
         PageCommandJson("CMD_EVALUATE", R"(,"function":"() => 1","snapshotId":"snap_aaaaaaaaaaaaaaaa")")},
        {"page_evaluate_script",
         OnPage(R"(,"function":"(el) => el.id","snapshotId":"snap_aaaaaaaaaaaaaaaa","args":["A1","A2"])"),
         PageCommandJson("CMD_EVALUATE",
                         R"(,"function":"(el) => el.id","snapshotId":"snap_aaaaaaaaaaaaaaaa","args":["A1","A2"])")},
        {"page_evaluate_script", OnPage(R"(,"function":"f","args":["A1"])"),
         "error: args requires the snapshotId they come from"},
        {"page_evaluate_script", OnPage(R"(,"function":"f","args":["A1",null])"),
         R"(error: argument 'args' items must be of type "string")"},
        {"page_evaluate_script", OnPage(R"(,"function":"f","args":["A1",null],"snapshotId":"snap_aaaaaaaaaaaaaaaa")"),
         R"(error: argument 'args' items must be of type "string")"},
        {"page_evaluate_script", OnPage(R"(,"function":" ")"),
         R"(error: function does not match ^[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]*)"
         R"([^\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff][\s\S]*\z)"},
        {"page_evaluate_script", OnPage(R"(,"function":"f","snapshotId":"s","args":["A1"])"),
         R"(error: snapshotId does not match ^snap_[a-z2-7]{16}\z)"},
        // page_wait_for_condition
        {"page_wait_for_condition", OnPage(R"(,"function":"() => true")"),
         PageCommandJson("CMD_WAIT_CONDITION", R"(,"function":"() => true","timeoutMs":10000)")},
        {"page_wait_for_condition", OnPage(R"(,"function":"() => true","timeoutMs":20001)"),
         "error: timeoutMs above 20000"},
        {"page_wait_for_condition", R"({"browserId":"x","pageId":"page_aaaaaaaaaaaaaaaa","function":"f"})",
         "error: browserId must be a browserId returned by browser_list"},
        // page_upload_file: the browserId, then one of files or urls, then the urls or the record's other fields, then the names.
        {"page_upload_file", R"({"browserId":"x","pageId":"page_aaaaaaaaaaaaaaaa","snapshotId":"s","ref":"r"})",
         "error: browserId must be a browserId returned by browser_list"},
        {"page_upload_file", OnPage(target + R"(,"files":["a"],"urls":[])"),
         "error: Give exactly one of files or urls."},
        {"page_upload_file", OnPage(target + R"(,"files":null)"), "error: Give exactly one of files or urls."},
        // A null files is left out: this call gives urls, and its record is checked before their count.
        {"page_upload_file", OnPage(R"(,"snapshotId":"s","ref":"A1","files":null,"urls":[])"),
         R"(error: snapshotId does not match ^snap_[a-z2-7]{16}\z)"},
        {"page_upload_file", OnPage(target + R"(,"urls":[{"url":"HTTPS://a.example/f.pdf"}])"),
         PageCommandJson(
             "CMD_UPLOAD",
             R"(,"snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A1","urls":[{"url":"HTTPS://a.example/f.pdf"}])")},
        {"page_upload_file", OnPage(target + R"(,"urls":[{"url":"https://a.example/"},{"url":"ftp://a.example/"}])"),
         urlError},
        {"page_upload_file", OnPage(target + R"(,"urls":[{"url":"https://a.example/"},{"name":"x"}])"), urlError},
        {"page_upload_file", OnPage(R"(,"snapshotId":"s","ref":"A1","urls":[{"url":"ftp://a.example/"},{"name":"x"}])"),
         "error: urls[0] must be an absolute http(s) URL with a host, without user info, spaces, control characters "
         "or backslashes."},
        {"page_upload_file", OnPage(target + R"(,"urls":[{"url":"https://a.example/","name":"a/b"}])"),
         R"(error: name does not match ^[^/\\\u0000-\u001f\u007f]+\z)"},
        {"page_upload_file", OnPage(target + R"(,"urls":[])"), "error: urls has fewer than 1 items"},
        {"page_upload_file", OnPage(target + R"(,"files":[])"), "error: give 1 to 10 files"},
        {"page_upload_file", OnPage(target + R"(,"files":["a","../a"])"),
         "error: files[1] has a '..' or blank segment"},
        {"page_upload_file", OnPage(target + R"(,"files":["a",null])"),
         R"(error: argument 'files' items must be of type "string")"},
        // The names go to the folder as given; the command has no files until they are resolved there.
        {"page_upload_file", OnPage(target + R"(,"files":["/home/me/up/sub/b.txt","a.txt"])"),
         PageCommandJson("CMD_UPLOAD", R"(,"snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A1")") +
             " /home/me/up/sub/b.txt a.txt"},
        {"page_upload_file", OnPage(target + R"(,"files":["a","b","c","d","e","f","g","h","i","j","k"])"),
         "error: give 1 to 10 files"},
        // A bad ref is named before anything about the files.
        {"page_upload_file", OnPage(R"(,"snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"B1","files":["../a"])"),
         R"(error: ref does not match ^A[1-9][0-9]{0,5}\z)"},
    };
    for (const auto& c : cases) {
        // Tool and arguments are both printed, since many rows share a tool and several share an
        // expected text.
        EXPECT_EQ(scriptUploadPrepared(c.Tool, c.Arguments), c.Expected) << c.Tool << " " << c.Arguments;
    }
}

// Covers the other half of each tool without a daemon: which turn it takes on the page, and how
// the browser's reply is turned into the answer.
TEST(TovraScriptUploadToolsTest, AllThreeWaitForThePagesTurnAndAnswerTheReply) {
    const auto& evaluate = Testing::StepsOf<TovraScriptUploadTools>("page_evaluate_script");
    const auto& wait = Testing::StepsOf<TovraScriptUploadTools>("page_wait_for_condition");
    // The upload steps come from their own accessor and not from the table lookup by name that the
    // other two use.
    const auto& upload = TovraScriptUploadTools::UploadSteps();
    // Queued means that a call waits until earlier queued work on the same page is done. A script,
    // a condition or an upload must not run in the middle of another command.
    for (const auto* tool : {&evaluate, &wait, &upload}) {
        EXPECT_EQ(tool->Turn, TovraTools::PageTurn::Queued) << tool->Name;
    }
    EXPECT_EQ(Testing::Answered(evaluate, Protocol::EvaluateResult{.RequestId = "req_bbbbbbbbbbbbbbbb",
                                                                   .Truncated = false,
                                                                   .ValueJson = R"({"n":1.10})"}),
              R"({"value":{"n":1.10},"truncated":false})");
    // A reply of the wrong type is a programming error and not something to report to the caller,
    // so it throws instead of becoming an error result.
    EXPECT_THROW(Testing::Answered(evaluate, Protocol::ActionResult{.RequestId = "req_bbbbbbbbbbbbbbbb"}),
                 std::logic_error);
    EXPECT_EQ(Testing::Answered(wait, Protocol::ConditionResult{.RequestId = "req_bbbbbbbbbbbbbbbb",
                                                                .Matched = true,
                                                                .ElapsedMs = 250,
                                                                .Url = "https://example.com/"}),
              R"({"matched":true,"elapsedMs":250,"url":"https://example.com/"})");
    // Both members are written even at their defaults, false and an empty list, so a client can
    // read them without checking that they exist. The absent page id is left out.
    EXPECT_EQ(Testing::Answered(upload, Protocol::ActionResult{.RequestId = "req_bbbbbbbbbbbbbbbb"}),
              R"({"pageChanged":false,"newPageIds":[]})");
    // All three are given together, since a failed command must come out as an error result in the
    // same way for each.
    Testing::ExpectErrorsBecomeErrorResults({evaluate, wait, upload});
}

TEST(TovraScriptUploadToolsTest, UploadUrlsMustBeAbsoluteHttpWithAHostAndNoUserInfo) {
    const std::pair<std::string, bool> cases[] = {
        {"https://example.com/a.pdf", true},
        {"HTTP://EXAMPLE.COM/a", true},
        {"http://[::1]:8080/x", true},
        {"https://b\xC3\xBC"
         "cher.example/x",
         true},
        {"https://user@example.com/a", false},
        {"https://@example.com/a", false},
        {"https://example.com/a b", false},
        {"https://example.com/a\\b", false},
        {"https://example.com/\x7F", false},
        {"ftp://example.com/a", false},
        {"https:///path", false},
        {"https:example.com", false},
        {"/relative", false},
        {"https://example.com/" + std::string(2048 - 20, 'a'), true},
        {"https://example.com/" + std::string(2049 - 20, 'a'), false},
    };
    for (const auto& [url, passes] : cases) {
        EXPECT_EQ(TovraScriptUploadTools::IsUploadUrl(url), passes) << url;
    }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own daemon,
// scripted browser and empty folder, and with no upload folder set.
class TovraScriptUploadToolsEndToEndTest : public ::testing::Test {
protected:
    // Commands listed here are answered with a plain action result, so the upload tests script no
    // reply. Other commands need an Answer of their own before a tool may send them.
    ToolWorld world{{"CMD_UPLOAD"}};
    // Creating the folder does not make it the upload folder. The daemon learns of it only through
    // SetUploadFolder, which lets a test first check what happens without one.
    Testing::TempFolder uploads;

    // Always writes a comma after the ids, so the added members must not be empty.
    static std::string Args(const std::string& more) { return "{" + ToolWorld::Ids() + "," + more + "}"; }
    static std::string UploadArgs(const std::string& more) {
        return Args(R"("snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A1",)" + more);
    }

    // Must return void, because ASSERT_TRUE leaves the function with a bare return. Call it after
    // the refusal for a missing folder has been checked.
    void SetUploadFolder() {
        // Goes straight to the daemon's upload service and runs the asynchronous call to its end,
        // so the folder is in force before the next tool call.
        const auto set =
            Testing::RunToEnd(world.Daemon().Server().Services().Uploads->SetAsync(uploads.Path().string()));
        ASSERT_TRUE(set.AsOk()) << uploads.Path();
    }
};

TEST_F(TovraScriptUploadToolsEndToEndTest, ScriptsAreSentInThePagesTurnAndAnswered) {
    // The reply is built when the command arrives, because it has to carry that command's own
    // request id to be matched with the waiting call.
    world.Extension().Answer("CMD_EVALUATE", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::EvaluateResult{
                                     .RequestId = id, .Truncated = false, .ValueJson = R"({"n":1.10})"};
                             }));
    world.Extension().Answer("CMD_WAIT_CONDITION", ScriptedExtension::Reply::Result([](const std::string& id) {
                                 return Protocol::ConditionResult{
                                     .RequestId = id, .Matched = true, .ElapsedMs = 250, .Url = "https://example.com/"};
                             }));
    // An empty args list is no list, and needs no snapshotId.
    const auto evaluated = world.Call("page_evaluate_script", Args(R"("function":"() => 1","args":[])"));
    // A refused call has an Error and no Result, so this must hold before the text block is read.
    ASSERT_NE(evaluated.Result, nullptr) << evaluated.Body.ToJson();
    EXPECT_EQ(evaluated.Text(0), R"({"value":{"n":1.10},"truncated":false})");
    // Commands are read in the order the browser received them. Each call is followed by one read,
    // otherwise the next check would see an older command.
    EXPECT_EQ(world.NextCommand(), R"(CMD_EVALUATE {"pageId":"page_aaaaaaaaaaaaaaaa","function":"() => 1"})");

    const auto withArgs =
        world.Call("page_evaluate_script",
                   Args(R"("function":"(el) => el.id","snapshotId":"snap_aaaaaaaaaaaaaaaa","args":["A1","A2"])"));
    EXPECT_FALSE(withArgs.IsError()) << withArgs.Body.ToJson();
    // The element refs are sent as they were given, together with the snapshot they belong to, and
    // in the same order.
    EXPECT_EQ(
        world.NextCommand(),
        R"(CMD_EVALUATE {"pageId":"page_aaaaaaaaaaaaaaaa","function":"(el) => el.id","snapshotId":"snap_aaaaaaaaaaaaaaaa","args":["A1","A2"]})");

    const auto waited = world.Call("page_wait_for_condition", Args(R"("function":"() => true")"));
    ASSERT_NE(waited.Result, nullptr) << waited.Body.ToJson();
    EXPECT_EQ(waited.Text(0), R"({"matched":true,"elapsedMs":250,"url":"https://example.com/"})");
    EXPECT_EQ(world.NextCommand(),
              R"(CMD_WAIT_CONDITION {"pageId":"page_aaaaaaaaaaaaaaaa","function":"() => true","timeoutMs":10000})");
}

TEST_F(TovraScriptUploadToolsEndToEndTest, ArgumentErrorsComeInTheirOrderAndSendNothing) {
    // The tools' own refusals in full are rows of ArgumentsBecomeTheExactCommandOrTheExactRefusal;
    // here one of each tool through /mcp, the browserId first, and the filter's.
    const std::pair<std::string, std::string> cases[] = {
        {"page_evaluate_script", Args(R"("function":"f","args":["A1"])")},
        {"page_wait_for_condition", Args(R"("function":"f","timeoutMs":20001)")},
        {"page_upload_file", UploadArgs(R"("files":["a"],"urls":[])")},
        {"page_upload_file", UploadArgs(R"("urls":[{"url":"https://a.example/"},null])")},
        {"page_upload_file", R"({"browserId":"x","pageId":"page_aaaaaaaaaaaaaaaa","snapshotId":"s","ref":"r"})"},
    };
    // Matched with the cases by index, so a row added to one array needs its partner at the same
    // position in the other.
    const std::string expected[] = {
        "args requires the snapshotId they come from",
        "timeoutMs above 20000",
        "Give exactly one of files or urls.",
        R"(argument 'urls' items must be of type "object")",
        "browserId must be a browserId returned by browser_list",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto answer = world.Call(cases[i].first, cases[i].second);
        ASSERT_NE(answer.Error, nullptr) << cases[i].second << " " << answer.Body.ToJson();
        // The JSON-RPC code for invalid parameters. Argument mistakes are protocol errors, unlike
        // a failed command, which comes back as a result marked as an error.
        EXPECT_EQ(answer.ErrorCode(), "-32602");
        EXPECT_EQ(answer.ErrorMessage(), expected[i]) << cases[i].second;
    }
    // Nothing reached the browser: the first command it sees is the next valid one.
    ASSERT_FALSE(world.Call("page_upload_file", UploadArgs(R"("urls":[{"url":"HTTPS://a.example/f.pdf"}])")).IsError());
    // The scheme stays in capitals: the check ignores case, but the URL is passed on exactly as
    // written.
    EXPECT_EQ(
        world.NextCommand(),
        R"(CMD_UPLOAD {"pageId":"page_aaaaaaaaaaaaaaaa","snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A1","urls":[{"url":"HTTPS://a.example/f.pdf"}]})");
}

// The steps build on each other: first no folder, then a folder with two files, then a missing
// name, an unknown page, and last a call that succeeds. No command is read until the end, so a
// command sent by one of the refusals would be found there.
TEST_F(TovraScriptUploadToolsEndToEndTest, FilesComeOnlyFromTheUploadFolderAsTheirFinalPaths) {
    // Runs before SetUploadFolder. The arguments are valid, so this is a result with an error code
    // and a hint for the user, not a protocol error.
    const auto noFolder = world.Call("page_upload_file", UploadArgs(R"("files":["a.txt"])"));
    ASSERT_NE(noFolder.Result, nullptr) << noFolder.Body.ToJson();
    EXPECT_TRUE(noFolder.IsError());
    EXPECT_EQ(
        noFolder.Text(0),
        R"({"code":"PERMISSION_REQUIRED","message":"No upload folder is set. Ask the user to run `tovra-browser upload-dir set <folder>`.","recoverable":true,"suggestedAction":"ask_user_to_set_upload_dir","actionDispatched":false})");

    std::filesystem::create_directory(uploads.Path() / "sub");
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before any tool looks for it.
    std::ofstream(uploads.Path() / "a.txt") << "a";
    std::ofstream(uploads.Path() / "sub" / "b.txt") << "b";
    SetUploadFolder();
    // Resolves symbolic links in the temporary path. The tool sends final paths, so comparing with
    // the unresolved path would fail where the temporary folder is reached through a link.
    const auto root = std::filesystem::canonical(uploads.Path()).string();

    const auto missing = world.Call("page_upload_file", UploadArgs(R"("files":["a.txt","nope.txt"])"));
    ASSERT_NE(missing.Error, nullptr) << missing.Body.ToJson();
    // Searching backwards from position 0 finds only a match at the very start. The first file
    // exists, so the index must be 1; the rest of the message is left open.
    EXPECT_EQ(missing.ErrorMessage().rfind("files[1] ", 0), 0u) << missing.ErrorMessage();

    // An unknown page is the gate's refusal, before the folder is looked at.
    const auto unknownPage = world.Call(
        "page_upload_file",
        "{" +
            std::string(
                R"("browserId":"chrome-abcdefgh","pageId":"page_zzzzzzzzzzzzzzzz","snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A1","files":["a.txt"]})"));
    EXPECT_TRUE(unknownPage.IsError());
    EXPECT_NE(unknownPage.Text(0).find(R"("code":"PAGE_NOT_FOUND")"), std::string::npos) << unknownPage.Text(0);

    // Mixes an absolute name inside the folder with a relative one. Both become absolute paths
    // under the root, in the order given.
    const auto sent = world.Call("page_upload_file", UploadArgs(R"("files":[")" + root + R"(/sub/b.txt","a.txt"])"));
    ASSERT_NE(sent.Result, nullptr) << sent.Body.ToJson();
    EXPECT_EQ(sent.Text(0), R"({"pageChanged":false,"newPageIds":[]})");
    EXPECT_EQ(
        world.NextCommand(),
        R"(CMD_UPLOAD {"pageId":"page_aaaaaaaaaaaaaaaa","snapshotId":"snap_aaaaaaaaaaaaaaaa","ref":"A1","files":[")" +
            root + R"(/sub/b.txt",")" + root + R"(/a.txt"]})");
}

} // namespace
} // namespace Tovra::Bridge::Mcp
