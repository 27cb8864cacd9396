#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"

namespace Tovra::Bridge::Protocol {
class JsonWriter;
}

namespace Tovra::Bridge::ActionLog {

// The small texts the action log is made of: its strict escaping, its hashes and its dates.
class ActionText {
public:
    ActionText() = delete;

    using Day = std::chrono::sys_days;

    // `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD; an encoded
    // surrogate (ED A0..BF xx, an unpaired UTF-16 half carried through) counts as one character.
    static std::string Sanitized(std::string_view text);

    // Writes `text` as a JSON string, sanitized as above; well-formed text (nearly all) is
    // written without a copy.
    static void WriteString(Protocol::JsonWriter& json, std::string_view text);

    // The log's strict escaping of a string's body: pure ASCII out, the HTML-sensitive
    // characters " & ' + < > ` and everything outside printable ASCII as \uXXXX (upper-case
    // hexadecimal; characters above U+FFFF as their two surrogates), invalid UTF-8 as \uFFFD.
    static void AppendEscaped(std::string& out, std::string_view text);

    // Lower-case hexadecimal SHA-256 of the bytes (64 digits).
    static std::string Sha256Hex(std::string_view bytes);
    static std::string Sha256Hex(std::span<const std::uint8_t> bytes);

    // "yyyy-MM-ddTHH:mm:ss.fffZ" (milliseconds truncated).
    static std::string UtcMillis(Platform::Clock::UtcTime at);
    // "yyyy-MM-ddTHH:mm:ssZ".
    static std::string UtcSeconds(Platform::Clock::UtcTime at);
    // "yyyy-MM-dd".
    static std::string DayText(Day day);
    // The UTC day of a time.
    static Day DayOf(Platform::Clock::UtcTime at);

    // Exactly "yyyy-MM-dd" naming a real calendar day (years 0001 to 9999), else nothing.
    static std::optional<Day> ParseDay(std::string_view text);
    // Exactly "yyyy-MM-ddTHH:mm:ssZ" naming a real time, else nothing.
    static std::optional<Platform::Clock::UtcTime> ParseUtcSeconds(std::string_view text);
};

} // namespace Tovra::Bridge::ActionLog
