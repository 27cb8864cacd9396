/*
 * Holds the table of BMP ranges behind both lookups and checks its order at compile time, because
 * the binary search could miss code points in an unsorted table.
 */
#include "Protocol/UnicodeTable.hpp"

namespace Tovra::Bridge::Protocol {

namespace {

constexpr CodePointRange kUnassignedBmp[] = {
#include "Protocol/UnicodeUnassigned.inc"
};

// The search needs sorted, disjoint ranges; merged ones keep the table minimal.
constexpr bool isSortedAndMerged(std::span<const CodePointRange> ranges) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].First > ranges[i].Last) {
            return false;
        }
        // Touching ranges fail too: after 10-20, a range from 21 is refused and one from 22
        // passes.
        if (i > 0 && ranges[i].First <= ranges[i - 1].Last + 1) {
            return false;
        }
    }
    return true;
}

static_assert(isSortedAndMerged(kUnassignedBmp), "UnicodeUnassigned.inc must hold sorted, merged ranges");

} // namespace

std::span<const CodePointRange> UnassignedBmpRanges() noexcept { return kUnassignedBmp; }

bool IsUnassignedBmp(char32_t cp) noexcept { return cp <= 0xFFFF && InRanges(kUnassignedBmp, cp); }

} // namespace Tovra::Bridge::Protocol
