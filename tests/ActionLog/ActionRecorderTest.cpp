// The recorder: the site of a call and the entry it queues.

#include "ActionLog/ActionRecorder.hpp"

#include "ActionLog/ActionLogReader.hpp"
#include "Platform/ManualClock.hpp"
#include "Protocol/RawJson.hpp"
#include "Registry/BrowserRegistry.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::ActionLog {
namespace {

TEST(ActionRecorderTest, OriginKeepsSchemeHostAndANonDefaultPortOnly) {
    const struct {
        std::string_view Url;
        std::optional<std::string> Origin;
    } cases[] = {
        {"https://EXAMPLE.com:443/a/b?q=1#frag", "https://example.com"},
        {"https://EXAMPLE.com:8443/a/b?q=1#frag", "https://example.com:8443"},
        {"HTTP://Example.COM:80", "http://example.com"},
        {"http://example.com:443/", "http://example.com:443"},
        {"http://user:secret@example.com/", "http://example.com"},
        {"http://[::1]:8080/x", "http://[::1]:8080"},
        {"https://[0:0::1]/", "https://[::1]"},
        {"http://127.0.0.1/", "http://127.0.0.1"},
        {"https://b\xC3\xBC"
         "cher.example/",
         "https://xn--bcher-kva.example"},
        {"http://m\xC3\xBC"
         "nchen.de/path with space",
         "http://xn--mnchen-3ya.de"},
        {"https://\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95/", "https://xn--fsqu00a.xn--0zwm56d"},
        {"file:///home/me/page.html", std::nullopt},
        {"about:blank", std::nullopt},
        {"ftp://example.com/", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://example.com:99999/", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ActionRecorder::Origin(c.Url), c.Origin) << c.Url;
    }
}

TEST(ActionRecorderTest, SiteComesFromTheUrlArgumentOfOpenAndNavigateOnly) {
    Bridge::Testing::TempFolder folder;
    const auto clock = std::make_shared<Platform::ManualClock>();
    auto log = std::make_shared<ActionLog>(
        std::make_shared<ActionLogCore>(folder / "actions",
                                        std::make_shared<DiskActionFiles>(DiskActionFiles::DefaultReadCap), clock),
        8);
    const ActionRecorder recorder(log, std::make_shared<Registry::BrowserRegistry>(), clock);
    const auto arguments = Protocol::RawJson::Parse(R"({"url":"https://Site.example:443/x"})");
    EXPECT_EQ(recorder.SiteBefore("page_navigate", &*arguments, std::nullopt, std::nullopt), "https://site.example");
    EXPECT_EQ(recorder.SiteBefore("page_open", &*arguments, std::nullopt, std::nullopt), "https://site.example");
    EXPECT_EQ(recorder.SiteBefore("page_click", &*arguments, std::nullopt, std::nullopt), std::nullopt);
    const auto file = Protocol::RawJson::Parse(R"({"url":"file:///etc/passwd"})");
    EXPECT_EQ(recorder.SiteBefore("page_open", &*file, std::nullopt, std::nullopt), std::nullopt);
    // A page the registry does not know has no site.
    EXPECT_EQ(recorder.SiteBefore("page_click", nullptr, "chrome-abcdefgh", "page_aaaaaaaaaaaaaaaa"), std::nullopt);

    log->Start();
    EXPECT_TRUE(recorder.Record("page_click", "alice", Commands::AgentIdentity::Named("alice"), "chrome-abcdefgh",
                                "<invalid>", std::nullopt, "ok", 5));
    EXPECT_TRUE(recorder.Record("browser_list", "chrome-abcdefgh", Commands::AgentIdentity::Default(), std::nullopt,
                                std::nullopt, "https://site.example", "ok", 1));
    EXPECT_TRUE(
        recorder.Record("browser_list", "-", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "error", 1));
    log->Dispose();

    const auto lines = ActionLogReader::ReadAll(DiskActionFiles(DiskActionFiles::DefaultReadCap), folder / "actions",
                                                std::nullopt, std::nullopt);
    ASSERT_EQ(lines.size(), 3u);
    const auto first = Protocol::RawJson::Parse(lines[0]);
    EXPECT_FALSE(first->Find("default")->AsBool());
    EXPECT_EQ(first->Find("page")->AsString(), "<invalid>");
    EXPECT_NE(lines[0].find(R"("page":"\u003Cinvalid\u003E")"), std::string::npos);
    EXPECT_TRUE(Protocol::RawJson::Parse(lines[1])->Find("default")->AsBool());
    EXPECT_EQ(Protocol::RawJson::Parse(lines[1])->Find("site")->AsString(), "https://site.example");
    EXPECT_FALSE(Protocol::RawJson::Parse(lines[2])->Find("default")->AsBool());
}

} // namespace
} // namespace Tovra::Bridge::ActionLog
