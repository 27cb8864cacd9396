#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "Protocol/Message.hpp"
#include "Protocol/ValidationSupport.hpp"

namespace Tovra::Bridge::Protocol {

template <class T>
concept HasRules = requires(const T& value) {
    { FirstViolation(value) } -> std::same_as<std::optional<std::string>>;
};

// The first broken value rule of a record, as a short English text, or nothing.
// Never throws for a record; checks run in each record's fixed order.
class ProtocolValidation {
public:
    template <class T>
    static std::optional<std::string> FirstViolation(const T& value) {
        if constexpr (HasRules<T>) {
            return Protocol::FirstViolation(value);
        } else {
            (void)value;
            return std::nullopt; // a value of a type without rules passes
        }
    }
    static std::optional<std::string> FirstViolation(std::nullptr_t) { return "null value"; }
    static std::optional<std::string> FirstViolation(const IMessage& message);
    static std::optional<std::string> FirstViolation(const INativeMessage& message);
    static std::optional<std::string> FirstViolation(const IRelayMessage& message);

    static std::string_view PatternText(Pattern pattern) noexcept { return Protocol::PatternText(pattern); }
    static bool Matches(Pattern pattern, std::string_view text) { return Protocol::Matches(pattern, text); }
};

} // namespace Tovra::Bridge::Protocol
