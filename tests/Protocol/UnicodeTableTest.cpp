#include "Protocol/UnicodeTable.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::Protocol {
namespace {

struct UnicodeCase {
    char32_t Cp;
    bool Unassigned;
};

// Characters new in Unicode 16.0 must stay literal; noncharacters and holes must be escaped.
TEST(UnicodeTableTest, KnownCodePoints) {
    const UnicodeCase cases[] = {
        {U'\u0897', false},                  // Arabic pepet, new in 16.0
        {U'\u1C89', false},                  // Cyrillic capital tje, new in 16.0
        {U'\u2FFF', false},                  // ideographic description character, new in 16.0
        {U'\uA7CB', false},                  // Latin capital ramshorn, new in 16.0
        {U'A', false},      {0x0000, false}, // control (Cc), handled by its own rule
        {0xD800, false},                     // surrogate (Cs), not Cn
        {0xE000, false},                     // private use (Co), not Cn
        {U'\uFFFD', false}, {0x0378, true},    {0xFDD0, true},   {0xFDEF, true},
        {0xFFFE, true},     {0xFFFF, true},    {0x10000, false}, // beyond the BMP: not this table's business
        {0xE0000, false},   {0x110000, false},
    };
    for (const UnicodeCase& c : cases) {
        EXPECT_EQ(IsUnassignedBmp(c.Cp), c.Unassigned) << std::hex << "U+" << static_cast<std::uint32_t>(c.Cp);
    }
}

// Every range edge must be found, and the neighbours of a merged range are assigned.
TEST(UnicodeTableTest, SearchFindsEveryRangeEdge) {
    const auto ranges = UnassignedBmpRanges();
    ASSERT_GT(ranges.size(), 300u);
    for (const CodePointRange& r : ranges) {
        EXPECT_TRUE(IsUnassignedBmp(r.First)) << r.First;
        EXPECT_TRUE(IsUnassignedBmp(r.Last)) << r.Last;
        if (r.First > 0) {
            EXPECT_FALSE(IsUnassignedBmp(r.First - 1u)) << r.First - 1u;
        }
        if (r.Last < 0xFFFF) {
            EXPECT_FALSE(IsUnassignedBmp(r.Last + 1u)) << r.Last + 1u;
        }
    }
}

TEST(UnicodeTableTest, SearchIsUsableAtCompileTime) {
    constexpr CodePointRange table[] = {{0x10, 0x12}, {0x20, 0x20}};
    static_assert(InRanges(table, 0x10) && InRanges(table, 0x12) && InRanges(table, 0x20));
    static_assert(!InRanges(table, 0x0F) && !InRanges(table, 0x13) && !InRanges(table, 0x21));
    static_assert(!InRanges(std::span<const CodePointRange>{}, 0x10));
}

} // namespace
} // namespace Tovra::Bridge::Protocol
