#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Logging {

// Severity of a log entry, in increasing order; None turns a category off.
enum class LogLevel { Trace, Debug, Information, Warning, Error, Critical, None };

// Extra per-entry filter of a rule: (provider, category, level) -> keep the entry.
using LogFilterFunction = std::function<bool(std::string_view provider, std::string_view category, LogLevel level)>;

// One filter rule. Absent members match anything (provider, category) or leave the level open.
// A category pattern without "*" matches the categories that begin with it; with one "*" the star
// stands for any run of characters. Matching ignores ASCII case.
struct LogFilterRule {
    std::optional<std::string> ProviderName;
    std::optional<std::string> CategoryName;
    std::optional<LogLevel> Level;
    LogFilterFunction Filter;
};

// The ordered, changeable rule list, and the level used when no rule matches.
struct LogFilterOptions {
    LogLevel MinLevel = LogLevel::Information;
    std::vector<LogFilterRule> Rules;
};

class LogPin {
public:
    // Pins `category` and every category below it to `level` for every provider: rules that could
    // set another level there are removed, and one rule per provider already named in the list
    // (and one without a provider) is appended. Changes `options` in place and returns it.
    static LogFilterOptions& AtLeast(LogFilterOptions& options, std::string_view category, LogLevel level);

    // True when a rule with the category pattern `pattern` could apply to `category` or to a
    // category below it.
    static bool MayMatchInside(std::string_view pattern, std::string_view category);
};

// The minimum level for `category` written through `provider`: the level of the most specific
// matching rule (one naming this provider before one naming none, then the longest category
// pattern, the later rule on a tie), or `options.MinLevel` when no rule matches. A matching rule
// without a level lets every level through (Trace). Provider names compare exactly.
// Throws std::invalid_argument for a category pattern with more than one "*".
LogLevel MinimumLevelFor(const LogFilterOptions& options, std::string_view provider, std::string_view category);

} // namespace Tovra::Bridge::Logging
