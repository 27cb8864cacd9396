/*
 * Pins down which strings the identifier patterns accept, using tables of text and expected result
 * that expectAll runs through IsMatch. The tables sit on the edges: the shortest and longest
 * accepted length, one character more or less, and the first characters outside the alphabet. Two
 * tests also compare the pattern text itself, so a reworded pattern fails even if it matches the
 * same strings. The origin test goes on to ExtensionIdOfOrigin, which takes the id out of an
 * origin. At the end, static assertions run a few matches at compile time, so IsMatch has to stay
 * usable in constant expressions.
 */
#include "Storage/IdentifierPatterns.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Tovra::Bridge::Storage {
namespace {

// A std::string rather than a C string, so that a text can hold a null character and still be
// matched over its full length.
struct Case {
    std::string Text;
    bool Matches;
};

// Uses EXPECT, so one wrong row doesn't hide the rows after it. The message carries the pattern
// and the text, because the reported line is the same for the whole table.
void expectAll(const IdentifierPatterns::Pattern& pattern, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(pattern.IsMatch(c.Text), c.Matches) << pattern.Text << " on \"" << c.Text << "\"";
    }
}

// One leading letter or digit plus up to 63 further characters gives lengths 1 to 64, hence the
// rows of 64 and 65. The pattern ends in \z and not $, which in many regex dialects would let
// "a\n" through. The last row passes its length of 3 explicitly; without it the string would end
// at the null and become the valid name "a".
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

// hex has exactly 64 digits. hex.substr(1) has 63, so adding one character brings it back to 64:
// the rows ending in "g", "A" and a line break then fail because of that character and not because
// of the length.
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

// The two accepted ids together use all 32 characters of the alphabet, a to z and 2 to 7. The
// digits 0, 1, 8 and 9 lie just outside it, so each has its own row at the full length of 16. The
// fixed prefix is case-sensitive and needs the hyphen.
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

// An extension id is 32 letters from a to p; the string called letters holds that range twice, and
// "q" is the first letter beyond it.
TEST(IdentifierPatternsTest, ExtensionIdAndOrigins) {
    const std::string id(32, 'a');
    const std::string letters = "abcdefghijklmnopabcdefghijklmnop";
    expectAll(IdentifierPatterns::ExtensionIdPattern, {{id, true},
                                                       {letters, true},
                                                       {std::string(31, 'a'), false},
                                                       {std::string(33, 'a'), false},
                                                       {std::string(31, 'a') + "q", false},
                                                       {std::string(31, 'a') + "z", false},
                                                       {std::string(31, 'a') + "A", false},
                                                       {id + "\n", false},
                                                       {"", false}});
    const std::string origin = "chrome-extension://" + id;
    // Unlike the id patterns, this one accepts a single line break at the very end, as $ does in
    // many regex dialects. Two line breaks are still refused. Code that uses a matched origin
    // can't assume that it ends with the id.
    expectAll(IdentifierPatterns::ExtensionOrigin, {{origin, true},
                                                    {origin + "\n", true},
                                                    {origin + "/", false},
                                                    {origin + "\n\n", false},
                                                    {"chrome-extension://" + std::string(31, 'a') + "A", false},
                                                    {"Chrome-extension://" + id, false},
                                                    {"chrome-extension://", false}});
    // The form with a slash is strict: exactly one slash, then the end of the text, with no line
    // break allowed.
    expectAll(IdentifierPatterns::ExtensionOriginWithSlash, {{origin + "/", true},
                                                             {origin, false},
                                                             {origin + "/\n", false},
                                                             {origin + "//", false},
                                                             {origin + "\n", false}});
    // Only the form with the slash yields an id. A bare origin gives nullopt although
    // ExtensionOrigin matches it, so a caller must not take nullopt to mean that the origin
    // pattern failed.
    EXPECT_EQ(IdentifierPatterns::ExtensionIdOfOrigin("chrome-extension://" + letters + "/"), letters);
    EXPECT_EQ(IdentifierPatterns::ExtensionIdOfOrigin(origin + "/\n"), std::nullopt);
    EXPECT_EQ(IdentifierPatterns::ExtensionIdOfOrigin(origin), std::nullopt);
}

