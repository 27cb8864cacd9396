#pragma once

// The one UTF-8 reader of the code base: the JSON writer's escaping, the validation lengths,
// the pairing code's white space, the extension link's text frames and the upload paths all
// walk UTF-8 through these, so "well-formed" means the same everywhere.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Tovra::Bridge::Protocol {

// Decodes the well-formed UTF-8 sequence that starts at text[at] (at < text.size()): its length
// in bytes (1 to 4) with its code point in `point`, or 0 when the bytes there are not one (stray
// or missing continuation byte, overlong form, encoded surrogate, above U+10FFFF, cut short).
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& point) noexcept;

// Whether every byte of `text` belongs to a well-formed sequence (see DecodeUtf8).
bool IsWellFormedUtf8(std::string_view text) noexcept;

// Length of a well-formed UTF-8 text in UTF-16 code units (a character above U+FFFF counts twice).
std::int64_t Utf16Length(std::string_view text) noexcept;

// Length of a well-formed UTF-8 text in Unicode scalar values (a character above U+FFFF counts once).
std::int64_t ScalarCount(std::string_view text) noexcept;

} // namespace Tovra::Bridge::Protocol
