#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Clock.hpp"
#include "Registry/ConnectionId.hpp"
#include "Registry/PagesResult.hpp"
#include "Registry/RelayScope.hpp"
#include "Registry/RouteResult.hpp"
#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Registry {

// The browsers connected right now: over which connection each is reached, with which protocol
// version, and which pages it has open. The extension session fills it; the command channel routes
// by it; tools and the admin API list from it. Every lookup takes the caller's relay scope: a
// browser the scope hides looks exactly like one that is not connected. One lock guards it all,
// and every answer is a copy built under that lock.
class BrowserRegistry {
public:
    using UtcTime = Platform::Clock::UtcTime;

    // One connected browser.
    struct Entry {
        // The extension behind the connection; "relay:" + relay id for a browser reached through a relay.
        std::string ExtensionId;
        Protocol::BrowserMetadata Metadata;
        // Page id (ordinal) to the page as last reported.
        std::map<std::string, Protocol::Page, std::less<>> Pages;
        std::int64_t ProtocolVersion = 0;
        Registry::ConnectionId ConnectionId{};
        UtcTime ConnectedAt{};
    };

    // Registers `browserId` on `connectionId` and gives the connection this registration replaced,
    // if any (a repeated registration on the same connection replaces the entry and gives none).
    // Throws std::invalid_argument for an empty browserId, std::out_of_range "unsupported protocol
    // version", and std::logic_error "connection is already registered for another browser"; the
    // registry is unchanged then. Of two pages with one page id the later one stays.
    std::optional<ConnectionId> Register(const ConnectionId& connectionId, const std::string& browserId,
                                         std::int64_t protocolVersion, const Protocol::BrowserMetadata& metadata,
                                         const std::vector<Protocol::Page>& pages, UtcTime connectedAt,
                                         const std::string& extensionId);

    // Stores the page for the browser of the connection; true when its page id was new. False, and
    // nothing stored, for a connection that is not registered.
    bool Upsert(const ConnectionId& connectionId, const Protocol::Page& page);

    // True when the page was known to the browser of the connection and is now removed.
    bool Remove(const ConnectionId& connectionId, std::string_view pageId);

    // Forgets the connection and the browser it served. A replaced or unknown connection changes nothing.
    void Disconnect(const ConnectionId& connectionId);

    // The browsers the scope lets the caller see, ordered by browser id.
    std::vector<Protocol::BrowserInfo> ListBrowsers(const RelayScope& scope) const;

    // The pages of a visible browser ordered by window id, index, then page id; else BROWSER_NOT_FOUND.
    PagesResult ListPages(const RelayScope& scope, std::string_view browserId) const;

    // The address of one page of a visible browser as last reported; nothing when the browser or
    // the page is not there.
    std::optional<std::string> PageUrl(const RelayScope& scope, std::string_view browserId,
                                       std::string_view pageId) const;

    // The route of a command for one page: PAGE_NOT_FOUND when the visible browser lacks the page,
    // BROWSER_NOT_FOUND when the browser is not connected or hidden by the scope.
    RouteResult Route(const RelayScope& scope, std::string_view browserId, std::string_view pageId) const;

    // The route of a command for the browser as a whole.
    RouteResult RouteBrowser(const RelayScope& scope, std::string_view browserId) const;

    // "yyyy-MM-dd'T'HH:mm:ss.fff'Z'", the form of a connection time.
    static std::string FormatConnectedAt(UtcTime time);

private:
    // The entry when the browser is registered and the scope allows it; under the lock.
    const Entry* Visible(const RelayScope& scope, std::string_view browserId) const;
    // The entry registered on `connectionId`, or nullptr; under the lock.
    Entry* EntryOf(const ConnectionId& connectionId);

    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> browsers_;
    std::unordered_map<ConnectionId, std::string, boost::hash<ConnectionId>> connections_;
};

} // namespace Tovra::Bridge::Registry
