/*
 * Reads UTF-8 in two ways: a strict decoder that takes one sequence at a time, which the
 * well-formedness check calls until the text ends or a sequence fails, and a quick counter that
 * looks only at the class of each byte. The counter does not validate, so its lengths hold only
 * for text that is already well formed.
 */
#include "Protocol/Utf8.hpp"

#include <cstdint>
#include <cstring>

namespace Tovra::Bridge::Protocol {

std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& point) noexcept {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return 0; // a continuation byte, an overlong two-byte lead (C0, C1) or beyond U+10FFFF
    }
    // Subtracting cannot wrap, since `at` is below the size; past this test text[at + k] stays in
    // range.
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0u) != 0x80u) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3Fu);
    }
    // The lead byte alone lets some bad values through: E0 80 80 yields 0, ED A0 80 yields 0xD800
    // and F4 90 80 80 yields 0x110000.
    if ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
        (length == 4 && (value < 0x10000 || value > 0x10FFFF))) {
        return 0;
    }
    point = value;
    return length;
}

bool IsWellFormedUtf8(std::string_view text) noexcept {
    std::size_t at = 0;
    char32_t point = 0;
    while (at < text.size()) {
        const std::size_t length = DecodeUtf8(text, at, point);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

namespace {

// The one walk behind both lengths: a unit per code point, and one more for those above U+FFFF
// when counting UTF-16.
std::int64_t countUnits(std::string_view text, bool pairsCountTwice) noexcept {
    std::int64_t units = 0;
    std::size_t at = 0;
    // Eight ASCII bytes at a step are eight units.
    while (text.size() - at >= sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, sizeof(word));
        // A set top bit marks a non-ASCII byte; this word and all the text after it go to the byte
        // loop.
        if ((word & 0x8080808080808080u) != 0) {
            break;
        }
        units += sizeof(word);
        at += sizeof(word);
    }
    for (const char ch : text.substr(at)) {
        const auto c = static_cast<unsigned char>(ch);
        // Each byte that is not a continuation starts a code point: F0 9F 98 80 adds 1 here and,
        // for UTF-16, 1 more below.
        if ((c & 0xC0) != 0x80) ++units;
        if (pairsCountTwice && c >= 0xF0) ++units;
    }
    return units;
}

} // namespace

std::int64_t Utf16Length(std::string_view text) noexcept { return countUnits(text, true); }

std::int64_t ScalarCount(std::string_view text) noexcept { return countUnits(text, false); }

} // namespace Tovra::Bridge::Protocol
