#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Tovra::Bridge::Registry {

// Which browsers one caller may see. Three states, kept apart: no scope (every browser), one relay
// (only the browsers connected through that relay), and hide-all (no browser at all: a hosted-mode
// caller without a relay). A value carried explicitly with the call, never a thread-local.
class RelayScope {
public:
    // No scope: the default.
    RelayScope() = default;

    static RelayScope Unscoped() { return RelayScope(); }
    // Only browsers whose extension id is "relay:" + `relayId`. An empty id is the hide-all scope.
    static RelayScope ForRelay(std::string relayId);
    static RelayScope HideAll() { return RelayScope(State{Hidden{}}); }
    // The scope of a call from the relay claim of its token: none -> no scope, empty -> hide-all,
    // else that relay.
    static RelayScope FromRelayId(std::optional<std::string> relayId);

    // Whether a scope is in force (one relay or hide-all).
    [[nodiscard]] bool IsActive() const noexcept { return !std::holds_alternative<Unbounded>(state_); }
    [[nodiscard]] bool HidesAll() const noexcept { return std::holds_alternative<Hidden>(state_); }
    // The relay of a one-relay scope; nothing for the other two states.
    [[nodiscard]] std::optional<std::string_view> RelayId() const noexcept;

    // Whether a browser reached with `extensionId` may be seen under this scope: always without a
    // scope, never under hide-all, else exactly when it is "relay:" + the relay id (case-sensitive).
    [[nodiscard]] bool Allows(std::string_view extensionId) const noexcept;

    bool operator==(const RelayScope&) const = default;

private:
    struct Unbounded {
        bool operator==(const Unbounded&) const = default;
    };
    struct OneRelay {
        std::string Id;
        bool operator==(const OneRelay&) const = default;
    };
    struct Hidden {
        bool operator==(const Hidden&) const = default;
    };
    using State = std::variant<Unbounded, OneRelay, Hidden>;

    explicit RelayScope(State state) : state_(std::move(state)) {}

    State state_;
};

} // namespace Tovra::Bridge::Registry
