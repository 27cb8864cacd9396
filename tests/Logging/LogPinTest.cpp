/*
 * Checks how log rules are pinned and how the level for a provider and category is found. AtLeast
 * drops the rules that could set a level inside a category, a test made by MayMatchInside, and
 * appends one rule with the wanted level for each provider in the list and one for no provider.
 * MinimumLevelFor then chooses among the rules: the provider counts first, then the longest
 * pattern, then the last position. The last test joins both halves and shows that the pinned rules
 * win this choice.
 */
#include "Logging/LogPin.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Tovra::Bridge::Logging {
namespace {

using L = LogLevel;

// Leaving out the level gives Debug, while passing nullopt gives a rule that has no level at all.
// The filter function stays empty.
LogFilterRule rule(std::optional<std::string> provider, std::optional<std::string> category,
                   std::optional<LogLevel> level = LogLevel::Debug) {
    return LogFilterRule{std::move(provider), std::move(category), level, {}};
}

const char* name(LogLevel level) {
    static const char* const names[] = {"Trace", "Debug", "Information", "Warning", "Error", "Critical", "None"};
    // The level's number is the index, so the names must follow the order of the enum from 0 to 6.
    return names[static_cast<int>(level)];
}

// "provider|pattern|level", "-" for an absent member.
std::vector<std::string> render(const LogFilterOptions& options) {
    // The filter function does not show in the text, so a test that cares about it has to look at
    // the rule itself.
    std::vector<std::string> out;
    for (const LogFilterRule& r : options.Rules) {
        out.push_back(r.ProviderName.value_or("-") + "|" + r.CategoryName.value_or("-") + "|" +
                      (r.Level ? name(*r.Level) : "-"));
    }
    return out;
}

struct PinCase {
    const char* Label;
    std::vector<LogFilterRule> Rules;
    std::vector<std::string> Expected;
};

// The expected lists show the order as well: kept rules stay in place, and the pins follow in the
// order in which their providers first appear. A provider is pinned even when its only rule was
// removed, as with A and web.framework.Routing.
TEST(LogPinTest, AtLeastRemovesWhatCouldSetTheLevelAndPinsEveryProvider) {
    const std::string cat = "Web.Framework";
    const PinCase cases[] = {
        {"empty list", {}, {"-|Web.Framework|Warning"}},
        {"providers A, B and none, in list order",
         {rule("A", "Other"), rule("B", std::nullopt), rule(std::nullopt, "Third")},
         {"A|Other|Debug", "B|-|Debug", "-|Third|Debug", "A|Web.Framework|Warning", "B|Web.Framework|Warning",
          "-|Web.Framework|Warning"}},
        {"providers deduplicated exactly, none not repeated",
         {rule("A", "X"), rule(std::nullopt, "Y"), rule("a", "Z"), rule("A", "W"), rule(std::nullopt, "V")},
         {"A|X|Debug", "-|Y|Debug", "a|Z|Debug", "A|W|Debug", "-|V|Debug", "A|Web.Framework|Warning",
          "-|Web.Framework|Warning", "a|Web.Framework|Warning"}},
        {"same category in another case is removed",
         {rule(std::nullopt, "WEB.framework", L::Trace)},
         {"-|Web.Framework|Warning"}},
        {"longer dotted category is removed, shorter beginnings kept",
         {rule("A", "web.framework.Routing", L::Trace), rule(std::nullopt, "Web", L::Trace),
          rule(std::nullopt, "Web.Frame", L::Trace)},
         {"-|Web|Trace", "-|Web.Frame|Trace", "A|Web.Framework|Warning", "-|Web.Framework|Warning"}},
        {"a lone star is removed", {rule(std::nullopt, "*", L::Trace)}, {"-|Web.Framework|Warning"}},
        {"star patterns",
         {rule(std::nullopt, "Web.*", L::Trace),                  // prefix is a beginning of the category
          rule(std::nullopt, "WEB.FRAMEWORK.*.Server", L::Trace), // prefix begins with the category
          rule(std::nullopt, "*Server", L::Trace),                // empty prefix
          rule(std::nullopt, "Other.*", L::Trace),                // unrelated: kept
          rule(std::nullopt, "Web.Frameworks*", L::Trace),        // prefix begins with the category: removed
          rule(std::nullopt, "Web.Fx*", L::Trace)},               // unrelated: kept
         {"-|Other.*|Trace", "-|Web.Fx*|Trace", "-|Web.Framework|Warning"}},
        {"rules without a category are kept",
         {rule("A", std::nullopt, L::Trace), rule(std::nullopt, std::nullopt, L::Trace)},
         {"A|-|Trace", "-|-|Trace", "A|Web.Framework|Warning", "-|Web.Framework|Warning"}},
    };
    for (const PinCase& c : cases) {
        LogFilterOptions options;
        options.Rules = c.Rules;
        LogFilterOptions& returned = LogPin::AtLeast(options, cat, L::Warning);
        // AtLeast changes the list it is given and returns the same object, not a copy.
        EXPECT_EQ(&returned, &options) << c.Label;
        EXPECT_EQ(render(options), c.Expected) << c.Label;

        // A second identical call removes what the first added and adds it again: one pinned rule
        // per provider still (the providers' order follows the list, so it may change).
        LogPin::AtLeast(options, cat, L::Warning);
        auto twice = render(options);
        auto expected = c.Expected;
        // Sorting is needed because the order can change. In the case of the longer dotted
        // category the first call pins A and then no provider; after it the kept rules for no
        // provider stand first, so the second call pins in the reverse order.
        std::sort(twice.begin(), twice.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(twice, expected) << c.Label << " (twice)";
    }
}

// Pinning touches nothing but the rules it removes and adds.
TEST(LogPinTest, AtLeastKeepsFilterFunctionsAndMinLevel) {
    LogFilterOptions options;
    options.MinLevel = L::Error;
    // "Other" has nothing in common with "Web", so this rule stays and keeps index 0.
    LogFilterRule kept = rule("A", "Other");
    kept.Filter = [](std::string_view, std::string_view, LogLevel) { return false; };
    options.Rules.push_back(kept);
    LogPin::AtLeast(options, "Web", L::Warning);
    // The kept rule, the pin for A and the pin for no provider.
    ASSERT_EQ(options.Rules.size(), 3u);
    // Must hold before the next check, since calling an empty std::function throws.
    ASSERT_TRUE(options.Rules[0].Filter);
    EXPECT_FALSE(options.Rules[0].Filter("A", "Other", L::Critical));
    EXPECT_FALSE(options.Rules[1].Filter);
    EXPECT_FALSE(options.Rules[2].Filter);
    EXPECT_EQ(options.MinLevel, L::Error);
}

// Without a star the pattern must begin with the category, ignoring case. With a star the part
// before the first one counts, and it is enough that either text begins with the other: "Web." is
// a beginning of "WEB.Framework", while "Web.Fx" and "Web.Framework" part ways. The plain pattern
// "Web" gives false although it covers the category, because a pin for "Web.Framework" is longer
// and wins anyway.
TEST(LogPinTest, MayMatchInside) {
    struct Case {
        const char* Pattern;
        const char* Category;
        bool Expected;
    };
    const Case cases[] = {
        {"Web.Framework", "web.framework", true},
        {"Web.Framework.Server", "Web.Framework", true},
        {"Web", "Web.Framework", false},
        {"Other", "Web.Framework", false},
        {"", "Web", false},
        {"Web", "", true},
        {"*", "Web", true},
        {"Web.*", "WEB.Framework", true},
        {"Web.Framework.Deep*", "Web.Framework", true},
        {"Web.Fx*", "Web.Framework", false},
        {"*.Server", "Web", true},
        {"Web.*.*", "Web.Framework", true}, // only the first star counts
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogPin::MayMatchInside(c.Pattern, c.Category), c.Expected) << c.Pattern << " / " << c.Category;
    }
}

// Each case differs in the one property its label names, so a failure points to the step of the
// choice that went wrong.
TEST(LogPinTest, MinimumLevelForChoosesTheMostSpecificRule) {
    struct Case {
        const char* Label;
        std::vector<LogFilterRule> Rules;
        const char* Provider;
        const char* Category;
        LogLevel Expected;
    };
    // A pattern matches as a beginning of the category, ignoring case. With a star, the rest must
    // also stand at the end, without overlap: "ab*ba" needs at least four characters, so "aba"
    // does not match. A matching rule without a level gives Trace, not MinLevel.
    const Case cases[] = {
        {"no rule: MinLevel", {}, "Console", "Tovra.Bridge.X", L::Warning},
        {"prefix, ignoring case",
         {rule(std::nullopt, "TOVRA", L::Information)},
         "Console",
         "tovra.bridge.X",
         L::Information},
        {"prefix does not match", {rule(std::nullopt, "Tovra", L::Information)}, "Console", "Other", L::Warning},
        {"longest pattern wins",
         {rule(std::nullopt, "Tovra.Bridge.Net", L::Error), rule(std::nullopt, "Tovra", L::Information)},
         "Console",
         "Tovra.Bridge.Net.Http",
         L::Error},
        {"last wins a tie",
         {rule(std::nullopt, "Tovra", L::Debug), rule(std::nullopt, "tovra", L::Error)},
         "Console",
         "Tovra.X",
         L::Error},
        {"provider rule beats a longer rule for no provider",
         {rule(std::nullopt, "Tovra.Bridge.Net", L::Error), rule("Console", "Tovra", L::Debug)},
         "Console",
         "Tovra.Bridge.Net.Http",
         L::Debug},
        {"provider rule without category beats a rule for no provider",
         {rule("Console", std::nullopt, L::Critical), rule(std::nullopt, "Tovra", L::Information)},
         "Console",
         "Tovra.X",
         L::Critical},
        {"among provider rules the longest pattern wins",
         {rule("Console", "Tovra.Bridge", L::Error), rule("Console", "Tovra", L::Debug)},
         "Console",
         "Tovra.Bridge.X",
         L::Error},
        {"provider names compare exactly",
         {rule("console", std::nullopt, L::Critical)},
         "Console",
         "Tovra.X",
         L::Warning},
        {"another provider's rule is ignored",
         {rule("File", "Tovra", L::Trace), rule(std::nullopt, "Tovra", L::Error)},
         "Console",
         "Tovra.X",
         L::Error},
        {"rule without category", {rule(std::nullopt, std::nullopt, L::Error)}, "Console", "Any", L::Error},
        {"star in the middle", {rule(std::nullopt, "Tovra.*.Net", L::Error)}, "Console", "tovra.Bridge.NET", L::Error},
        {"star needs the suffix at the end",
         {rule(std::nullopt, "Tovra.*.Net", L::Error)},
         "Console",
         "Tovra.Bridge.Net.Http",
         L::Warning},
        {"prefix and suffix may not overlap", {rule(std::nullopt, "ab*ba", L::Error)}, "Console", "aba", L::Warning},
        {"lone star matches everything", {rule(std::nullopt, "*", L::Critical)}, "Console", "x", L::Critical},
        {"matching rule without a level lets everything through",
         {rule(std::nullopt, "Tovra", std::nullopt)},
         "Console",
         "Tovra.X",
         L::Trace},
    };
    for (const Case& c : cases) {
        LogFilterOptions options;
        // No rule in the table uses Warning, so an expected Warning means that no rule matched and
        // MinLevel was taken.
        options.MinLevel = L::Warning;
        options.Rules = c.Rules;
        EXPECT_EQ(MinimumLevelFor(options, c.Provider, c.Category), c.Expected) << c.Label;
    }
}

// The pattern is refused when a level is looked up, not when the rule is added. MayMatchInside
// accepts two stars and looks only at the first.
TEST(LogPinTest, MinimumLevelForRefusesTwoStars) {
    LogFilterOptions options;
    options.Rules.push_back(rule(std::nullopt, "a*b*c"));
    EXPECT_THROW(MinimumLevelFor(options, "Console", "abc"), std::invalid_argument);
}

// The purpose of pinning: no configured rule can make the pinned categories more verbose,
// for any provider, while the rest of the configuration still applies.
TEST(LogPinTest, PinnedCategoriesResistVerboseConfiguration) {
    LogFilterOptions options;
    options.MinLevel = L::Trace;
    // The first and the last rule stay, since neither pattern begins with "Web.Framework". The two
    // in the middle lie inside the category and are removed.
    options.Rules = {rule(std::nullopt, "Web", L::Debug), rule(std::nullopt, "Web.Framework.Routing", L::Trace),
                     rule("Console", "Web.Framework.*", L::Trace), rule("File", std::nullopt, L::Trace)};
    LogPin::AtLeast(options, "Web.Framework", L::Warning);

    for (const char* provider : {"Console", "File", "Other"}) {
        EXPECT_EQ(MinimumLevelFor(options, provider, "Web.Framework"), L::Warning) << provider;
        // The pins also cover the categories below the pinned one, in any case.
        EXPECT_EQ(MinimumLevelFor(options, provider, "web.framework.Routing"), L::Warning) << provider;
    }
    // Outside the pinned category the kept "Web" rule still decides.
    EXPECT_EQ(MinimumLevelFor(options, "Other", "Web.Client"), L::Debug);
    // File has a rule of its own without a category, and a provider's rule goes before the "Web"
    // rule for no provider, so Trace wins over Debug.
    EXPECT_EQ(MinimumLevelFor(options, "File", "Web.Client"), L::Trace);
}

} // namespace
} // namespace Tovra::Bridge::Logging
