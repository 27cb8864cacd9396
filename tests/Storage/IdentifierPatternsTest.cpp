#include "Storage/IdentifierPatterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tovra::Bridge::Storage {
namespace {

struct Case {
    std::string Text;
    bool Matches;
};

void expectAll(const IdentifierPatterns::Pattern& pattern, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(pattern.IsMatch(c.Text), c.Matches) << pattern.Text << " on \"" << c.Text << "\"";
    }
}

TEST(IdentifierPatternsTest, NamePattern) {
    EXPECT_EQ(IdentifierPatterns::NamePattern.Text, "^[a-z0-9][a-z0-9_-]{0,63}\\z");
    expectAll(IdentifierPatterns::NamePattern, {{"a", true},
                                                {"7", true},
                                                {"a_b-c", true},
                                                {std::string(64, 'x'), true},
                                                {"0" + std::string(63, '-'), true},
                                                {"", false},
                                                {std::string(65, 'x'), false},
                                                {"_a", false},
                                                {"-a", false},
                                                {"A", false},
                                                {"aB", false},
                                                {"a\n", false},
                                                {"a b", false},
                                                {"a.b", false},
                                                {"\xC3\xA9", false},
                                                {std::string("a\0b", 3), false}});
}

TEST(IdentifierPatternsTest, HashPattern) {
    EXPECT_EQ(IdentifierPatterns::HashPattern.Text, "^[0-9a-f]{64}\\z");
    const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    expectAll(IdentifierPatterns::HashPattern, {{hex, true},
                                                {std::string(64, 'F'), false},
                                                {hex.substr(1), false},
                                                {hex + "0", false},
                                                {hex.substr(1) + "g", false},
                                                {hex.substr(1) + "A", false},
                                                {hex.substr(1) + "\n", false},
                                                {"", false}});
}

TEST(IdentifierPatternsTest, BridgeIdPattern) {
    EXPECT_EQ(IdentifierPatterns::BridgeIdPattern.Text, "^bridge-[a-z2-7]{16}\\z");
    expectAll(IdentifierPatterns::BridgeIdPattern, {{"bridge-abcdefghijklmnop", true},
                                                    {"bridge-qrstuvwxyz234567", true},
                                                    {"bridge-abcdefghijklmno", false},
                                                    {"bridge-abcdefghijklmnopq", false},
                                                    {"bridge-abcdefghijklmno0", false},
                                                    {"bridge-abcdefghijklmno1", false},
                                                    {"bridge-abcdefghijklmno8", false},
                                                    {"bridge-abcdefghijklmno9", false},
                                                    {"bridge-Abcdefghijklmnop", false},
                                                    {"Bridge-abcdefghijklmnop", false},
                                                    {"bridge_abcdefghijklmnop", false},
                                                    {"bridge-abcdefghijklmnop\n", false}});
}

// Usable where a constant is needed.
static_assert(IdentifierPatterns::NamePattern.IsMatch("agent"));
static_assert(!IdentifierPatterns::BridgeIdPattern.IsMatch("bridge-"));

} // namespace
} // namespace Tovra::Bridge::Storage
