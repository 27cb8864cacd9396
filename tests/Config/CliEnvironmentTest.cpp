/*
 * Checks how the command-line settings are built from environment variables, compared and printed.
 * Variables come through a reader function backed by a map, so the folder cases do not depend on
 * the real environment of the machine. The remaining tests take such a default or a plain object,
 * change members and look at equality or the text form.
 */
#include "Config/CliEnvironment.hpp"
#include "Platform/ManualClock.hpp"
#include "Platform/SystemClock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace Tovra::Bridge::Config {
namespace {

using namespace std::chrono_literals;
using Variables = std::map<std::string, std::string>;

// Takes the map by value and moves it into the lambda, so the reader owns its variables and may
// outlive the caller's map. An unset name gives nullopt while a variable set to "" gives an empty
// string, which lets the tables cover both cases.
Platform::EnvironmentReader readerOf(Variables variables) {
    return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

// The order of choice is TOVRA_DATA_DIR, then XDG_CONFIG_HOME, then .config under HOME. The first
// is the data folder itself, while "Tovra" is appended to the other two: "/cfg" gives "/cfg/Tovra"
// but "/data" stays "/data". A relative or empty value counts as unset and falls through to the
// next choice.
TEST(CliEnvironmentTest, DataFolderFromTheEnvironment) {
    const struct {
        const char* what;
        Variables variables;
        const char* dataDir;
    } cases[] = {
        {"absolute TOVRA_DATA_DIR, used as given",
         {{"HOME", "/home/ann"}, {"TOVRA_DATA_DIR", "/srv//tovra/./data/"}},
         "/srv//tovra/./data/"},
        {"relative TOVRA_DATA_DIR is ignored",
         {{"HOME", "/home/ann"}, {"TOVRA_DATA_DIR", "data"}},
         "/home/ann/.config/Tovra"},
        {"dot-relative TOVRA_DATA_DIR is ignored",
         {{"HOME", "/home/ann"}, {"TOVRA_DATA_DIR", "./data"}},
         "/home/ann/.config/Tovra"},
        {"empty TOVRA_DATA_DIR is ignored", {{"HOME", "/home/ann"}, {"TOVRA_DATA_DIR", ""}}, "/home/ann/.config/Tovra"},
        {"nothing set", {{"HOME", "/home/ann"}}, "/home/ann/.config/Tovra"},
        {"absolute XDG_CONFIG_HOME", {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/Tovra"},
        {"relative XDG_CONFIG_HOME is ignored",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "cfg"}},
         "/home/ann/.config/Tovra"},
        {"empty XDG_CONFIG_HOME is ignored",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", ""}},
         "/home/ann/.config/Tovra"},
        {"TOVRA_DATA_DIR wins over XDG_CONFIG_HOME",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"TOVRA_DATA_DIR", "/data"}},
         "/data"},
    };
    for (const auto& c : cases) {
        // Compares the native text because path equality goes by element and would overlook
        // doubled slashes such as those in "/srv//tovra".
        EXPECT_EQ(CliEnvironment::Default(readerOf(c.variables)).DataDir.native(), c.dataDir) << c.what;
    }
}

// Follows the same absolute-or-ignored rule, but with XDG_DATA_HOME and the fallback .local/share
// under HOME, and adds "Tovra/bin" to either.
TEST(CliEnvironmentTest, InstallFolderFromTheEnvironment) {
    const struct {
        Variables variables;
        const char* installDir;
    } cases[] = {
        {{{"HOME", "/home/ann"}}, "/home/ann/.local/share/Tovra/bin"},
        {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/xdg/data"}}, "/xdg/data/Tovra/bin"},
        {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "xdg/data"}}, "/home/ann/.local/share/Tovra/bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CliEnvironment::DefaultInstallDir(readerOf(c.variables)).native(), c.installDir);
    }
}

TEST(CliEnvironmentTest, DefaultsOfTheOtherMembers) {
    const auto environment = CliEnvironment::Default(readerOf({{"HOME", "/home/ann"}}));
    EXPECT_EQ(environment.HttpPort, 47822);
    EXPECT_EQ(environment.WsPort, 47821);
    // The streams are held as pointers, so this checks identity with the process streams, not
    // their content.
    EXPECT_EQ(environment.Out, &std::cout);
    EXPECT_EQ(environment.Err, &std::cerr);
    EXPECT_EQ(environment.PairTimeout, 390s);
    EXPECT_EQ(environment.RequestTimeout, 15s);
    EXPECT_EQ(environment.StopWait, 10s);
    EXPECT_FALSE(environment.PageOwnerIdle);
    // The clock is the shared instance, not a fresh one for each environment.
    EXPECT_EQ(environment.Clock, Platform::SystemClock::Instance());
    EXPECT_EQ(environment.CurrentDirectory, std::filesystem::current_path());
    EXPECT_EQ(environment.InstallSource, std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

TEST(CliEnvironmentTest, EqualityCoversEveryMember) {
    const auto base = CliEnvironment::Default(readerOf({{"HOME", "/home/ann"}}));
    EXPECT_EQ(base, CliEnvironment::Default(readerOf({{"HOME", "/home/ann"}})));

    std::ostringstream otherWriter;
    // Each entry changes one member to a value other than its default. A new member needs an entry
    // here, or leaving it out of the comparison would go unnoticed.
    const std::function<void(CliEnvironment&)> changes[] = {
        [](CliEnvironment& e) { e.DataDir = "/elsewhere"; },
        [](CliEnvironment& e) { e.HttpPort = 1; },
        [](CliEnvironment& e) { e.WsPort = 1; },
        [&](CliEnvironment& e) { e.Out = &otherWriter; },
        [&](CliEnvironment& e) { e.Err = &otherWriter; },
        [](CliEnvironment& e) { e.PairTimeout = 1s; },
        [](CliEnvironment& e) { e.RequestTimeout = 1s; },
        [](CliEnvironment& e) { e.StopWait = 1s; },
        [](CliEnvironment& e) { e.PageOwnerIdle = 600s; },
        [](CliEnvironment& e) { e.CurrentDirectory = "/elsewhere"; },
        [](CliEnvironment& e) { e.InstallSource = "/elsewhere"; },
        [](CliEnvironment& e) { e.Clock = std::make_shared<Platform::ManualClock>(); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        // Starts from a fresh copy each time. If changes piled up, the first one would keep all
        // later comparisons unequal and hide a member that equality ignores.
        CliEnvironment changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "change " << i;
    }
}

TEST(CliEnvironmentTest, TextFormListsTheMembersInOrder) {
    // The folders are set by hand so that the expected text is the same on any machine; the ports,
    // streams and time-outs keep their defaults.
    CliEnvironment environment;
    environment.DataDir = "/data";
    environment.CurrentDirectory = "/work";
    environment.InstallSource = "/opt/tovra";
    // 90500 ms is 1 min 30.5 s and prints as 00:01:30.5000000, with seven decimals. Whole seconds
    // print without a fraction, as the default 390 s does: 00:06:30.
    environment.PageOwnerIdle = 90500ms;
    EXPECT_EQ(environment.ToString(),
              "CliEnvironment { DataDir = /data, HttpPort = 47822, WsPort = 47821, Out = std::ostream, "
              "Err = std::ostream, PairTimeout = 00:06:30, RequestTimeout = 00:00:15, StopWait = 00:00:10, "
              "PageOwnerIdle = 00:01:30.5000000, CurrentDirectory = /work, InstallSource = /opt/tovra }");
}

} // namespace
} // namespace Tovra::Bridge::Config
