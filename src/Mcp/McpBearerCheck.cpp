/*
 * Joins McpAuth's token extraction to the token store. The lookup callback returns only the name
 * McpAuth needs and keeps the whole match aside for the relay id.
 */
#include "Mcp/McpBearerCheck.hpp"

#include "Mcp/TokenStore.hpp"

#include <stdexcept>
#include <utility>

namespace Tovra::Bridge::Mcp {

McpBearerCheck::McpBearerCheck(std::shared_ptr<const TokenStore> store, bool hosted)
    : store_(std::move(store)), hosted_(hosted) {
    if (!store_) {
        throw std::invalid_argument("store is required");
    }
}

BearerResult McpBearerCheck::Check(BearerRequest& request) const {
    // Filled inside the lookup; a returned name implies a match here, so dereferencing it at the
    // end is valid.
    std::optional<TokenStore::Match> found;
    const auto name =
        McpAuth::Authenticate(request, [&](std::optional<std::string_view> presented) -> std::optional<std::string> {
            found = store_->Find(presented, hosted_);
            if (!found) {
                return std::nullopt;
            }
            return found->Name;
        });
    if (!name) {
        return BearerRefused{};
    }
    return BearerAccepted{std::move(found->Name), std::move(found->RelayId)};
}

} // namespace Tovra::Bridge::Mcp
