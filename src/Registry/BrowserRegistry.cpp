/*
 * Tracks which browser is reached over which connection in two maps, one from browser id to entry
 * and one from connection id to browser id, which change together. Page changes and disconnects
 * come in by connection and go through the second map to the first; listings and routes start from
 * a browser id and pass the scope check. Methods that use the maps from outside take the lock
 * themselves, while the private helpers expect it held, as the mutex is not recursive. A
 * connection has to register before its page changes count.
 */
#include "Registry/BrowserRegistry.hpp"

#include "Protocol/ProtocolInfo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <tuple>

namespace Tovra::Bridge::Registry {

namespace {

void requireText(std::string_view value, const char* name) {
    if (value.empty()) {
        throw std::invalid_argument(fmt::format("{} is required", name));
    }
}

RouteResult noRoute(Protocol::ErrorCode error) { return RouteResult{std::nullopt, 0, error}; }

} // namespace

// Everything that can be refused is refused before either map changes. If a browser on connection
// A registers again on connection B, A is dropped from the connection map and returned, and the
// browser's entry then names B. A later Disconnect for A finds nothing and so leaves the new entry
// alone.
std::optional<ConnectionId> BrowserRegistry::Register(const ConnectionId& connectionId, const std::string& browserId,
                                                      std::int64_t protocolVersion,
                                                      const Protocol::BrowserMetadata& metadata,
                                                      const std::vector<Protocol::Page>& pages, UtcTime connectedAt,
                                                      const std::string& extensionId) {
    requireText(browserId, "browserId");
    if (!Protocol::ProtocolInfo::IsSupported(protocolVersion)) {
        throw std::out_of_range("unsupported protocol version");
    }

    std::lock_guard lock(mutex_);
    const auto known = connections_.find(connectionId);
    // One connection serves one browser; the same pair again is allowed and simply replaces the
    // entry.
    if (known != connections_.end() && known->second != browserId) {
        throw std::logic_error("connection is already registered for another browser");
    }

    std::optional<ConnectionId> superseded;
    if (const auto older = browsers_.find(browserId); older != browsers_.end()) {
        if (older->second.ConnectionId != connectionId) {
            // Without this the old connection would still lead to the browser, and its page
            // changes or disconnect would hit the new entry. The old id is copied out before the
            // entry is overwritten below.
            connections_.erase(older->second.ConnectionId);
            superseded = older->second.ConnectionId;
        }
    }

    // Built from scratch rather than updated, so pages of the earlier registration that are not
    // reported again disappear.
    Entry entry;
    entry.ExtensionId = extensionId;
    entry.Metadata = metadata;
    entry.ProtocolVersion = protocolVersion;
    entry.ConnectionId = connectionId;
    entry.ConnectedAt = connectedAt;
    for (const auto& page : pages) {
        entry.Pages.insert_or_assign(page.PageId, page);
    }
    browsers_.insert_or_assign(browserId, std::move(entry));
    connections_.insert_or_assign(connectionId, browserId);
    return superseded;
}

// The pointer leads into the map and is good only while the caller holds the lock.
BrowserRegistry::Entry* BrowserRegistry::EntryOf(const ConnectionId& connectionId) {
    const auto connection = connections_.find(connectionId);
    if (connection == connections_.end()) {
        return nullptr;
    }
    const auto entry = browsers_.find(connection->second);
    return entry == browsers_.end() ? nullptr : &entry->second;
}

bool BrowserRegistry::Upsert(const ConnectionId& connectionId, const Protocol::Page& page) {
    std::lock_guard lock(mutex_);
    Entry* entry = EntryOf(connectionId);
    if (entry == nullptr) {
        return false;
    }
    const auto [where, added] = entry->Pages.insert_or_assign(page.PageId, page);
    (void)where;
    // The page is replaced whole, not merged. False here means its id was already known, the same
    // answer an unregistered connection gets.
    return added;
}

bool BrowserRegistry::Remove(const ConnectionId& connectionId, std::string_view pageId) {
    std::lock_guard lock(mutex_);
    Entry* entry = EntryOf(connectionId);
    if (entry == nullptr) {
        return false;
    }
    const auto page = entry->Pages.find(pageId);
    if (page == entry->Pages.end()) {
        return false;
    }
    // Erased by iterator because erasing by a string_view key needs C++23, while the transparent
    // comparator already lets find take one.
    entry->Pages.erase(page);
    return true;
}

void BrowserRegistry::Disconnect(const ConnectionId& connectionId) {
    std::lock_guard lock(mutex_);
    const auto connection = connections_.find(connectionId);
    if (connection == connections_.end()) {
        return;
    }
    // The browser goes first: its id is read from the connection's entry, which the next line
    // destroys.
    browsers_.erase(connection->second);
    connections_.erase(connection);
}

std::vector<Protocol::BrowserInfo> BrowserRegistry::ListBrowsers(const RelayScope& scope) const {
    std::lock_guard lock(mutex_);
    std::vector<Protocol::BrowserInfo> browsers;
    // The map is ordered by browser id already.
    for (const auto& [browserId, entry] : browsers_) {
        if (!scope.Allows(entry.ExtensionId)) {
            continue;
        }
        Protocol::BrowserInfo info;
        info.BrowserId = browserId;
        info.Name = entry.Metadata.BrowserName;
        info.ExtensionVersion = entry.Metadata.ExtensionVersion;
        info.ConnectedAt = FormatConnectedAt(entry.ConnectedAt);
        // Entries exist only between registration and disconnect or replacement, so there is no
        // other status to report.
        info.Status = Protocol::BrowserStatus::Connected;
        info.ProfileName = entry.Metadata.ProfileName;
        browsers.push_back(std::move(info));
    }
    return browsers;
}

PagesResult BrowserRegistry::ListPages(const RelayScope& scope, std::string_view browserId) const {
    requireText(browserId, "browserId");
    std::lock_guard lock(mutex_);
    // Null for an unknown and for a hidden browser alike, so the error cannot tell a caller which
    // it was.
    const auto* entry = Visible(scope, browserId);
    if (entry == nullptr) {
        return PagesResult{std::nullopt, Protocol::ErrorCode::BrowserNotFound};
    }
    std::vector<Protocol::Page> pages;
    pages.reserve(entry->Pages.size());
    for (const auto& [pageId, page] : entry->Pages) {
        // Copied so that the result stays valid after the lock is released.
        pages.push_back(page);
    }
    // Stable over the page-id order of the map, so equal window and index stay in page-id order.
    std::stable_sort(pages.begin(), pages.end(), [](const Protocol::Page& a, const Protocol::Page& b) {
        return std::tie(a.WindowId, a.Index) < std::tie(b.WindowId, b.Index);
    });
    return PagesResult{std::move(pages), std::nullopt};
}

// Empty ids do not throw here, unlike in the route methods; they are looked up like any other.
std::optional<std::string> BrowserRegistry::PageUrl(const RelayScope& scope, std::string_view browserId,
                                                    std::string_view pageId) const {
    std::lock_guard lock(mutex_);
    const auto* entry = Visible(scope, browserId);
    if (entry == nullptr) return std::nullopt;
    const auto page = entry->Pages.find(pageId);
    if (page == entry->Pages.end()) return std::nullopt;
    return page->second.Url;
}

// The browser is checked before the page, so for a hidden browser the answer is the same whether
// or not the page exists. The route is a snapshot: the connection may be gone by the time it is
// used.
RouteResult BrowserRegistry::Route(const RelayScope& scope, std::string_view browserId, std::string_view pageId) const {
    requireText(browserId, "browserId");
    requireText(pageId, "pageId");
    std::lock_guard lock(mutex_);
    const auto* entry = Visible(scope, browserId);
    if (entry == nullptr) {
        return noRoute(Protocol::ErrorCode::BrowserNotFound);
    }
    if (!entry->Pages.contains(pageId)) {
        return noRoute(Protocol::ErrorCode::PageNotFound);
    }
    return RouteResult{entry->ConnectionId, entry->ProtocolVersion, std::nullopt};
}

// Pages are not consulted, so a browser with none open can still be routed to.
RouteResult BrowserRegistry::RouteBrowser(const RelayScope& scope, std::string_view browserId) const {
    requireText(browserId, "browserId");
    std::lock_guard lock(mutex_);
    const auto* entry = Visible(scope, browserId);
    if (entry == nullptr) {
        return noRoute(Protocol::ErrorCode::BrowserNotFound);
    }
    return RouteResult{entry->ConnectionId, entry->ProtocolVersion, std::nullopt};
}

// The one place where scope and registration are checked together; the lookups by browser id go
// through it. The pointer is good only while the caller holds the lock.
const BrowserRegistry::Entry* BrowserRegistry::Visible(const RelayScope& scope, std::string_view browserId) const {
    const auto found = browsers_.find(browserId);
    if (found == browsers_.end() || !scope.Allows(found->second.ExtensionId)) {
        return nullptr;
    }
    return &found->second;
}

// Splits the time into whole days and the rest of the day, both rounded down, so the clock part is
// not negative even before 1970. For 90061234 ms the day is 1 and 3661234 ms remain, which gives
// 1970-01-02T01:01:01.234Z.
std::string BrowserRegistry::FormatConnectedAt(UtcTime time) {
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss clock{millis - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

} // namespace Tovra::Bridge::Registry
