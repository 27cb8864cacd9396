/*
 * Checks how key texts such as Control+A turn into either a named key or a chord of key code and
 * modifier mask. One table ties the named keys to their wire string, display text, code and mask,
 * and runs McpName, Split and Parse over it. A second list covers Parse alone: combinations
 * without a name, modifier order, letter case and refused texts.
 */
#include "Protocol/KeyChords.hpp"

#include <gtest/gtest.h>

#include <string>

namespace Tovra::Bridge::Protocol {
namespace {

// The legacy keys as agents write them, with the code and mask each stands for.
struct LegacyRow {
    KeyName Key;
    std::string_view Wire;
    std::string_view Text;
    std::string_view Code;
    // The modifiers add up bit by bit: Alt 1, Control 2, Meta 4, Shift 8. Control with Shift is
    // therefore 10, and the four together are 15.
    std::int32_t Mask;
};

constexpr LegacyRow LegacyTable[] = {
    {KeyName::Enter, "enter", "Enter", "Enter", 0},
    {KeyName::Escape, "escape", "Escape", "Escape", 0},
    {KeyName::Tab, "tab", "Tab", "Tab", 0},
    {KeyName::ShiftTab, "shiftTab", "Shift+Tab", "Tab", 8},
    {KeyName::Backspace, "backspace", "Backspace", "Backspace", 0},
    {KeyName::Delete, "delete", "Delete", "Delete", 0},
    {KeyName::ArrowUp, "arrowUp", "ArrowUp", "ArrowUp", 0},
    {KeyName::ArrowDown, "arrowDown", "ArrowDown", "ArrowDown", 0},
    {KeyName::ArrowLeft, "arrowLeft", "ArrowLeft", "ArrowLeft", 0},
    {KeyName::ArrowRight, "arrowRight", "ArrowRight", "ArrowRight", 0},
    {KeyName::Home, "home", "Home", "Home", 0},
    {KeyName::End, "end", "End", "End", 0},
    {KeyName::PageUp, "pageUp", "PageUp", "PageUp", 0},
    {KeyName::PageDown, "pageDown", "PageDown", "PageDown", 0},
    {KeyName::Space, "space", "Space", "Space", 0},
    {KeyName::ControlA, "controlA", "Control+A", "KeyA", 2},
    {KeyName::ControlC, "controlC", "Control+C", "KeyC", 2},
    {KeyName::ControlV, "controlV", "Control+V", "KeyV", 2},
    {KeyName::ControlX, "controlX", "Control+X", "KeyX", 2},
    {KeyName::ControlZ, "controlZ", "Control+Z", "KeyZ", 2},
};

TEST(KeyChordsTest, TheLegacyTableFollowsFromTheWireStrings) {
    // A KeyName added without a row here fails at once, so the table cannot silently fall behind
    // the enumeration.
    ASSERT_EQ(std::size(LegacyTable), EnumTraits<KeyName>::Converter::Count);
    for (const auto& row : LegacyTable) {
        EXPECT_EQ(EnumTraits<KeyName>::Converter::ToWire(row.Key), row.Wire);
        EXPECT_EQ(KeyChords::McpName(row.Key), row.Text);
        // Split works on the text alone and knows no names: Shift+Tab becomes the code Tab with
        // mask 8, while Parse below turns the same text into the named key ShiftTab.
        EXPECT_EQ(KeyChords::Split(row.Text), (std::pair{std::string(row.Code), row.Mask})) << row.Text;
        EXPECT_EQ(KeyChords::Parse(row.Text), (KeyChords::Parsed{row.Key, std::nullopt})) << row.Text;
    }
}

// Builds the expected result for a text without a named key: the first member stays empty and the
// chord is filled.
KeyChords::Parsed chord(std::string code, std::int64_t modifiers) {
    return KeyChords::Parsed{std::nullopt, KeyChord{std::move(code), modifiers}};
}

TEST(KeyChordsTest, ParsePrefersTheNamedKeyAndElseGivesAChord) {
    struct Case {
        std::string Text;
        // Empty when Parse must refuse the text.
        std::optional<KeyChords::Parsed> Expected;
    };
    // Single letters match in either case (Control+a is ControlA), but modifier and key names are
    // case-sensitive, so control+A, enter and f5 are refused. A repeated modifier, an empty part,
    // a modifier alone and F0 or F13 are refused too.
    const Case cases[] = {
        {"Enter", KeyChords::Parsed{KeyName::Enter, std::nullopt}},
        {"Shift+Tab", KeyChords::Parsed{KeyName::ShiftTab, std::nullopt}},
        {"Control+a", KeyChords::Parsed{KeyName::ControlA, std::nullopt}},
        {"Control+V", KeyChords::Parsed{KeyName::ControlV, std::nullopt}},
        {"Control+Shift+ArrowLeft", chord("ArrowLeft", 10)},
        {"Shift+Control+ArrowLeft", chord("ArrowLeft", 10)},
        {"A", chord("KeyA", 0)},
        {"Shift+A", chord("KeyA", 8)},
        {"5", chord("Digit5", 0)},
        {"F5", chord("F5", 0)},
        {"F12", chord("F12", 0)},
        {"Alt+F4", chord("F4", 1)},
        {"Meta+Alt+Control+Shift+z", chord("KeyZ", 15)},
        {"Insert", chord("Insert", 0)},
        {"Control+Control+A", std::nullopt},
        {"Ctrl+A", std::nullopt},
        {"control+A", std::nullopt},
        {"Control+", std::nullopt},
        {"+A", std::nullopt},
        {"Control++", std::nullopt},
        {"", std::nullopt},
        {"f5", std::nullopt},
        {"enter", std::nullopt},
        {"Esc", std::nullopt},
        {"F0", std::nullopt},
        {"F13", std::nullopt},
        {"Shift", std::nullopt},
        {"\xC3\xA9", std::nullopt},
        {std::string(65, 'A'), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyChords::Parse(c.Text), c.Expected) << c.Text;
    }
}

} // namespace
} // namespace Tovra::Bridge::Protocol
