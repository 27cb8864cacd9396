#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Tovra::Bridge::Mcp {

// A decimal number held exactly: a sign, a run of digits and a power of ten. The tools convert
// decimal arguments into the wire protocol's integer units with it (and back), so that 1.005
// device pixels are 100.5 percent before rounding, not the 100.49999... a binary multiply gives.
class DecimalNumber {
public:
    // Zero.
    DecimalNumber() = default;

    // The decimal of at most 15 significant digits nearest to `value`, which must be finite
    // (std::invalid_argument otherwise).
    static DecimalNumber Of(double value);
    static DecimalNumber OfInteger(std::int64_t value);

    // The same number times 10^power, exactly.
    [[nodiscard]] DecimalNumber Shifted(int power) const;
    // The nearest integer, halves away from zero; nothing when it does not fit a signed 64-bit integer.
    [[nodiscard]] std::optional<std::int64_t> RoundedHalfAwayFromZero() const;

    // The exact value in plain notation: "-0.000001", "1.5", "150", "0".
    [[nodiscard]] std::string PlainText() const;
    // A JSON number with the fewest digits that read back to the floating-point value nearest to
    // this decimal, in plain notation: 1.5 for 150 / 100, 2 for 200 / 100, 0.000001 for 1 / 10^6.
    [[nodiscard]] std::string ShortestJson() const;

    [[nodiscard]] bool IsNegative() const noexcept { return negative_; }

private:
    DecimalNumber(bool negative, std::string digits, int exponent);

    bool negative_ = false;
    // No leading or trailing zeros; empty for zero (which is never negative).
    std::string digits_;
    // The value is digits_ times 10^exponent_.
    int exponent_ = 0;
};

} // namespace Tovra::Bridge::Mcp
