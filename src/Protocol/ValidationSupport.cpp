/*
 * Checks single values against limits and shared patterns, and answers with the first violation as
 * text, or with nothing when the value passes. Pattern checks go through a table of compiled
 * expressions that is built once and then shared by later calls; a violation quotes the same
 * source string that was compiled.
 */
#include "Protocol/ValidationSupport.hpp"

#include "Protocol/GeneratedTables.hpp"
#include "Protocol/Regex.hpp"

#include <utility>
#include <array>
#include <memory>

namespace Tovra::Bridge::Protocol {

namespace {

const char* inForce(const Generated::PatternEntry& entry) {
#ifdef _WIN32
    return entry.Text;
#else
    return entry.Posix != nullptr ? entry.Posix : entry.Text;
#endif
}

// The shared patterns, compiled together on first use.
const std::array<std::unique_ptr<Regex>, PatternCount>& compiled() {
    // A function-local static is initialised once, even when several threads race for the first
    // call.
    static const auto patterns = [] {
        std::array<std::unique_ptr<Regex>, PatternCount> all;
        const auto& table = Generated::Patterns();
        // Slot i holds table entry i and callers index by the enum's value, so table and enum must
        // keep the same order.
        for (std::size_t i = 0; i < table.size(); ++i) all[i] = std::make_unique<Regex>(inForce(table[i]));
        return all;
    }();
    return patterns;
}

} // namespace

std::string_view PatternText(Pattern pattern) noexcept {
    return inForce(Generated::Patterns()[static_cast<std::size_t>(pattern)]);
}

bool Matches(Pattern pattern, std::string_view text) {
    return compiled()[static_cast<std::size_t>(pattern)]->Matches(text);
}

std::optional<std::string> Str(std::string_view value, std::optional<Pattern> pattern, std::optional<std::int32_t> max,
                               std::string_view name) {
    // A text has at most as many UTF-16 units as UTF-8 bytes: only a longer one needs counting.
    if (max && std::cmp_greater(value.size(), *max) && Utf16Length(value) > *max)
        return std::string(name) + " longer than " + std::to_string(*max);
    // Reached only when the length is within the limit, so an overlong text is reported as such
    // and never run through the pattern.
    if (pattern && !Matches(*pattern, value))
        return std::string(name) + " does not match " + std::string(PatternText(*pattern));
    return std::nullopt;
}

std::optional<std::string> Int(std::int64_t value, std::optional<std::int64_t> min, std::optional<std::int64_t> max,
                               std::string_view name) {
    // Tested before min and max, so it applies even when neither is given.
    if (value < -MaxSafeInteger || value > MaxSafeInteger) return std::string(name) + " outside the safe integer range";
    if (min && value < *min) return std::string(name) + " below " + std::to_string(*min);
    if (max && value > *max) return std::string(name) + " above " + std::to_string(*max);
    return std::nullopt;
}

std::optional<std::string> CountViolation(std::size_t count, std::int32_t max, std::int32_t min,
                                          std::string_view name) {
    // The casts need limits of zero or more: a negative one would turn into a huge count.
    if (count > static_cast<std::size_t>(max))
        return std::string(name) + " has more than " + std::to_string(max) + " items";
    if (count < static_cast<std::size_t>(min))
        return std::string(name) + " has fewer than " + std::to_string(min) + " items";
    return std::nullopt;
}

} // namespace Tovra::Bridge::Protocol
