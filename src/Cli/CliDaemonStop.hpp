#pragma once

#include "Async/AsyncSignal.hpp"
#include "Config/CliEnvironment.hpp"
#include "Install/DaemonStop.hpp"

#include <optional>

namespace Tovra::Bridge::Cli {

// The stop routine of the command line, as install and uninstall use it: the stop requests go
// through the command line's admin client, so only a listener that passed the listener check
// ever receives the admin token.
class CliDaemonStop final : public Install::IDaemonStop {
public:
    CliDaemonStop(Config::CliEnvironment env, std::optional<Async::AsyncSignal> cancel)
        : env_(std::move(env)), cancel_(std::move(cancel)) {}

    boost::asio::awaitable<Install::StopOutcome> StopAsync() override;
    boost::asio::awaitable<bool> AdminPortOpenAsync() override;
    std::string DidNotStop(Install::StopOutcome outcome, std::string_view detail) const override;

private:
    Config::CliEnvironment env_;
    std::optional<Async::AsyncSignal> cancel_;
};

} // namespace Tovra::Bridge::Cli
