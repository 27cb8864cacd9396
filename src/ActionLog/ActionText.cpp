/*
 * Repairs text to well-formed UTF-8 before it is written or escaped, and converts times to and
 * from fixed-width UTC text. Both JSON writers go through one helper that makes a copy only when
 * the input is malformed. The date writers build on each other: the text with seconds is cut from
 * the text with milliseconds, which begins with the day text. The two parsers share one day
 * reader, check the length before they index, and answer with nothing instead of throwing. No
 * state is kept between calls.
 */
#include "ActionLog/ActionText.hpp"

#include <cstdio>
#include <stdexcept>

#include "Protocol/AuthCrypto.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/Utf8.hpp"

namespace Tovra::Bridge::ActionLog {

namespace {

// U+FFFD in UTF-8. It takes three bytes, so replacing single bad bytes makes the text grow: the
// reserve in Sanitized is a starting size, not a limit.
constexpr std::string_view Replacement = "\xEF\xBF\xBD";

// An encoded UTF-16 half (ED A0..BF 80..BF): what an unpaired surrogate looks like after a
// careless conversion to UTF-8. One replacement character stands for the whole of it.
bool isEncodedSurrogate(std::string_view text, std::size_t at) {
    // Three bytes must be left: in a text of 5 bytes, at = 2 passes and at = 3 fails, so the reads
    // below stay inside the text.
    if (at + 2 >= text.size()) return false;
    const auto b0 = static_cast<unsigned char>(text[at]);
    const auto b1 = static_cast<unsigned char>(text[at + 1]);
    const auto b2 = static_cast<unsigned char>(text[at + 2]);
    // ED followed by 80..9F is an ordinary character (U+D000 to U+D7FF), hence the lower bound of
    // A0 for the second byte.
    return b0 == 0xED && b1 >= 0xA0 && b1 <= 0xBF && b2 >= 0x80 && b2 <= 0xBF;
}

// Writes `value` as `width` decimal digits, zeros in front.
void putDigits(char* out, unsigned value, int width) {
    // Filled from the right: 7 with width 3 gives "007". Digits that do not fit are dropped from
    // the front, and no terminator is written.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Does no bounds check, so callers test the size first. After a failure `value` holds only the
// digits read so far and must not be used.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Reads the first ten characters and ignores what follows, so callers enforce the exact length.
std::optional<ActionText::Day> dayAt(std::string_view text) {
    int year = 0;
    int month = 0;
    int day = 0;
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !digitsAt(text, 0, 4, year) ||
        !digitsAt(text, 5, 2, month) || !digitsAt(text, 8, 2, day) || year < 1) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // The digit tests let "2023-02-29" and month 13 through; the calendar check refuses them here.
    if (!date.ok()) return std::nullopt;
    return ActionText::Day(date);
}

// `text` itself when it is well-formed UTF-8 (nearly always, and then without a copy), else its
// sanitized form, kept in `spare`.
std::string_view wellFormed(std::string_view text, std::string& spare) {
    if (Protocol::IsWellFormedUtf8(text)) return text;
    // The returned view points into `spare`, so the caller's string must live as long as the view
    // is used.
    spare = ActionText::Sanitized(text);
    return spare;
}

} // namespace

std::string ActionText::Sanitized(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII stays as it is: copy its runs at once.
        std::size_t run = i;
        while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;

        char32_t point = 0;
        // A length of 0 means that no character could be decoded here. The decoded point is not
        // used, as the bytes are copied unchanged.
        const std::size_t n = Protocol::DecodeUtf8(text, i, point);
        if (n != 0) {
            out.append(text.substr(i, n));
            i += n;
        } else if (isEncodedSurrogate(text, i)) {
            out.append(Replacement);
            i += 3;
        } else {
            out.append(Replacement);
            // Moves on by one byte only, so a good character behind a bad byte survives: C3 41
            // becomes U+FFFD and "A".
            ++i;
        }
    }
    return out;
}

void ActionText::WriteString(Protocol::JsonWriter& json, std::string_view text) {
    std::string spare;
    json.String(wellFormed(text, spare));
}

