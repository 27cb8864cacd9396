#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Protocol {

// Comparisons that ignore the case of ASCII letters only (ordinal otherwise), as host names,
// header names, URI schemes and log categories are compared.
constexpr char AsciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLowerAscii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
    return lower;
}

constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

constexpr bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

constexpr bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && EqualsIgnoreAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// `text` without the characters of `set` at either end.
constexpr std::string_view TrimAny(std::string_view text, std::string_view set) noexcept {
    const std::size_t first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

// HTTP's optional white space (spaces and tabs) around a header value or a list item.
constexpr std::string_view TrimSpacesAndTabs(std::string_view text) noexcept { return TrimAny(text, " \t"); }

// ASCII white space (space, tab, CR, LF, VT, FF) around a text read from a file.
constexpr std::string_view TrimAsciiWhiteSpace(std::string_view text) noexcept { return TrimAny(text, " \t\r\n\v\f"); }

} // namespace Tovra::Bridge::Protocol
