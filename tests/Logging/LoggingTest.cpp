/*
 * Checks the logging setup through its public calls: Configure installs a filter and a provider,
 * Get hands out a logger for a category, and the tests compare the exact text that comes out. Most
 * tests hand Configure a Capture, whose sink turns entries into lines of a string; the last two
 * use default options and read standard error instead. The configuration is shared by the whole
 * process and outlives a test, so each test that logs calls Configure first.
 */
#include "Logging/Logging.hpp"

#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace Tovra::Bridge::Logging {
namespace {

// Captures what reaches the provider sink, one "category|level|message" line per entry.
struct Capture {
    std::ostringstream Out;
    // Out has to stay declared above Sink: members are initialised in declaration order, and the
    // sink keeps a reference to the stream it is given.
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> Sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(Out);

    // %l prints spdlog's full level name, which is why the expected texts say "warning" and not
    // "warn".
    Capture() { Sink->set_pattern("%n|%l|%v"); }

    LoggingOptions options(LogFilterOptions filter = Logging::DefaultFilter()) {
        return LoggingOptions{std::move(filter), LogProvider{"Capture", Sink}};
    }
};

// Sets or clears an environment variable for one test and puts the old state back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before the change below, because setenv or
        // unsetenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // An empty old_ means the variable did not exist, which differs from existing with an
        // empty value, so it is removed again.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LoggingTest, DefaultRulesInformationForOwnCategoriesWarningElsewhere) {
    Capture capture;
    Logging::Configure(capture.options());
    auto own = Logging::Get("Tovra.Bridge.Hosting.BridgeServer");
    auto other = Logging::Get("Web.Framework.Server");
    // Asking twice for one category must give the same logger.
    EXPECT_EQ(own, Logging::Get("Tovra.Bridge.Hosting.BridgeServer"));

    own->debug("own debug");
    own->info("own info");
    other->info("other info");
    other->warn("other warning");
    EXPECT_EQ(capture.Out.str(), "Tovra.Bridge.Hosting.BridgeServer|info|own info\n"
                                 "Web.Framework.Server|warning|other warning\n");
}

TEST(LoggingTest, ConfigureReachesLoggersHandedOutBefore) {
    auto early = Logging::Get("Tovra.Bridge.Test.Early");

    Capture first;
    LogFilterOptions verbose;
    verbose.MinLevel = LogLevel::Warning;
    // The first rule lets debug through for this provider and category although MinLevel is
    // Warning. The second names another provider, so its None must not silence Capture.
    verbose.Rules.push_back(
        LogFilterRule{std::string("Capture"), std::string("Tovra.Bridge.Test"), LogLevel::Debug, {}});
    verbose.Rules.push_back(LogFilterRule{std::string("Other"), std::nullopt, LogLevel::None, {}});
    Logging::Configure(first.options(verbose));
    early->debug("to the first sink");

    Capture second;
    // Reconfiguring moves the existing logger to the new sink and the new rules together; the
    // exact comparisons below also show that first gets nothing more.
    Logging::Configure(second.options());
    early->debug("dropped: default rules");
    early->info("to the second sink");

    EXPECT_EQ(first.Out.str(), "Tovra.Bridge.Test.Early|debug|to the first sink\n");
    EXPECT_EQ(second.Out.str(), "Tovra.Bridge.Test.Early|info|to the second sink\n");
}

TEST(LoggingTest, PinnedFrameworkCategoryStaysQuiet) {
    Capture capture;
    LogFilterOptions filter = Logging::DefaultFilter();
    filter.Rules.push_back(LogFilterRule{std::nullopt, std::string("Web.*"), LogLevel::Trace, {}});
    // The pin comes after the wide "Web.*" rule, which alone would let the info entry below
    // through at Trace.
    LogPin::AtLeast(filter, "Web.Framework", LogLevel::Warning);
    Logging::Configure(capture.options(filter));

    Logging::Get("Web.Framework.Routing")->info("hidden");
    Logging::Get("Web.Framework.Routing")->warn("shown");
    EXPECT_EQ(capture.Out.str(), "Web.Framework.Routing|warning|shown\n");
}

TEST(LoggingTest, WriteFillsNamedPlaceholders) {
    Capture capture;
    Logging::Configure(capture.options());
    auto log = Logging::Get("Tovra.Bridge.Hosting.ExtensionSession");
    Logging::Write(*log, LogLevel::Information, "extension {BrowserId} ready (protocol {Protocol}, {Via})",
                   fmt::arg("BrowserId", "chrome-abcdefgh"), fmt::arg("Protocol", 2), fmt::arg("Via", "local"));
    Logging::Write(*log, LogLevel::Debug, "below the level {X}", fmt::arg("X", 1));
    // None is no level to write at, so this entry must not come out.
    Logging::Write(*log, LogLevel::None, "never {X}", fmt::arg("X", 1));
    EXPECT_EQ(capture.Out.str(),
              "Tovra.Bridge.Hosting.ExtensionSession|info|extension chrome-abcdefgh ready (protocol 2, local)\n");
}

TEST(LoggingTest, RefusesProviderWithoutSink) {
    EXPECT_THROW(Logging::Configure(LoggingOptions{Logging::DefaultFilter(), LogProvider{"Nothing", nullptr}}),
                 std::invalid_argument);
}

TEST(LoggingTest, JournalFormatCarriesSyslogPriorityOneLinePerEntry) {
    ScopedEnv journal("JOURNAL_STREAM", "8:12345");
    // Capturing starts before Configure, so the default provider is set up and used while standard
    // error is redirected.
    testing::internal::CaptureStderr();
    Logging::Configure(LoggingOptions{});
    auto log = Logging::Get("Tovra.Bridge.Test.Journal");
    log->info("first\nsecond");
    log->warn("warned");
    log->error("failed");
    log->critical("broken");
    const std::string out = testing::internal::GetCapturedStderr();
    // Info, warning, error and critical map to 6, 4, 3 and 2. The line break inside the first
    // message becomes a space, so the entry stays on one line.
    EXPECT_EQ(out, "<6>Tovra.Bridge.Test.Journal: first second\n"
                   "<4>Tovra.Bridge.Test.Journal: warned\n"
                   "<3>Tovra.Bridge.Test.Journal: failed\n"
                   "<2>Tovra.Bridge.Test.Journal: broken\n");
}

TEST(LoggingTest, ConsoleFormatHasUtcTimeAndLevel) {
    // Clearing the variable keeps the console format even when the test run itself has it set.
    ScopedEnv journal("JOURNAL_STREAM", nullptr);
    testing::internal::CaptureStderr();
    Logging::Configure(LoggingOptions{});
    Logging::Get("Tovra.Bridge.Test.Console")->warn("line\r\nbreak");
    const std::string out = testing::internal::GetCapturedStderr();
    // The time varies, so just its shape is matched. "\r\n" turns into two spaces, one for each
    // character.
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z warn Tovra\.Bridge\.Test\.Console: line  break\n)")))
        << out;
}

} // namespace
} // namespace Tovra::Bridge::Logging
