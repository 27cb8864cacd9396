#pragma once

#include "ActionLog/ActionSeal.hpp"
#include "ActionLog/ActionStop.hpp"
#include "ActionLog/ActionText.hpp"
#include "Config/CliEnvironment.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Cli {

// The action log without the daemon: lists what agents did, writes a signed export of a range
// of days, verifies such an export offline and shows this PC's signing key. Reads the day files
// directly, while the daemon may be writing them, and never writes to the log.
class ActionsCli {
public:
    ActionsCli() = delete;

    using Args = std::vector<std::string>;
    using Options = std::map<std::string, std::string, std::less<>>;
    using Day = ActionLog::ActionText::Day;

    using Stop = ActionLog::ActionStop;

    // The arguments after "actions"; returns the exit code. A stop requested on `stop` (Ctrl+C)
    // ends a running command with the cancellation error.
    static int Run(const Config::CliEnvironment& env, const Args& args, const Stop& stop = {});

    // Each command ends with the cancellation error soon after a stop is requested on `stop`, at
    // any moment before it prints its result, and leaves nothing behind: an export is written to
    // a temporary file that takes its name only when it is complete, and is removed again when
    // the stop comes after that but before the result line. Files named on the command line are
    // opened without waiting (a FIFO never blocks) and read only when they are regular files.
    static int List(const Config::CliEnvironment& env, std::optional<Day> date, std::optional<std::string> agent,
                    std::size_t last, const Stop& stop = {});
    static int Export(const Config::CliEnvironment& env, const std::string& file, std::optional<Day> from,
                      std::optional<Day> to, const Stop& stop = {});
    static int Verify(const Config::CliEnvironment& env, const std::string& file, const Stop& stop = {});
    static int Key(const Config::CliEnvironment& env);
    // "Usage:" and the actions lines of the usage text on env.Err; returns 1.
    static int Bad(const Config::CliEnvironment& env);

    // Pairs of option word and value; nothing for an odd count, a word not allowed or a repeat.
    static std::optional<Options> ReadOptions(const Args& args, const std::set<std::string, std::less<>>& allowed);
    // False when `word` is present with a value that is not a day "yyyy-MM-dd".
    static bool ReadDay(const Options& options, std::string_view word, std::optional<Day>& day);
    // 50 when "--last" is absent; else decimal digits only, above 0.
    static bool ReadLast(const Options& options, std::size_t& last);

    // The seven cells (time, agent, tool, site, outcome, ms, note) of a log line; nothing when
    // the line is unreadable.
    static std::optional<std::vector<std::string>> Row(std::string_view line);
    // One table line: the cells joined by two spaces, each but the last padded to its width,
    // without white space at the end.
    static std::string Format(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths);

    // The signing key, with a note on Err when its file was (or still is) readable by others.
    static ActionLog::ActionSeal::LoadedKey LoadKey(const Config::CliEnvironment& env);
    static std::filesystem::path Dir(const Config::CliEnvironment& env);

    // `text` with every control character (U+0000..U+001F, U+007F, U+0080..U+009F) and every
    // byte that is not UTF-8 shown as "?".
    static std::string Safe(std::string_view text);
};

} // namespace Tovra::Bridge::Cli
