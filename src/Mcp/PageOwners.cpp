/*
 * Tracks page ownership in one table keyed by browser id and page id. No timer runs: an owner
 * expires only when Peek, Verdict, View or Opened next looks at the entry through LiveOwner. Claim
 * and Opened create entries, Verdict alone extends or hands back ownership, and Forget and Retain
 * remove entries. Find and LiveOwner expect the caller to hold the mutex, since the pointer and
 * reference they return lead into the table.
 */
#include "Mcp/PageOwners.hpp"

#include <stdexcept>

namespace Tovra::Bridge::Mcp {

PageOwners::PageOwners(std::shared_ptr<const Platform::Clock> clock, Duration idle)
    : clock_(std::move(clock)), idle_(idle) {
    if (!clock_) {
        throw std::invalid_argument("clock is required");
    }
    if (idle_ <= Duration::zero()) {
        throw std::out_of_range("idle must be greater than zero");
    }
}

PageOwners::Entry* PageOwners::Find(std::string_view browserId, std::string_view pageId) {
    const auto found = table_.find(KeyLess::View(browserId, pageId));
    return found == table_.end() ? nullptr : &found->second;
}

const std::optional<Commands::AgentIdentity>& PageOwners::LiveOwner(Entry& entry, SteadyTime now) const {
    // Clears Owner only; LastOwner stays, so Verdict can give the page back. The limit itself
    // counts as expired: with an idle time of 60 s and a last use at 100 s, the owner is live at
    // 159 s and gone at 160 s.
    if (entry.Owner && now - entry.LastUse >= idle_) {
        entry.Owner.reset();
    }
    return entry.Owner;
}

void PageOwners::Claim(std::string_view browserId, std::string_view pageId, const Commands::AgentIdentity& owner) {
    std::lock_guard lock(mutex_);
    const auto now = clock_->Now();
    // Overwrites any entry without asking who holds it, so the last claim wins.
    table_.insert_or_assign(Key(browserId, pageId), Entry{owner, owner, now});
}

bool PageOwners::Peek(std::string_view browserId, std::string_view pageId, const Commands::AgentIdentity& caller) {
    std::lock_guard lock(mutex_);
    auto* entry = Find(browserId, pageId);
    if (entry == nullptr) {
        return true;
    }
    // LastUse is left alone, so asking does not keep a page owned.
    const auto& live = LiveOwner(*entry, clock_->Now());
    return !live || *live == caller;
}

bool PageOwners::Verdict(std::string_view browserId, std::string_view pageId, const Commands::AgentIdentity& caller) {
    std::lock_guard lock(mutex_);
    auto* entry = Find(browserId, pageId);
    if (entry == nullptr) {
        return true;
    }
    const auto now = clock_->Now();
    const auto& live = LiveOwner(*entry, now);
    if (live) {
        if (*live != caller) {
            return false;
        }
        entry->LastUse = now;
        return true;
    }
    // Once freed, the entry stays with both owners empty, so even the former owner gets true here
    // without owning the page again.
    if (entry->LastOwner && *entry->LastOwner == caller) {
        entry->Owner = caller;
        entry->LastUse = now;
    } else {
        // Another agent used the expired page: it is free for good, and nobody owns it.
        entry->LastOwner.reset();
    }
    return true;
}

PageOwners::Ownership PageOwners::View(std::string_view browserId, std::string_view pageId,
                                       const Commands::AgentIdentity& caller) {
    std::lock_guard lock(mutex_);
    auto* entry = Find(browserId, pageId);
    if (entry == nullptr) {
        return Ownership::None;
    }
    const auto& live = LiveOwner(*entry, clock_->Now());
    if (!live) {
        return Ownership::None;
    }
    return *live == caller ? Ownership::Caller : Ownership::Other;
}

void PageOwners::Opened(std::string_view browserId, std::string_view pageId, std::string_view openerPageId) {
    std::lock_guard lock(mutex_);
    // An existing entry wins, even an expired or freed one, so a repeated event cannot undo a
    // Claim.
    if (Find(browserId, pageId) != nullptr) {
        return;
    }
    auto* opener = Find(browserId, openerPageId);
    if (opener == nullptr) {
        return;
    }
    const auto now = clock_->Now();
    // Copy before inserting: the insertion may not move map nodes, but keep it obviously safe.
    const auto live = LiveOwner(*opener, now);
    // Only a live owner is inherited. The new page starts its own idle time, and the opener's is
    // not refreshed.
    if (live) {
        table_.emplace(Key(browserId, pageId), Entry{live, live, now});
    }
}

void PageOwners::Forget(std::string_view browserId, std::string_view pageId) {
    std::lock_guard lock(mutex_);
    const auto found = table_.find(KeyLess::View(browserId, pageId));
    if (found != table_.end()) {
        table_.erase(found);
    }
}

void PageOwners::Retain(std::string_view browserId, const std::set<std::string, std::less<>>& pageIds) {
    std::lock_guard lock(mutex_);
    // The empty page id sorts before all others, so this starts at the browser's first entry.
    for (auto it = table_.lower_bound(KeyLess::View(browserId, std::string_view()));
         it != table_.end() && it->first.first == browserId;) {
        if (pageIds.contains(it->first.second)) {
            ++it;
        } else {
            it = table_.erase(it);
        }
    }
}

std::size_t PageOwners::Count() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

} // namespace Tovra::Bridge::Mcp