void ActionText::AppendEscaped(std::string& out, std::string_view text) {
    std::string spare;
    Protocol::AppendJsonEscapedAscii(out, wellFormed(text, spare));
}

std::string ActionText::Sha256Hex(std::string_view bytes) {
    return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string ActionText::Sha256Hex(std::span<const std::uint8_t> bytes) {
    return Protocol::AuthCrypto::Sha256Hex(bytes);
}

std::string ActionText::UtcMillis(Platform::Clock::UtcTime at) {
    // Written by hand: a line of the log carries one, and a formatted print cost more than the
    // rest of the line's fields together.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
    // Floor rounds towards the past, so even before 1970 the time of day is never negative and the
    // casts to unsigned below hold.
    const auto day = std::chrono::floor<std::chrono::days>(ms);
    const std::chrono::hh_mm_ss time(ms - day);
    std::string text = DayText(day);
    const auto date = text.size();
    // "T", "HH:mm:ss", ".fff" and "Z" make 1 + 8 + 4 + 1 = 14 characters. The offset is measured
    // because DayText can exceed ten characters.
    text.resize(date + 14);
    char* out = text.data() + date;
    out[0] = 'T';
    putDigits(out + 1, static_cast<unsigned>(time.hours().count()), 2);
    out[3] = ':';
    putDigits(out + 4, static_cast<unsigned>(time.minutes().count()), 2);
    out[6] = ':';
    putDigits(out + 7, static_cast<unsigned>(time.seconds().count()), 2);
    out[9] = '.';
    putDigits(out + 10, static_cast<unsigned>(time.subseconds().count()), 3);
    out[13] = 'Z';
    return text;
}

std::string ActionText::UtcSeconds(Platform::Clock::UtcTime at) {
    // "yyyy-MM-ddTHH:mm:ss" + ".fff" + "Z": the same text without its milliseconds.
    auto text = UtcMillis(std::chrono::floor<std::chrono::seconds>(at));
    // Counted from the end, so it also works for longer years. With 24 characters, position 19 is
    // the point, and 20 characters remain.
    return text.erase(text.size() - 5, 4);
}

std::string ActionText::DayText(Day day) {
    const std::chrono::year_month_day date(day);
    const int year = static_cast<int>(date.year());
    // putDigits has room for four digits, so year 10000 would come out as "0000", and a negative
    // year would not survive the cast.
    if (year < 0 || year > 9999) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", year, static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()));
        return buffer;
    }
    // The dashes at positions 4 and 7 are in place from the start; the digits overwrite the rest.
    std::string text(10, '-');
    putDigits(text.data(), static_cast<unsigned>(year), 4);
    putDigits(text.data() + 5, static_cast<unsigned>(date.month()), 2);
    putDigits(text.data() + 8, static_cast<unsigned>(date.day()), 2);
    return text;
}

ActionText::Day ActionText::DayOf(Platform::Clock::UtcTime at) { return std::chrono::floor<std::chrono::days>(at); }

std::optional<ActionText::Day> ActionText::ParseDay(std::string_view text) {
    if (text.size() != 10) return std::nullopt;
    return dayAt(text);
}

std::optional<Platform::Clock::UtcTime> ActionText::ParseUtcSeconds(std::string_view text) {
    // yyyy-MM-ddTHH:mm:ssZ
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    // The size test comes first because the index tests after it rely on it. Two digits cannot be
    // negative, so upper bounds are enough; 24:00:00 and a leap second of 60 are refused.
    if (text.size() != 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z' ||
        !digitsAt(text, 11, 2, hours) || !digitsAt(text, 14, 2, minutes) || !digitsAt(text, 17, 2, seconds) ||
        hours > 23 || minutes > 59 || seconds > 59) {
        return std::nullopt;
    }
    const auto day = dayAt(text.substr(0, 10));
    if (!day) return std::nullopt;
    return Platform::Clock::UtcTime(*day + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
                                    std::chrono::seconds(seconds));
}

} // namespace Tovra::Bridge::ActionLog
