/*
 * Binds the install side's stop interface to TovraCli's static routines with one stored
 * environment and cancel signal; StopAsync hands env_ on by reference, so the object must outlive
 * the awaited call.
 */
#include "Cli/CliDaemonStop.hpp"

#include "Cli/TovraCli.hpp"

namespace Tovra::Bridge::Cli {

boost::asio::awaitable<Install::StopOutcome> CliDaemonStop::StopAsync() {
    auto stop = TovraCli::StopDaemonAsync(env_, cancel_);
    co_return co_await std::move(stop);
}

boost::asio::awaitable<bool> CliDaemonStop::AdminPortOpenAsync() {
    auto probe = TovraCli::PortOpenAsync(env_.HttpPort, cancel_);
    co_return co_await std::move(probe);
}

std::string CliDaemonStop::DidNotStop(Install::StopOutcome outcome, std::string_view detail) const {
    return TovraCli::DaemonDidNotStop(env_, outcome, detail);
}

} // namespace Tovra::Bridge::Cli
