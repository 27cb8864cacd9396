/*
 * Decides which browsers a call may see, by matching a browser's extension id against the scope's
 * relay. Input without a relay id means no scope, while an empty id hides everything, so ForRelay
 * never builds a one-relay scope with an empty id.
 */
#include "Registry/RelayScope.hpp"

namespace Tovra::Bridge::Registry {

namespace {
constexpr std::string_view RelayPrefix = "relay:";
}

RelayScope RelayScope::ForRelay(std::string relayId) {
    if (relayId.empty()) {
        return HideAll();
    }
    return RelayScope(State{OneRelay{std::move(relayId)}});
}

RelayScope RelayScope::FromRelayId(std::optional<std::string> relayId) {
    if (!relayId) {
        return Unscoped();
    }
    return ForRelay(std::move(*relayId));
}

std::optional<std::string_view> RelayScope::RelayId() const noexcept {
    if (const auto* relay = std::get_if<OneRelay>(&state_)) {
        return std::string_view(relay->Id);
    }
    return std::nullopt;
}

bool RelayScope::Allows(std::string_view extensionId) const noexcept {
    if (std::holds_alternative<Unbounded>(state_)) {
        return true;
    }
    if (const auto* relay = std::get_if<OneRelay>(&state_)) {
        // The sizes are compared first, so the match is exact: with relay id "ab", "relay:ab" (8
        // characters) passes and "relay:abc" (9) does not.
        return extensionId.size() == RelayPrefix.size() + relay->Id.size() && extensionId.starts_with(RelayPrefix) &&
               extensionId.substr(RelayPrefix.size()) == relay->Id;
    }
    return false;
}

} // namespace Tovra::Bridge::Registry
