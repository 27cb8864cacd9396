#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "Logging/LogPin.hpp"

namespace Tovra::Bridge::Logging {

// A log sink that replaces every other sink, with the provider name its filter rules use.
struct LogProvider {
    std::string Name;
    spdlog::sink_ptr Sink;
};

struct LoggingOptions;

// The process's logging frame: one spdlog logger per category (the full type name, such as
// "Tovra.Bridge.Hosting.BridgeServer"), its level chosen by the filter rules, all writing to one
// sink: standard error, or the configured provider.

// The provider name of the standard-error sink, for provider-specific rules.
inline constexpr std::string_view ConsoleProviderName = "Console";

// Warning and above in general, Information and above for the categories beginning with "Tovra".
LogFilterOptions DefaultFilter();

// Applies `options` to the sink and to every logger, including those handed out before.
// Without a provider the sink is standard error, in the journal line format when the
// environment variable JOURNAL_STREAM exists, else in the console format (coloured on a terminal).
// Throws std::invalid_argument for a provider without a sink.
void Configure(LoggingOptions options);

// The logger of `category`, created on first use. Before Configure the defaults apply.
std::shared_ptr<spdlog::logger> Get(std::string_view category);

spdlog::level::level_enum ToSpdlog(LogLevel level) noexcept;

// The text of a failure for a log line: its message when it has one.
std::string DescribeFailure(const std::exception_ptr& failure);

// Writes a message template with named placeholders, for example
//   Logging::Write(*log, LogLevel::Information, "extension {BrowserId} ready (protocol {Protocol}, {Via})",
//                  fmt::arg("BrowserId", id), fmt::arg("Protocol", version), fmt::arg("Via", via));
// A template that does not fit its arguments is reported by spdlog's error handler, not thrown.
template <typename... Args>
void Write(spdlog::logger& log, LogLevel level, std::string_view messageTemplate, Args&&... args) {
    if (level == LogLevel::None) {
        return;
    }
    log.log(ToSpdlog(level), fmt::runtime(messageTemplate), std::forward<Args>(args)...);
}

struct LoggingOptions {
    LogFilterOptions Filter = DefaultFilter();
    std::optional<LogProvider> Provider;
};

} // namespace Tovra::Bridge::Logging
