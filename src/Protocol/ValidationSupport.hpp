#pragma once

// The three kinds of value check that every record's rules are made of, with their exact
// violation texts. Used by the generated per-record rules; other code asks
// ProtocolValidation::FirstViolation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Protocol/Utf8.hpp"
#include "Tovra/Bridge/Protocol/Enums.hpp"

namespace Tovra::Bridge::Protocol {

// The text of a pattern as it is in force on this platform (quoted in violations).
std::string_view PatternText(Pattern pattern) noexcept;
// Whole-string match. A text that is not well-formed UTF-8 never matches.
bool Matches(Pattern pattern, std::string_view text);

inline constexpr std::int64_t MaxSafeInteger = 9007199254740991;

std::optional<std::string> Str(std::string_view value, std::optional<Pattern> pattern, std::optional<std::int32_t> max,
                               std::string_view name);
inline std::optional<std::string> Str(const std::string& value, std::optional<Pattern> pattern,
                                      std::optional<std::int32_t> max, std::string_view name) {
    return Str(std::string_view(value), pattern, max, name);
}
inline std::optional<std::string> Str(const std::optional<std::string>& value, std::optional<Pattern> pattern,
                                      std::optional<std::int32_t> max, std::string_view name) {
    if (!value) return std::nullopt;
    return Str(std::string_view(*value), pattern, max, name);
}

std::optional<std::string> Int(std::int64_t value, std::optional<std::int64_t> min, std::optional<std::int64_t> max,
                               std::string_view name);
inline std::optional<std::string> Int(const std::optional<std::int64_t>& value, std::optional<std::int64_t> min,
                                      std::optional<std::int64_t> max, std::string_view name) {
    if (!value) return std::nullopt;
    return Int(*value, min, max, name);
}

std::optional<std::string> CountViolation(std::size_t count, std::int32_t max, std::int32_t min, std::string_view name);

// The list check: count first, then the items in order (items of enumeration lists are
// only counted: pass nullptr as the item rule).
template <class T, class Item>
std::optional<std::string> Each(const std::vector<T>& items, std::int32_t max, std::int32_t min, std::string_view name,
                                Item item) {
    if (auto v = CountViolation(items.size(), max, min, name)) return v;
    if constexpr (!std::is_same_v<Item, std::nullptr_t>) {
        for (const auto& element : items)
            if (auto v = item(element)) return v;
    }
    return std::nullopt;
}

template <class T, class Item>
std::optional<std::string> Each(const std::optional<std::vector<T>>& items, std::int32_t max, std::int32_t min,
                                std::string_view name, Item item) {
    if (!items) return std::nullopt;
    return Each(*items, max, min, name, item);
}

namespace Text {
inline std::string Bool(bool value) { return value ? "True" : "False"; }
inline std::string ListLabel(std::string_view element) { return "List<" + std::string(element) + ">"; }
} // namespace Text

} // namespace Tovra::Bridge::Protocol
