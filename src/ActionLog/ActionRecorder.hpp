#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ActionLog/ActionLog.hpp"
#include "Commands/AgentIdentity.hpp"
#include "Platform/Clock.hpp"
#include "Protocol/RawJson.hpp"

namespace Tovra::Bridge::Registry {
class BrowserRegistry;
}

namespace Tovra::Bridge::ActionLog {

// Turns one finished tool call into an action-log entry and offers it to the log's queue. Asked
// twice per call by the call log: before the tool runs for the site the call acts on, and after
// it with the outcome. Keeps no state of its own but a small cache of page origins; never throws
// on bad input.
class ActionRecorder {
public:
    // Throws std::invalid_argument without a log, registry or clock.
    ActionRecorder(std::shared_ptr<ActionLog> log, std::shared_ptr<const Registry::BrowserRegistry> registry,
                   std::shared_ptr<const Platform::Clock> clock);

    // The origin of the site: the "url" argument of page_open and page_navigate when it has one,
    // else the current URL of the named page; nothing when neither gives an http(s) origin.
    // `browserId` and `pageId` are the call's ids when they are well-formed.
    std::optional<std::string> SiteBefore(std::string_view tool, const Protocol::RawJson* arguments,
                                          std::optional<std::string_view> browserId,
                                          std::optional<std::string_view> pageId) const;

    // Builds the entry (time from the clock now) and queues it; false when the queue refused it.
    // `caller` is the calling agent (nothing without one), `agent` the name the call log shows.
    bool Record(std::string_view tool, std::string_view agent, const std::optional<Commands::AgentIdentity>& caller,
                std::optional<std::string_view> browser, std::optional<std::string_view> page,
                const std::optional<std::string>& site, std::string_view outcome, std::int64_t ms) const;

    // scheme "://" host [":" port] of an http or https URL (host lower-case, IPv6 in brackets,
    // international names in their ASCII form, the default port left out); nothing otherwise.
    static std::optional<std::string> Origin(std::string_view url);

private:
    // Origin of a page's address, remembered: agents call tool after tool on the same few pages,
    // and reading an address costs more than the rest of the entry.
    std::optional<std::string> PageOrigin(const std::string& url) const;

    std::shared_ptr<ActionLog> log_;
    std::shared_ptr<const Registry::BrowserRegistry> registry_;
    std::shared_ptr<const Platform::Clock> clock_;
    mutable std::mutex originsMutex_;
    mutable std::unordered_map<std::string, std::optional<std::string>> origins_;
};

} // namespace Tovra::Bridge::ActionLog
