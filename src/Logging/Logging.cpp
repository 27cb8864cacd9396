/*
 * Keeps one process-wide table of spdlog loggers by category, all sharing one root sink, with each
 * logger's level worked out from the filter rules. Get creates a logger on first use; Configure
 * replaces filter, provider name and real sink, then resets the levels of loggers already handed
 * out. Both work on the same state under its mutex, so they may come in either order. A logger
 * obtained before Configure follows the change because it holds the root, not the real sink.
 */
#include "Logging/Logging.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "Logging/LogLineFormatter.hpp"

namespace Tovra::Bridge::Logging {

namespace {

// The mere presence of the variable decides, so an empty value also selects the journal style.
// Both branches write to standard error and leave standard output alone.
spdlog::sink_ptr makeConsoleSink() {
    // systemd sets JOURNAL_STREAM for a service whose standard error goes to the journal.
    if (std::getenv("JOURNAL_STREAM") != nullptr) {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_formatter(std::make_unique<LogLineFormatter>(LogLineFormatter::Style::Journal));
        return sink;
    }
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::automatic);
    sink->set_formatter(std::make_unique<LogLineFormatter>(LogLineFormatter::Style::Console));
    return sink;
}

// Every logger writes to `Root`, which forwards to the sink of the moment, so a new
// configuration swaps one sink instead of touching the sink lists of live loggers.
struct State {
    std::mutex Mutex;
    LogFilterOptions Filter = DefaultFilter();
    std::string ProviderName{ConsoleProviderName};
    std::shared_ptr<spdlog::sinks::dist_sink_mt> Root = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> Loggers;
    bool SinkChosen = false;

    // The caller must hold Mutex. Once a sink has been set this does nothing, so the first Get
    // after Configure does not put the console sink over a configured provider.
    void chooseDefaultSinkLocked() {
        if (!SinkChosen) {
            Root->set_sinks({makeConsoleSink()});
            SinkChosen = true;
        }
    }

    spdlog::level::level_enum levelForLocked(std::string_view category) const {
        return ToSpdlog(MinimumLevelFor(Filter, ProviderName, category));
    }
};

// Never destroyed, so that code running during exit can still log.
State& state() {
    static State* const instance = new State();
    return *instance;
}

} // namespace

LogFilterOptions DefaultFilter() {
    LogFilterOptions options;
    options.MinLevel = LogLevel::Warning;
    options.Rules.push_back(LogFilterRule{std::nullopt, std::string("Tovra"), LogLevel::Information, {}});
    return options;
}

spdlog::level::level_enum ToSpdlog(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::Trace:
        return spdlog::level::trace;
    case LogLevel::Debug:
        return spdlog::level::debug;
    case LogLevel::Information:
        return spdlog::level::info;
    case LogLevel::Warning:
        return spdlog::level::warn;
    case LogLevel::Error:
        return spdlog::level::err;
    case LogLevel::Critical:
        return spdlog::level::critical;
    case LogLevel::None:
        break;
    }
    // Reached for None and for a value outside the enumeration.
    return spdlog::level::off;
}

void Configure(LoggingOptions options) {
    // Having no provider is valid and means the console; only a provider with a null sink is
    // refused, before the shared state is touched.
    if (options.Provider && !options.Provider->Sink) {
        throw std::invalid_argument("a log provider needs a sink");
    }
    spdlog::sink_ptr sink = options.Provider ? options.Provider->Sink : makeConsoleSink();
    std::string providerName = options.Provider ? std::move(options.Provider->Name) : std::string(ConsoleProviderName);

    State& s = state();
    std::lock_guard lock(s.Mutex);
    // Levels first: a rule with two stars throws here, before anything has changed.
    std::vector<spdlog::level::level_enum> levels;
    levels.reserve(s.Loggers.size());
    // Levels are collected in map order and handed out below in the same order. The lock is held
    // across both loops, so no Get can insert a category between them and shift the pairs.
    for (const auto& [category, logger] : s.Loggers) {
        levels.push_back(ToSpdlog(MinimumLevelFor(options.Filter, providerName, category)));
    }
    s.Filter = std::move(options.Filter);
    s.ProviderName = std::move(providerName);
    s.Root->set_sinks({std::move(sink)});
    // Keeps a later Get from replacing this sink with the default one.
    s.SinkChosen = true;
    auto level = levels.begin();
    for (const auto& [category, logger] : s.Loggers) {
        logger->set_level(*level++);
    }
}

std::string DescribeFailure(const std::exception_ptr& failure) {
    // An exception_ptr can only be examined by rethrowing it. The pointer must not be null, as
    // std::rethrow_exception requires.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of an unknown type";
    }
}

std::shared_ptr<spdlog::logger> Get(std::string_view category) {
    State& s = state();
    std::lock_guard lock(s.Mutex);
    if (auto found = s.Loggers.find(category); found != s.Loggers.end()) {
        return found->second;
    }
    s.chooseDefaultSinkLocked();
    // Built directly and not registered with spdlog, so spdlog::get does not find it; this table
    // is the place to look it up.
    auto logger = std::make_shared<spdlog::logger>(std::string(category), s.Root);
    // Set before the logger enters the table, so a throw from the rule matching leaves no entry
    // behind.
    logger->set_level(s.levelForLocked(category));
    s.Loggers.emplace(std::string(category), logger);
    return logger;
}

} // namespace Tovra::Bridge::Logging
