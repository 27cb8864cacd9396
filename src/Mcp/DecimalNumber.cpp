/*
 * Converts doubles and integers to a sign, a digit string and a power of ten, and from there to
 * rounded integers or text. The factories pass through the private constructor, which normalises
 * the digits, and the other methods rely on that form, with an empty string meaning zero. Scaling
 * only changes the exponent, so precision is lost only on entry in Of and on exit in rounding or
 * in ShortestJson.
 */
#include "Mcp/DecimalNumber.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Tovra::Bridge::Mcp {

namespace {

// 15 significant digits: every decimal of that many digits survives a trip through a double.
constexpr int SignificantDigits = 15;

// std::from_chars accepts a minus sign but no plus, so the caller removes a leading "+" first.
int readExponent(std::string_view text) {
    int exponent = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), exponent);
    if (error != std::errc() || stop != text.data() + text.size()) {
        throw std::logic_error("the scientific form of a double has no exponent");
    }
    return exponent;
}

} // namespace

DecimalNumber::DecimalNumber(bool negative, std::string digits, int exponent) {
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        return; // zero, without a sign
    }
    const auto last = digits.find_last_not_of('0');
    // Dropped trailing zeros move into the exponent; leading ones carry no value. "1500" with
    // exponent -3 becomes "15" with exponent -1, still 1.5.
    exponent += static_cast<int>(digits.size() - 1 - last);
    digits_ = digits.substr(first, last - first + 1);
    exponent_ = exponent;
    negative_ = negative;
}

DecimalNumber DecimalNumber::Of(double value) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument("a decimal number must be finite");
    }
    // "d.ddddddddddddddde+XX": the exact binary value rounded to 15 significant digits.
    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, SignificantDigits - 1);
    if (error != std::errc()) {
        throw std::logic_error("a double did not fit its scientific form");
    }
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const bool negative = text.front() == '-';
    // Negative zero also arrives with a minus sign; the constructor drops it.
    if (negative) {
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    auto exponentText = text.substr(e + 1);
    if (!exponentText.empty() && exponentText.front() == '+') {
        exponentText.remove_prefix(1);
    }
    // Removing the point turns the digits into an integer 10^14 times larger, which the exponent
    // makes up for. 1.005 gives "100500000000000" with exponent -14, normalised to "1005" with
    // exponent -3.
    return DecimalNumber(negative, std::move(digits), readExponent(exponentText) - (SignificantDigits - 1));
}

DecimalNumber DecimalNumber::OfInteger(std::int64_t value) {
    const bool negative = value < 0;
    // The magnitude in unsigned arithmetic, so that the smallest int64 has one too.
    const auto magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return DecimalNumber(negative, std::to_string(magnitude), 0);
}

DecimalNumber DecimalNumber::Shifted(int power) const {
    return DecimalNumber(negative_, digits_, digits_.empty() ? 0 : exponent_ + power);
}

std::optional<std::int64_t> DecimalNumber::RoundedHalfAwayFromZero() const {
    if (digits_.empty()) {
        return 0;
    }
    std::string whole;
    bool roundUp = false;
    if (exponent_ >= 0) {
        // The largest int64 has 19 digits. Testing the length first also avoids building a huge
        // run of zeros for a large exponent.
        if (digits_.size() + static_cast<std::size_t>(exponent_) > 19) {
            return std::nullopt;
        }
        whole = digits_ + std::string(static_cast<std::size_t>(exponent_), '0');
    } else {
        // The number of digits before the point, zero or negative for a value below 1. For 100.5,
        // "1005" with exponent -1, it is 3: whole is "100", the next digit is 5, and the result is
        // 101. For 0.5 it is 0 and the first digit rounds up to 1; for 0.05 it is -1, which is
        // below a half whatever the digit.
        const auto wholeDigits = static_cast<std::int64_t>(digits_.size()) + exponent_;
        if (wholeDigits > 19) {
            return std::nullopt;
        }
        whole = wholeDigits > 0 ? digits_.substr(0, static_cast<std::size_t>(wholeDigits)) : "0";
        // The first digit after the point decides: 5 or more is at least a half.
        roundUp = wholeDigits >= 0 && digits_[static_cast<std::size_t>(wholeDigits)] >= '5';
    }
    std::uint64_t magnitude = 0;
    const auto [stop, error] = std::from_chars(whole.data(), whole.data() + whole.size(), magnitude);
    if (error != std::errc() || stop != whole.data() + whole.size()) {
        return std::nullopt;
    }
    // The negative side reaches one further, to 2^63.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative_ ? 1 : 0);
    // Lowering the limit instead of raising the magnitude first leaves room for the increment
    // below.
    if (magnitude > limit - (roundUp ? 1 : 0)) {
        return std::nullopt;
    }
    magnitude += roundUp ? 1 : 0;
    // Negated while unsigned, because a magnitude of 2^63 has no positive int64 form.
    return negative_ ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::string DecimalNumber::PlainText() const {
    if (digits_.empty()) {
        return "0";
    }
    std::string text = negative_ ? "-" : "";
    if (exponent_ >= 0) {
        return text + digits_ + std::string(static_cast<std::size_t>(exponent_), '0');
    }
    // Digits before the point. "15" with exponent -1 gives 1 and "1.5"; "1" with exponent -6 gives
    // -5, so five zeros follow "0." and the text is "0.000001".
    const auto wholeDigits = static_cast<std::int64_t>(digits_.size()) + exponent_;
    if (wholeDigits > 0) {
        const auto split = static_cast<std::size_t>(wholeDigits);
        return text + digits_.substr(0, split) + "." + digits_.substr(split);
    }
    return text + "0." + std::string(static_cast<std::size_t>(-wholeDigits), '0') + digits_;
}

std::string DecimalNumber::ShortestJson() const {
    const auto exact = PlainText();
    double value = 0;
    // Parsing the exact text gives the double nearest to the decimal, without the error that
    // scaling a double by a power of ten could add.
    const auto [stop, error] = std::from_chars(exact.data(), exact.data() + exact.size(), value);
    if (error != std::errc() || stop != exact.data() + exact.size()) {
        throw std::out_of_range("a decimal number is beyond the range of a double");
    }
    // Room for fixed notation, where the largest double needs 309 digits before the point.
    char buffer[400];
    // Plain notation (0.000001, not 1e-06): the shortest digits that read back, without an exponent.
    const auto [end, written] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (written != std::errc()) {
        throw std::logic_error("a double did not fit its shortest form");
    }
    return std::string(buffer, end);
}

} // namespace Tovra::Bridge::Mcp
