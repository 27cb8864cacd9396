/*
 * Checks decimal arithmetic that starts from a double or an integer, moves the decimal point with
 * Shifted, and then either rounds to a 64-bit integer or writes text. The tables pair an input and
 * a power of ten with the exact result. They cover halves, negative zero, the ends of the integer
 * range and numbers too small or too large to fit.
 */
#include "Mcp/DecimalNumber.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace Tovra::Bridge::Mcp {
namespace {

TEST(DecimalNumberTest, ScalesTheNearestFifteenDigitDecimalAndRoundsHalvesAwayFromZero) {
    struct Case {
        double Value;
        int Power;
        std::int64_t Expected;
    };
    // A binary multiply would give 100.49999999999999 for 1.005 * 100, 125.49999999999999 for 1.255.
    const Case cases[] = {
        {1.005, 2, 101},      {1.255, 2, 126},   {0.125, 2, 13},        {-0.0000005, 6, -1},
        {-1.255, 2, -126},    {0.5, 2, 50},      {4, 2, 400},           {0.004, 2, 0},
        {-0.004, 2, 0},       {90, 6, 90000000}, {-180, 6, -180000000}, {12.3456785, 6, 12345679},
        {0.1 + 0.2, 1, 3}, // 0.30000000000000004 is 0.3 at 15 digits
        {99999.5, 0, 100000}, {0, 6, 0},         {-0.0, 6, 0},          {1e-300, 6, 0},
    };
    // For 1.005 and power 2 the value becomes exactly 100.5 and rounds to 101; -0.0000005 and
    // power 6 gives -0.5, which rounds to -1.
    for (const auto& c : cases) {
        EXPECT_EQ(DecimalNumber::Of(c.Value).Shifted(c.Power).RoundedHalfAwayFromZero(), c.Expected)
            << c.Value << " e" << c.Power;
    }
}

TEST(DecimalNumberTest, RoundingRefusesWhatDoesNotFitASigned64BitInteger) {
    EXPECT_EQ(DecimalNumber::OfInteger(std::numeric_limits<std::int64_t>::min()).RoundedHalfAwayFromZero(),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(DecimalNumber::OfInteger(std::numeric_limits<std::int64_t>::max()).RoundedHalfAwayFromZero(),
              std::numeric_limits<std::int64_t>::max());
    // max + 0.5 rounds up, past the range.
    EXPECT_EQ(DecimalNumber::OfInteger(std::numeric_limits<std::int64_t>::max()).Shifted(1).RoundedHalfAwayFromZero(),
              std::nullopt);
    // 1e19 is a valid decimal but lies above 9223372036854775807, so the rounding returns no
    // value. Infinity has no decimal form at all and already throws in Of.
    EXPECT_EQ(DecimalNumber::Of(1e19).RoundedHalfAwayFromZero(), std::nullopt);
    EXPECT_THROW(DecimalNumber::Of(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(DecimalNumberTest, WritesExactPlainTextAndTheShortestRoundTripNumber) {
    struct Case {
        std::int64_t Value;
        int Power;
        std::string Plain;
        std::string Shortest;
    };
    const Case cases[] = {
        {150, -2, "1.5", "1.5"},
        {200, -2, "2", "2"},
        {90000000, -6, "90", "90"},
        {-180000000, -6, "-180", "-180"},
        {12345678, -6, "12.345678", "12.345678"},
        {-1, -6, "-0.000001", "-0.000001"},
        {1, -17, "0.00000000000000001", "0.00000000000000001"},
        {123456789, -10, "0.0123456789", "0.0123456789"},
        {0, -6, "0", "0"},
        {100000, 0, "100000", "100000"},
        {50, -2, "0.5", "0.5"},
    };
    // A negative power moves the point left: 150 with -2 is 1.50, written as 1.5 without the
    // trailing zero. Both forms avoid exponents, even for 1 with -17.
    for (const auto& c : cases) {
        const auto number = DecimalNumber::OfInteger(c.Value).Shifted(c.Power);
        EXPECT_EQ(number.PlainText(), c.Plain);
        EXPECT_EQ(number.ShortestJson(), c.Shortest);
    }
    EXPECT_EQ(DecimalNumber::Of(-90).PlainText(), "-90");
    EXPECT_EQ(DecimalNumber::Of(0.5).PlainText(), "0.5");
}

} // namespace
} // namespace Tovra::Bridge::Mcp
