/*
 * Chooses the minimum log level for a provider and category from a list of filter rules, and
 * rewrites that list to pin one category to a level. MinimumLevelFor walks the rules and keeps the
 * best match so far, as judged by isBetter. AtLeast builds on that ranking: it drops rules that
 * could outrank the pin, then appends a pin for each distinct provider.
 */
#include "Logging/LogPin.hpp"

#include "Protocol/AsciiText.hpp"

#include <stdexcept>

namespace Tovra::Bridge::Logging {

namespace {

using Protocol::EndsWithIgnoreAsciiCase;
using Protocol::EqualsIgnoreAsciiCase;
using Protocol::StartsWithIgnoreAsciiCase;

// Whether a rule's category pattern applies to `category` itself.
bool patternMatches(std::string_view pattern, std::string_view category) {
    const std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) {
        return StartsWithIgnoreAsciiCase(category, pattern);
    }
    if (pattern.find('*', star + 1) != std::string_view::npos) {
        throw std::invalid_argument("a log category pattern may hold only one '*'");
    }
    // With "ab*bc" the two parts need four characters, so "abc" does not match although it starts
    // and ends correctly.
    const std::string_view prefix = pattern.substr(0, star);
    const std::string_view suffix = pattern.substr(star + 1);
    // The star stands for a run of characters between the two parts, so they must not overlap.
    return category.size() >= prefix.size() + suffix.size() && StartsWithIgnoreAsciiCase(category, prefix) &&
           EndsWithIgnoreAsciiCase(category, suffix);
}

// Whether `rule` is a better choice than `current` for (provider, category).
bool isBetter(const LogFilterRule& rule, const LogFilterRule* current, std::string_view provider,
              std::string_view category) {
    // Provider names are compared exactly, case included, unlike categories.
    if (rule.ProviderName && *rule.ProviderName != provider) {
        return false;
    }
    if (rule.CategoryName && !patternMatches(*rule.CategoryName, category)) {
        return false;
    }
    if (current == nullptr) {
        return true;
    }
    if (current->ProviderName) {
        if (!rule.ProviderName) {
            return false;
        }
    } else if (rule.ProviderName) {
        // A rule for this provider beats every rule for no provider, whatever its category.
        return true;
    }
    if (current->CategoryName) {
        // The longer pattern wins, star included in its length; on equal length the later rule
        // replaces the current one.
        if (!rule.CategoryName || current->CategoryName->size() > rule.CategoryName->size()) {
            return false;
        }
    }
    return true;
}

} // namespace

// Tells whether a pattern could compete with a pin on this category or one below it. Without a
// star, for "Net.Http", "Net.Http.Client" gives true and "Net" false, as the shorter pattern loses
// to the pin on length anyway. With a star only the part before it is compared, so "*" gives true
// for every category.
bool LogPin::MayMatchInside(std::string_view pattern, std::string_view category) {
    const std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) {
        return StartsWithIgnoreAsciiCase(pattern, category);
    }
    const std::string_view prefix = pattern.substr(0, star);
    return StartsWithIgnoreAsciiCase(category, prefix) || StartsWithIgnoreAsciiCase(prefix, category);
}

LogFilterOptions& LogPin::AtLeast(LogFilterOptions& options, std::string_view category, LogLevel level) {
    std::vector<std::optional<std::string>> providers;
    for (const LogFilterRule& rule : options.Rules) {
        bool seen = false;
        for (const auto& p : providers) {
            seen = seen || p == rule.ProviderName;
        }
        if (!seen) {
            providers.push_back(rule.ProviderName);
        }
    }

    // Built aside and swapped in at the end, so a failure leaves the options as they were.
    std::vector<LogFilterRule> kept;
    kept.reserve(options.Rules.size() + providers.size() + 1);
    for (const LogFilterRule& rule : options.Rules) {
        if (!rule.CategoryName || !MayMatchInside(*rule.CategoryName, category)) {
            kept.push_back(rule);
        }
    }

    bool hasNone = false;
    for (const auto& p : providers) {
        hasNone = hasNone || !p.has_value();
    }
    // The pin without a provider covers providers that no rule names.
    if (!hasNone) {
        providers.emplace_back(std::nullopt);
    }
    // A matching rule that names the provider beats every rule that names none, so one pin without
    // a provider would lose to it.
    for (auto& provider : providers) {
        kept.push_back(LogFilterRule{std::move(provider), std::string(category), level, {}});
    }
    options.Rules = std::move(kept);
    return options;
}

LogLevel MinimumLevelFor(const LogFilterOptions& options, std::string_view provider, std::string_view category) {
    const LogFilterRule* current = nullptr;
    for (const LogFilterRule& rule : options.Rules) {
        if (isBetter(rule, current, provider, category)) {
            current = &rule;
        }
    }
    if (current == nullptr) {
        return options.MinLevel;
    }
    // A winning rule without a level lets everything through; MinLevel counts only when no rule
    // matches.
    return current->Level.value_or(LogLevel::Trace);
}

} // namespace Tovra::Bridge::Logging
