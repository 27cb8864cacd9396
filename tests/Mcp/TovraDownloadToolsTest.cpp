// The download tools' steps without a daemon: from the arguments to the exact command record or
// the exact invalid-parameters text, and from the browser's reply to the exact answer.

#include "Mcp/TovraDownloadTools.hpp"

#include "support/ToolStepsTable.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::Mcp {
namespace {

using Testing::OnPage;
using Testing::PageCommandJson;

TEST(TovraDownloadToolsTest, BothToolsGoStraightToTheBrowser) {
    // TurnsOf joins each name with its turn, so this one comparison fixes the names, their order
    // and how each call is scheduled.
    EXPECT_EQ(Testing::TurnsOf<TovraDownloadTools>(),
              (std::vector<std::string>{"page_list_downloads direct", "page_wait_download direct"}));
}

TEST(TovraDownloadToolsTest, ArgumentsBecomeTheExactCommandOrTheExactRefusal) {
    struct Case {
        std::string Tool;
        std::string Arguments;
        std::string Expected;
    };
    // timeoutMs defaults to 10000 and takes 0 to 30000, with both ends accepted. downloadRef and
    // after exclude each other, but a null counts as left out, so downloadRef with after as null
    // passes and the command has no after member. The form of browserId is refused in the tool's
    // own words, while a malformed pageId or downloadRef reaches the record's rule, whose text
    // quotes the pattern.
    const Case cases[] = {
        {"page_list_downloads", OnPage(), PageCommandJson("CMD_DOWNLOADS")},
        {"page_list_downloads", R"({"browserId":"chrome-","pageId":"page_aaaaaaaaaaaaaaaa"})",
         "error: browserId must be a browserId returned by browser_list"},
        {"page_list_downloads", R"({"browserId":"chrome-abcdefgh","pageId":"page_a"})",
         R"(error: pageId does not match ^page_[a-z2-7]{16}\z)"},
        {"page_wait_download", OnPage(), PageCommandJson("CMD_WAIT_DOWNLOAD", R"(,"timeoutMs":10000)")},
        {"page_wait_download", OnPage(R"(,"timeoutMs":0,"after":"abcdefgh.1")"),
         PageCommandJson("CMD_WAIT_DOWNLOAD", R"(,"timeoutMs":0,"after":"abcdefgh.1")")},
        {"page_wait_download", OnPage(R"(,"timeoutMs":30000,"downloadRef":"abcdefgh.2","after":null)"),
         PageCommandJson("CMD_WAIT_DOWNLOAD", R"(,"timeoutMs":30000,"downloadRef":"abcdefgh.2")")},
        // The browserId first, then the tool's own rule, then the record's.
        {"page_wait_download",
         R"({"browserId":"x","pageId":"page_aaaaaaaaaaaaaaaa","downloadRef":"abcdefgh.1","after":"abcdefgh.2"})",
         "error: browserId must be a browserId returned by browser_list"},
        {"page_wait_download", OnPage(R"(,"timeoutMs":30001,"downloadRef":"abcdefgh.1","after":"abcdefgh.2")"),
         "error: give downloadRef or after, not both"},
        {"page_wait_download", OnPage(R"(,"timeoutMs":30001)"), "error: timeoutMs above 30000"},
        {"page_wait_download", OnPage(R"(,"timeoutMs":-1)"), "error: timeoutMs below 0"},
        {"page_wait_download", OnPage(R"(,"downloadRef":"abcdefgh")"),
         R"(error: downloadRef does not match ^[a-z2-7]{8}\.[0-9]{1,9}\z)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Testing::Prepared<TovraDownloadTools>(c.Tool, c.Arguments), c.Expected)
            << c.Tool << " " << c.Arguments;
    }
}

TEST(TovraDownloadToolsTest, RepliesArePassedOnAndErrorsBecomeErrorResults) {
    // The é is spelled as its two UTF-8 bytes, so the test does not depend on the encoding of the
    // source. A hex escape takes in all the hex digits that follow it; here an s or a dot comes
    // next, but a letter from a to f would need the literal to be split.
    const Protocol::DownloadInfo report{.DownloadRef = "abcdefgh.1",
                                        .Url = "https://example.com/r\xC3\xA9sum\xC3\xA9.pdf",
                                        .SuggestedFilename = "r\xC3\xA9sum\xC3\xA9.pdf",
                                        .State = Protocol::DownloadState::Complete,
                                        .ReceivedBytes = 1024,
                                        .StartedAt = 100,
                                        .Path = "/home/user/Downloads/r\xC3\xA9sum\xC3\xA9.pdf",
                                        .TotalBytes = 1024};
    struct Case {
        std::string Tool;
        Protocol::IMessage Reply;
        std::string Expected;
    };
    // The first expected text is an ordinary literal because a raw string would keep \xC3 as four
    // characters instead of one byte. The replies' requestId does not appear in an answer. No
    // downloads gives an empty list next to the watchId, and a wait that matched nothing has no
    // download member at all.
    const Case cases[] = {
        {"page_list_downloads",
         Protocol::DownloadsResult{.RequestId = "req_bbbbbbbbbbbbbbbb", .WatchId = "watchaaa", .Downloads = {report}},
         "{\"watchId\":\"watchaaa\",\"downloads\":[{\"downloadRef\":\"abcdefgh.1\",\"url\":\"https://example.com/"
         "r\xC3\xA9sum\xC3\xA9.pdf\",\"suggestedFilename\":\"r\xC3\xA9sum\xC3\xA9.pdf\",\"state\":\"complete\","
         "\"receivedBytes\":1024,\"startedAt\":100,\"path\":\"/home/user/Downloads/r\xC3\xA9sum\xC3\xA9.pdf\","
         "\"totalBytes\":1024}]}"},
        {"page_list_downloads",
         Protocol::DownloadsResult{.RequestId = "req_bbbbbbbbbbbbbbbb", .WatchId = "watchaaa", .Downloads = {}},
         R"({"watchId":"watchaaa","downloads":[]})"},
        {"page_wait_download",
         Protocol::DownloadWaitResult{
             .RequestId = "req_bbbbbbbbbbbbbbbb", .WatchId = "watchaaa", .Matched = false, .ElapsedMs = 0},
         R"({"watchId":"watchaaa","matched":false,"elapsedMs":0})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Testing::Answered(Testing::StepsOf<TovraDownloadTools>(c.Tool), c.Reply), c.Expected) << c.Tool;
    }
    // Runs over the whole list of steps, so a tool added to that list is covered without a new row
    // here.
    Testing::ExpectErrorsBecomeErrorResults(TovraDownloadTools::Steps());
}

} // namespace
} // namespace Tovra::Bridge::Mcp
