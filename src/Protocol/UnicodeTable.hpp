#pragma once

#include <cstdint>
#include <span>

namespace Tovra::Bridge::Protocol {

// An inclusive range of BMP code points.
struct CodePointRange {
    std::uint16_t First;
    std::uint16_t Last;
};

// Binary search over sorted, non-overlapping ranges.
constexpr bool InRanges(std::span<const CodePointRange> ranges, char32_t cp) noexcept {
    std::size_t low = 0;
    std::size_t high = ranges.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (cp < ranges[mid].First) {
            high = mid;
        } else if (cp > ranges[mid].Last) {
            low = mid + 1;
        } else {
            return true;
        }
    }
    return false;
}

// The unassigned (general category Cn) ranges of Unicode 16.0 within U+0000..U+FFFF.
std::span<const CodePointRange> UnassignedBmpRanges() noexcept;

// True when `cp` is a BMP code point that Unicode 16.0 leaves unassigned.
// Code points above U+FFFF always answer false: the writer escapes them by another rule.
bool IsUnassignedBmp(char32_t cp) noexcept;

} // namespace Tovra::Bridge::Protocol
