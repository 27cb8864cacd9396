/*
 * Turns a written key combination into either a named key or a chord of key code and modifier
 * mask. Parse sends the text through Split, which peels modifiers off the front and leaves the
 * last part to Code, and then looks the resulting pair up in a table of the named keys. That table
 * is built on first use by running each named key's written form through the same Split, so both
 * sides of the lookup have the same shape.
 */
#include "Protocol/KeyChords.hpp"

#include <array>
#include <cctype>
#include <map>
#include <stdexcept>

#include "Protocol/Utf8.hpp"

namespace Tovra::Bridge::Protocol {

namespace {

using KeyNames = EnumTraits<KeyName>::Converter;

constexpr std::size_t MaxTextLength = 64;

constexpr std::array<std::pair<std::string_view, std::int32_t>, 4> Modifiers = {{
    {"Alt", KeyChords::Alt},
    {"Control", KeyChords::Control},
    {"Meta", KeyChords::Meta},
    {"Shift", KeyChords::Shift},
}};

constexpr std::array<std::string_view, 15> NamedKeys = {"Enter",  "Escape",  "Tab",       "Backspace", "Delete",
                                                        "Insert", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
                                                        "Home",   "End",     "PageUp",    "PageDown",  "Space"};

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

using LegacyTable = std::map<std::pair<std::string, std::int32_t>, KeyName>;

// Derived from the named keys' wire strings, so that the wire table and this one cannot drift.
LegacyTable buildLegacyTable() {
    LegacyTable table;
    // The cast relies on the enumerators running from 0 to Count - 1 without gaps.
    for (std::size_t i = 0; i < KeyNames::Count; ++i) {
        const auto key = static_cast<KeyName>(i);
        auto split = KeyChords::Split(KeyChords::McpName(key));
        if (!split) {
            throw std::logic_error(std::string(KeyNames::EnumeratorName(key)) + " does not parse");
        }
        // An existing entry is kept, so if two named keys split to the same pair, the one with the
        // lower enumerator value would win.
        table.emplace(std::move(*split), key);
    }
    return table;
}

const LegacyTable& legacyTable() {
    // Should the build throw, the static stays unset and the next call builds again, so the error
    // repeats instead of leaving a half-filled table.
    static const LegacyTable table = buildLegacyTable();
    return table;
}

} // namespace

std::optional<std::int32_t> KeyChords::ModifierBit(std::string_view name) {
    for (const auto& [modifier, bit] : Modifiers) {
        if (modifier == name) {
            return bit;
        }
    }
    return std::nullopt;
}

std::optional<std::string> KeyChords::Code(std::string_view part) {
    if (part.size() == 1) {
        const char c = part[0];
        if ((c >= 'a' && c <= 'z') || isUpper(c)) {
            return std::string("Key") + upper(c);
        }
        if (c >= '0' && c <= '9') {
            return std::string("Digit") + c;
        }
    }
    if (part.size() == 2 && part[0] == 'F' && part[1] >= '1' && part[1] <= '9') {
        return std::string(part);
    }
    if (part == "F10" || part == "F11" || part == "F12") {
        return std::string(part);
    }
    for (const auto named : NamedKeys) {
        if (named == part) {
            return std::string(part);
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::int32_t>> KeyChords::Split(std::string_view text) {
    if (text.empty() || static_cast<std::size_t>(Utf16Length(text)) > MaxTextLength) {
        return std::nullopt;
    }
    std::int32_t mask = 0;
    std::string_view rest = text;
    for (auto plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
        const auto bit = ModifierBit(rest.substr(0, plus));
        // "Shift+Shift+A" stops here because bit 8 is already in the mask. Order is free:
        // "Control+Shift+A" and "Shift+Control+A" both give 2 + 8 = 10.
        if (!bit || (mask & *bit) != 0) {
            return std::nullopt;
        }
        mask |= *bit;
        rest = rest.substr(plus + 1);
    }
    // The part after the last plus must be a key, so "Shift+" fails here on an empty rest, while a
    // lone "+" already failed above on an empty modifier name.
    auto code = Code(rest);
    if (!code) {
        return std::nullopt;
    }
    return std::pair{std::move(*code), mask};
}

std::optional<KeyChords::Parsed> KeyChords::Parse(std::string_view text) {
    // Fetched before the text is looked at, so a table that cannot be built shows on the first
    // call even when the text is no key.
    const auto& legacy = legacyTable();
    auto split = Split(text);
    if (!split) {
        return std::nullopt;
    }
    if (const auto found = legacy.find(*split); found != legacy.end()) {
        return Parsed{found->second, std::nullopt};
    }
    return Parsed{std::nullopt, KeyChord{std::move(split->first), split->second}};
}

std::string KeyChords::McpName(KeyName key) {
    const std::string wire(KeyNames::ToWire(key));
    for (const std::string_view prefix : {"control", "shift"}) {
        // The capital after the prefix marks where the modifier ends; a wire string that merely
        // begins with the same letters falls through and only gets its first letter raised.
        if (wire.size() > prefix.size() && wire.starts_with(prefix) && isUpper(wire[prefix.size()])) {
            return upper(prefix[0]) + std::string(prefix.substr(1)) + "+" + wire.substr(prefix.size());
        }
    }
    return upper(wire[0]) + wire.substr(1);
}

} // namespace Tovra::Bridge::Protocol
