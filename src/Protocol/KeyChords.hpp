#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Tovra/Bridge/Protocol/Enums.hpp"
#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Protocol {

// Keys as people write them ("Enter", "Shift+Tab", "Control+Shift+ArrowLeft", "F5"), parsed into
// one of the named keys every extension knows or, for anything else, a chord of a DOM key code
// and a modifier mask, which only newer extensions take. The named key wins where both fit, so
// the common keys keep working with older extensions.
class KeyChords {
public:
    // The modifier bits, as CMD_POINTER's and KeyChord's masks carry them.
    static constexpr std::int32_t Alt = 1;
    static constexpr std::int32_t Control = 2;
    static constexpr std::int32_t Meta = 4;
    static constexpr std::int32_t Shift = 8;

    // Exactly one of the two is set.
    struct Parsed {
        std::optional<KeyName> Key;
        std::optional<KeyChord> Chord;
        bool operator==(const Parsed&) const = default;
    };

    // The named key or chord of `text`, or nothing when it is no supported key or combination.
    // Never throws for a text; the first use throws std::logic_error "<KeyName> does not parse"
    // when the named keys' wire strings and the tables disagree.
    static std::optional<Parsed> Parse(std::string_view text);

    // (code, modifier mask) of `text`: modifiers joined with "+" (each at most once), then one key.
    static std::optional<std::pair<std::string, std::int32_t>> Split(std::string_view text);

    // The DOM key code of one key name: a letter in either case, a digit, F1-F12 or one of the 15
    // named keys; nothing otherwise ("f5", "enter", "Esc", "F0" and "F13" included).
    static std::optional<std::string> Code(std::string_view part);

    // The bit of one modifier name (exact letter case), or nothing.
    static std::optional<std::int32_t> ModifierBit(std::string_view name);

    // A named key as people write it: "controlA" gives "Control+A", "shiftTab" "Shift+Tab",
    // "arrowUp" "ArrowUp".
    static std::string McpName(KeyName key);
};

} // namespace Tovra::Bridge::Protocol
