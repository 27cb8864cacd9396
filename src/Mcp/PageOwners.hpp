#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "Commands/AgentIdentity.hpp"
#include "Registry/IPageOwnerEvents.hpp"
#include "Platform/Clock.hpp"

namespace Tovra::Bridge::Mcp {

// Which agent owns which page. An agent that opens a page owns it; while the owner is active
// (a command within the idle time) other agents are refused on that page. After the idle time the
// page is free again, but its last owner may take it back until another agent acts on it. A page
// without an entry (the user's own tabs) belongs to nobody. Memory only; one lock, and the clock
// is read under it so every expiry and refresh decision is atomic per page.
class PageOwners final : public Registry::IPageOwnerEvents {
public:
    using Duration = Platform::Clock::Duration;
    using SteadyTime = Platform::Clock::SteadyTime;

    // What View reports about a page for one caller.
    enum class Ownership { None = 0, Caller = 1, Other = 2 };

    // Throws std::invalid_argument without a clock and std::out_of_range for an idle time of zero
    // or less.
    PageOwners(std::shared_ptr<const Platform::Clock> clock, Duration idle);

    // Makes `owner` the live owner (and last owner) of the page.
    void Claim(std::string_view browserId, std::string_view pageId, const Commands::AgentIdentity& owner);

    // May `caller` act on the page? Changes nothing except clearing an expired owner.
    bool Peek(std::string_view browserId, std::string_view pageId, const Commands::AgentIdentity& caller);
    // The same question asked right before sending: the owner's command refreshes its idle time,
    // the last owner takes an expired page back, anyone else frees an expired page for good.
    bool Verdict(std::string_view browserId, std::string_view pageId, const Commands::AgentIdentity& caller);
    Ownership View(std::string_view browserId, std::string_view pageId, const Commands::AgentIdentity& caller);

    // Page events of the extension session.
    void Opened(std::string_view browserId, std::string_view pageId, std::string_view openerPageId) override;
    void Forget(std::string_view browserId, std::string_view pageId) override;
    void Retain(std::string_view browserId, const std::set<std::string, std::less<>>& pageIds) override;

    // Pages with an entry (owned, expired or freed), for tests and diagnostics.
    [[nodiscard]] std::size_t Count() const;

private:
    struct Entry {
        std::optional<Commands::AgentIdentity> Owner;
        std::optional<Commands::AgentIdentity> LastOwner;
        SteadyTime LastUse{};
    };
    using Key = std::pair<std::string, std::string>;
    // Orders keys by browser id, then page id (ordinal), and finds them by a pair of views.
    struct KeyLess {
        using is_transparent = void;
        using View = std::pair<std::string_view, std::string_view>;
        static View AsView(const Key& key) noexcept { return {key.first, key.second}; }
        static View AsView(const View& key) noexcept { return key; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return AsView(a) < AsView(b);
        }
    };

    // The entry's live owner at `now`, clearing an expired one; under the lock.
    const std::optional<Commands::AgentIdentity>& LiveOwner(Entry& entry, SteadyTime now) const;
    Entry* Find(std::string_view browserId, std::string_view pageId);

    std::shared_ptr<const Platform::Clock> clock_;
    Duration idle_;
    mutable std::mutex mutex_;
    std::map<Key, Entry, KeyLess> table_;
};

} // namespace Tovra::Bridge::Mcp
