/*
 * Filters snapshot text line by line, with no state kept between calls. Find splits the text,
 * sorts each line into notes or element lines, and hands the latter to Parse, which uses Decode to
 * read the quoted name and value. The decoded texts then go through Nfc and ContainsIgnoringCase
 * against a needle that was normalised once. Unreadable parts do not fail the search: each step
 * falls back to raw text or to an absent role.
 */
#include "Mcp/RefLineFilter.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

#include "Protocol/RawJson.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

// Find sorts lines by this prefix alone; Parse checks the digits and the bracket. A line such as
// "[Ax] foo" is therefore an element line without a role, not a note.
constexpr std::string_view RefStart = "[A";
constexpr std::string_view ValueMark = " value=";
// The length of an escape: \uXXXX or a backslash and one character.
constexpr std::size_t UnicodeEscapeLength = 6;
constexpr std::size_t ShortEscapeLength = 2;

// The code points of UTF-8 text, each by its simple case folding; a malformed byte is U+FFFD.
std::u32string folded(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU indexes with int32, so bytes beyond INT32_MAX are not looked at.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // Simple folding maps one code point to one code point, so "ß" does not match "ss".
        out.push_back(static_cast<char32_t>(c < 0 ? 0xFFFD : u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    }
    return out;
}

// The line without the line-end characters "\r" the browser may leave at its end.
std::string_view withoutCarriageReturns(std::string_view piece) {
    while (piece.ends_with('\r')) {
        piece.remove_suffix(1);
    }
    return piece;
}

// True for empty text, so the caller has to rule out a missing number itself.
bool isDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

RefLineFilter::Result RefLineFilter::Find(std::string_view lines, std::optional<std::string_view> role,
                                          std::optional<std::string_view> text, std::int32_t maxResults) {
    // An absent text switches the text test off. An empty one has the same effect, because Parse
    // always gives at least one text and the empty needle is found in it.
    const auto needle = text ? std::optional<std::string>(Nfc(*text)) : std::nullopt;
    Result result;
    std::size_t start = 0;
    // The last line needs no line end: for "a\nb" start goes 0, 2, 4 and the loop stops at 4 > 3.
    // A start equal to the size gives an empty piece, which is skipped.
    while (start <= lines.size()) {
        const auto stop = std::min(lines.find('\n', start), lines.size());
        const auto piece = withoutCarriageReturns(lines.substr(start, stop - start));
        start = stop + 1;
        if (piece.empty()) {
            continue;
        }
        if (!piece.starts_with(RefStart)) {
            result.Notes.emplace_back(piece);
            continue;
        }
        const auto parsed = Parse(piece);
        // A line whose role could not be read fails whatever role is asked for.
        if (role && (!parsed.Role || *parsed.Role != *role)) {
            continue;
        }
        if (needle && std::none_of(parsed.Texts.begin(), parsed.Texts.end(), [&](const std::string& candidate) {
                return ContainsIgnoringCase(Nfc(candidate), *needle);
            })) {
            continue;
        }
        // Counts matches beyond maxResults too, and stays at INT32_MAX instead of overflowing.
        if (result.Total < INT32_MAX) {
            ++result.Total;
        }
        // Compared as signed 64-bit, so a zero or negative maxResults keeps no lines while Total
        // still counts.
        if (static_cast<std::int64_t>(result.Matches.size()) < maxResults) {
            result.Matches.emplace_back(piece);
        }
    }
    return result;
}

RefLineFilter::Parsed RefLineFilter::Parse(std::string_view line) {
    const auto close = line.find(']');
    if (close == std::string_view::npos) {
        return Parsed{std::nullopt, {std::string()}};
    }
    const auto afterClose = std::string(line.substr(close + 1));
    // For `[A12] button "OK"` close is 4 and the role starts at 6. "[A]" has close 2 and is
    // refused by the first test, which also keeps the length subtraction from wrapping.
    if (close <= RefStart.size() || !isDigits(line.substr(RefStart.size(), close - RefStart.size())) ||
        close + 1 >= line.size() || line[close + 1] != ' ') {
        return Parsed{std::nullopt, {afterClose}};
    }
    const auto roleStart = close + 2;
    const auto roleEnd = line.find(' ', roleStart);
    if (roleEnd == std::string_view::npos || roleEnd == roleStart) {
        return Parsed{std::nullopt, {afterClose}};
    }
    std::string role(line.substr(roleStart, roleEnd - roleStart));
    const auto rest = line.substr(roleEnd + 1);
    auto name = Decode(rest, 0);
    if (!name.Text) {
        return Parsed{std::move(role), {std::string(rest)}};
    }
    // A decoded name ends within rest, so the subtraction cannot wrap. In `"OK" value="x"` the
    // name ends at 4, the mark takes 7 characters and the value starts at 11.
    if (rest.size() - name.End > ValueMark.size() - 1 && rest.substr(name.End, ValueMark.size()) == ValueMark) {
        const auto valueStart = name.End + ValueMark.size();
        auto value = Decode(rest, valueStart);
        return Parsed{
            std::move(role),
            {std::move(*name.Text), value.Text ? std::move(*value.Text) : std::string(rest.substr(valueStart))}};
    }
    return Parsed{std::move(role), {std::move(*name.Text)}};
}

RefLineFilter::Decoded RefLineFilter::Decode(std::string_view line, std::size_t start) {
    if (start >= line.size() || line[start] != '"') {
        return Decoded{std::nullopt, start};
    }
    std::string literal;
    std::size_t end = line.size();
    std::size_t i = start + 1;
    bool closed = false;
    while (i < line.size()) {
        if (line[i] == '"') {
            closed = true;
            break;
        }
        if (line[i] == '\\') {
            const auto skip = i + 1 < line.size() && line[i + 1] == 'u' ? UnicodeEscapeLength : ShortEscapeLength;
            if (i + skip > line.size()) {
                // Half an escape where the browser cut the line: the literal ends before it.
                break;
            }
            i += skip;
            continue;
        }
        ++i;
    }
    if (closed) {
        literal = std::string(line.substr(start, i + 1 - start));
        end = i + 1;
    } else {
        literal = std::string(line.substr(start, std::min(i, line.size()) - start)) + '"';
    }
    auto parsed = Protocol::RawJson::Parse(literal);
    // End is still reported for a literal the parser refuses.
    if (!parsed || !parsed->IsString()) {
        return Decoded{std::nullopt, end};
    }
    return Decoded{parsed->AsString(), end};
}

std::string RefLineFilter::Nfc(std::string_view text) {
    // ICU takes int32 lengths, so text this long is returned unchanged before any cast.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    // UTF-8 to UTF-16, strictly: malformed text is left as it is.
    std::int32_t units = 0;
    // Each conversion runs twice: first without a buffer to learn the length, where the overflow
    // status is the expected answer, then into a buffer of that size. The status is reset in
    // between because ICU functions do nothing when handed a failure.
    u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<std::int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return std::string(text);
    }
    status = U_ZERO_ERROR;
    std::u16string source(static_cast<std::size_t>(units), u'\0');
    u_strFromUTF8(source.data(), units, nullptr, text.data(), static_cast<std::int32_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    // Text already in form C skips the remaining conversions.
    if (unorm2_isNormalized(nfc, source.data(), units, &status) && U_SUCCESS(status)) {
        return std::string(text);
    }
    status = U_ZERO_ERROR;
    const auto normalisedUnits = unorm2_normalize(nfc, source.data(), units, nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return std::string(text);
    }
    status = U_ZERO_ERROR;
    std::u16string normalised(static_cast<std::size_t>(normalisedUnits), u'\0');
    unorm2_normalize(nfc, source.data(), units, normalised.data(), normalisedUnits, &status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    std::int32_t bytes = 0;
    u_strToUTF8(nullptr, 0, &bytes, normalised.data(), normalisedUnits, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return std::string(text);
    }
    status = U_ZERO_ERROR;
    std::string out(static_cast<std::size_t>(bytes), '\0');
    u_strToUTF8(out.data(), bytes, nullptr, normalised.data(), normalisedUnits, &status);
    return U_FAILURE(status) ? std::string(text) : out;
}

// Does not normalise, so callers pass both sides through Nfc first. Malformed bytes fold to the
// same replacement character and hence match each other.
bool RefLineFilter::ContainsIgnoringCase(std::string_view haystack, std::string_view needle) {
    return folded(haystack).find(folded(needle)) != std::u32string::npos;
}

} // namespace Tovra::Bridge::Mcp