TEST(IdentifierPatternsTest, PublicHostPattern) {
    const std::string label63(63, 'a');
    // 4 labels of 63 and one "." each make 255: take off 2 for a host of 253.
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // An ASSERT, because the rows built from this host say nothing about the limit if its length
    // is off.
    ASSERT_EQ(host253.size(), 253u);
    // The limit of 253 covers the host without its port, so host253 with ":8080" passes. Adding
    // "c" makes the last label 62 long, still a legal label, so only the total of 254 can fail it.
    // A port is one to five digits without a leading zero and isn't checked against 65535:
    // "x:99999" matches, and a caller that needs a real port must check the number itself. Labels
    // may hold upper case, but can't be empty or begin or end with a hyphen.
    expectAll(IdentifierPatterns::PublicHostPattern, {{"a-b.c", true},
                                                      {"a-b.c:443", true},
                                                      {"Example.COM", true},
                                                      {"10.0.0.1", true},
                                                      {"localhost", true},
                                                      {"x:99999", true},
                                                      {host253, true},
                                                      {host253 + ":8080", true},
                                                      {host253 + "c", false},
                                                      {host253 + "c:8080", false},
                                                      {label63 + ".com", true},
                                                      {label63 + "a.com", false},
                                                      {"a-.b", false},
                                                      {"-a.b", false},
                                                      {"a..b", false},
                                                      {"a.b.", false},
                                                      {".a", false},
                                                      {"", false},
                                                      {"a:0", false},
                                                      {"a:", false},
                                                      {"a:08080", false},
                                                      {"a:123456", false},
                                                      {"a b", false},
                                                      {"http://a", false},
                                                      {"[::1]", false},
                                                      {"a/b", false},
                                                      {"a\n", false},
                                                      {"\xC3\xA9.com", false}});
}

TEST(IdentifierPatternsTest, BrowserAndPageIds) {
    // The part before the hyphen has 1 to 48 lower-case letters or digits, the part after it
    // exactly 8 characters from a to z and 2 to 7. The first part can't contain a hyphen, so the
    // id splits in one way only: "chr-ome-abcdefgh" is refused.
    expectAll(IdentifierPatterns::BrowserIdShape, {{"chrome-abcdefgh", true},
                                                   {std::string(48, 'a') + "-abcdefgh", true},
                                                   {"7-zz234567", true},
                                                   {std::string(49, 'a') + "-abcdefgh", false},
                                                   {"-abcdefgh", false},
                                                   {"chr-ome-abcdefgh", false},
                                                   {"chr_ome-abcdefgh", false},
                                                   {"Chrome-abcdefgh", false},
                                                   {"chrome-abcdefg0", false},
                                                   {"chrome-abcdefg1", false},
                                                   {"chrome-abcdefg8", false},
                                                   {"chrome-abcdefg9", false},
                                                   {"chrome-abcdefghi", false},
                                                   {"chrome-abcdefg", false},
                                                   {"chrome_abcdefgh", false},
                                                   {"chrome-abcdefgh\n", false}});
    // The tail is 16 characters of that same alphabet. The rows with 15 and 17 fix its length, and
    // those ending in 0, 1, 8, 9 or "A" keep the length right so that only the character is wrong.
    expectAll(IdentifierPatterns::PageIdShape, {{"page_aaaaaaaaaaaaaaaa", true},
                                                {"page_qrstuvwxyz234567", true},
                                                {"page_aaaaaaaaaaaaaaa", false},
                                                {"page_aaaaaaaaaaaaaaaaa", false},
                                                {"page_aaaaaaaaaaaaaaa0", false},
                                                {"page_aaaaaaaaaaaaaaa1", false},
                                                {"page_aaaaaaaaaaaaaaa8", false},
                                                {"page_aaaaaaaaaaaaaaa9", false},
                                                {"page_aaaaaaaaaaaaaaaA", false},
                                                {"Page_aaaaaaaaaaaaaaaa", false},
                                                {"page_aaaaaaaaaaaaaaaa\n", false}});
}

// Usable where a constant is needed.
static_assert(IdentifierPatterns::NamePattern.IsMatch("agent"));
// The prefix alone is refused: the 16 characters after it are not optional. A wrong result here
// stops the build instead of failing a test run.
static_assert(!IdentifierPatterns::BridgeIdPattern.IsMatch("bridge-"));
static_assert(IdentifierPatterns::PageIdShape.IsMatch("page_aaaaaaaaaaaaaaaa"));

} // namespace
} // namespace Tovra::Bridge::Storage
