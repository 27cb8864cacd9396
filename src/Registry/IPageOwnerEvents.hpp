#pragma once

#include <set>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Registry {

// What the extension session tells page ownership about a browser's pages, so that owners of
// pages that are gone are dropped and a page opened from an owned page inherits its owner. The
// tool surface's page owners implement it; every call is short and takes only the owners' lock.
class IPageOwnerEvents {
public:
    virtual ~IPageOwnerEvents() = default;

    // The browser registered with exactly these pages: drop the owner of every other page of it.
    virtual void Retain(std::string_view browserId, const std::set<std::string, std::less<>>& pageIds) = 0;
    // A page new to the browser was opened from `openerPageId`.
    virtual void Opened(std::string_view browserId, std::string_view pageId, std::string_view openerPageId) = 0;
    // The page was closed.
    virtual void Forget(std::string_view browserId, std::string_view pageId) = 0;

protected:
    IPageOwnerEvents() = default;
    IPageOwnerEvents(const IPageOwnerEvents&) = delete;
    IPageOwnerEvents& operator=(const IPageOwnerEvents&) = delete;
};

} // namespace Tovra::Bridge::Registry
