#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Async/AsyncSignal.hpp"
#include "Config/BridgeOptions.hpp"
#include "Config/CliEnvironment.hpp"

namespace Tovra::Bridge::Cli {

// The command line of tovra-browser: picks the verb from the arguments and returns the
// process exit code (0 success, 1 usage error, refusal or failed start, 2 daemon not
// running, 3 not found, 4 no answer in time).
class TovraCli {
public:
    using Args = std::vector<std::string>;
    using Cancel = std::optional<Async::AsyncSignal>;

    // `cancel` is set by Ctrl+C; a running verb sees it and ends in its own way.
    static boost::asio::awaitable<int> RunAsync(Args args, Config::CliEnvironment env, Cancel cancel);

    static int Help(const Config::CliEnvironment& env);
    static int BadUsage(const Config::CliEnvironment& env);
    static int Version(const Config::CliEnvironment& env);

    // Runs the daemon in the foreground until it stops or `cancel` is set.
    static boost::asio::awaitable<int> StartAsync(const Config::CliEnvironment& env, Args args, Cancel cancel);
    // Reads the start options into `options`; false when the list is not valid.
    static bool TryParseStart(const Args& args, Config::BridgeOptions& options);
    static std::string PublicPortLine(std::int32_t port, std::string_view host);

    static const std::string& UsageText();
};

} // namespace Tovra::Bridge::Cli
