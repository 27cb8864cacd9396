#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Mcp {

// Searches the lines of a snapshot for element lines by role and text. An element line reads
// [A<digits>] <role> "<name>"[ value="<value>"][ hints...], the name and value as JSON string
// literals that the browser may have cut (no closing quote, or half an escape at the end). The
// text is found in the name or value only, never in the hints after them, after both sides are
// put in Unicode normalisation form C and case-folded, so a composed and a decomposed letter, in
// either case, are the same text. Lines that are no element lines are the frames the browser
// did not read.
class RefLineFilter {
public:
    struct Result {
        // The matching element lines, at most the number asked for, in page order.
        std::vector<std::string> Matches;
        // How many element lines match.
        std::int32_t Total = 0;
        // Every non-empty line that is not an element line, in page order.
        std::vector<std::string> Notes;
        bool operator==(const Result&) const = default;
    };

    struct Parsed {
        // None when the line has no readable role.
        std::optional<std::string> Role;
        // The name and, when present, the value; or the one text after "]" of a line without a role.
        std::vector<std::string> Texts;
        bool operator==(const Parsed&) const = default;
    };

    struct Decoded {
        // None when no JSON string literal starts there, or the literal does not read as one.
        std::optional<std::string> Text;
        // The position after the literal (the end of the line for a cut one).
        std::size_t End = 0;
        bool operator==(const Decoded&) const = default;
    };

    // `role` matches exactly; `text` is found inside the name or value, ignoring case.
    static Result Find(std::string_view lines, std::optional<std::string_view> role,
                       std::optional<std::string_view> text, std::int32_t maxResults);
    static Parsed Parse(std::string_view line);
    // The JSON string literal that starts at byte `start` of `line`, a cut one closed at the cut.
    static Decoded Decode(std::string_view line, std::size_t start);
    // `text` in normalisation form C, or unchanged when it is no well-formed UTF-8.
    static std::string Nfc(std::string_view text);
    // Whether `haystack` contains `needle`, each code point compared by its simple case folding.
    static bool ContainsIgnoringCase(std::string_view haystack, std::string_view needle);
};

} // namespace Tovra::Bridge::Mcp
