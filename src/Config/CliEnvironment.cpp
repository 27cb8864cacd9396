/*
 * Builds the settings a command-line run starts from and renders them as one line of text. Default
 * picks the data folder and leaves the other members at the defaults their declarations give; a
 * caller then changes members of its own copy. The lookups take an environment reader, so a caller
 * can supply variables of its own in place of the process environment. ToString formats its
 * durations through one helper, which works in whole milliseconds.
 */
#include "Config/CliEnvironment.hpp"

#include "Config/BridgeOptions.hpp"

#include <fmt/format.h>

namespace Tovra::Bridge::Config {

namespace {

// A time span as [-][d.]hh:mm:ss[.fffffff].
std::string timeSpanText(CliEnvironment::Duration span) {
    using namespace std::chrono;
    std::string text;
    // The sign goes out first and the rest works on the magnitude, so no field carries a minus:
    // -1500 ms gives "-00:00:01.5000000".
    if (span < CliEnvironment::Duration::zero()) {
        text = "-";
        span = -span;
    }
    const auto d = duration_cast<days>(span);
    const auto h = duration_cast<hours>(span - d);
    const auto m = duration_cast<minutes>(span - d - h);
    const auto s = duration_cast<seconds>(span - d - h - m);
    const auto ms = span - d - h - m - s;
    // Days appear when there are any: 90,000,000 ms is 25 hours and gives "1.01:00:00".
    if (d.count() != 0) {
        text += fmt::format("{}.", d.count());
    }
    text += fmt::format("{:02}:{:02}:{:02}", h.count(), m.count(), s.count());
    if (ms.count() != 0) {
        // Four zeros pad milliseconds to seven decimals: 5 ms gives ".0050000".
        text += fmt::format(".{:03}0000", ms.count());
    }
    return text;
}

} // namespace

CliEnvironment CliEnvironment::Default(const Platform::EnvironmentReader& getEnvironmentVariable) {
    const auto variable = getEnvironmentVariable ? getEnvironmentVariable("TOVRA_DATA_DIR")
                                                 : Platform::KnownFolders::ProcessEnvironment("TOVRA_DATA_DIR");
    CliEnvironment environment;
    // Only an absolute path counts; a relative one is ignored rather than resolved against the
    // current directory, which differs between the command line and a browser-started host.
    if (variable && !variable->empty() && variable->front() == '/') {
        environment.DataDir = *variable;
    } else {
        environment.DataDir = BridgeOptions::DefaultDataDir(getEnvironmentVariable);
    }
    return environment;
}

std::filesystem::path CliEnvironment::DefaultInstallDir(const Platform::EnvironmentReader& getEnvironmentVariable) {
    return Platform::KnownFolders::LocalAppData(getEnvironmentVariable) / "Tovra" / "bin";
}

std::string CliEnvironment::ToString() const {
    return fmt::format("CliEnvironment {{ DataDir = {}, HttpPort = {}, WsPort = {}, Out = std::ostream, "
                       "Err = std::ostream, PairTimeout = {}, RequestTimeout = {}, StopWait = {}, "
                       "PageOwnerIdle = {}, CurrentDirectory = {}, InstallSource = {} }}",
                       DataDir.string(), HttpPort, WsPort, timeSpanText(PairTimeout), timeSpanText(RequestTimeout),
                       timeSpanText(StopWait), PageOwnerIdle ? timeSpanText(*PageOwnerIdle) : std::string(),
                       CurrentDirectory.string(), InstallSource.string());
}

} // namespace Tovra::Bridge::Config
