/*
 * Dispatches the words after "actions" to a listing, a signed export, an offline check or the key
 * fingerprint, and turns each outcome into an exit code plus text on env.Out or env.Err. Listing
 * and export both read the log lines through ActionLogReader; listing then goes through Row and
 * Format, while export seals the lines into one string before it touches the target folder.
 * Verification takes the opposite path, from a file's bytes to a verdict. Nothing is shared
 * between calls except constants: the stop object is passed down and checked between steps, with
 * the last check just before a result is printed, so the order of those checks matters.
 */
#include "Cli/ActionsCli.hpp"

#include "ActionLog/ActionChain.hpp"
#include "ActionLog/ActionFiles.hpp"
#include "ActionLog/ActionKey.hpp"
#include "ActionLog/ActionLogReader.hpp"
#include "Cli/CliText.hpp"
#include "Cli/TovraCli.hpp"
#include "Platform/FileHandle.hpp"
#include "Platform/UserOnlyFiles.hpp"
#include "Protocol/Utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace Tovra::Bridge::Cli {

namespace {

using ActionLog::ActionSeal;
using ActionLog::ActionText;
using ActionLog::RunStep;

// Used twice: ReadLast falls back to it when the option is absent, and Run starts its own variable
// with it.
constexpr std::size_t DefaultLast = 50;

// The order and number must match the cells that Row builds, because List keeps one width per
// heading and indexes those widths by cell position.
const std::vector<std::string> Headings = {"TIME (UTC)", "AGENT", "TOOL", "SITE", "OUTCOME", "MS", "NOTE"};

// Reads exactly `count` decimal digits starting at `at`. A range that passes the end of the text
// is refused, so callers may probe positions they have not measured. On false, `value` may be
// untouched or hold part of the number, so it must not be used.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    // Two or four digits cannot overflow an int, and the callers here ask for no more than that.
    return true;
}

// A date and time in the ISO forms the log and people write: "yyyy-MM-dd", optionally followed
// by "T" or a space, "HH:mm", optional ":ss" with an optional fraction, and an optional "Z" or
// "+hh:mm"/"-hh:mm"; a text without an offset counts as UTC. The instant in UTC, or nothing.
std::optional<std::chrono::sys_seconds> parseDateTime(std::string_view text) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0;
    // The length test comes first because text[4] and text[7] are read directly; the short-circuit
    // order keeps those reads inside the text.
    if (text.size() < 10 || !digitsAt(text, 0, 4, y) || text[4] != '-' || !digitsAt(text, 5, 2, mo) || text[7] != '-' ||
        !digitsAt(text, 8, 2, d))
        return std::nullopt;
    const year_month_day day{year(y), month(unsigned(mo)), std::chrono::day(unsigned(d))};
    // ok() rejects days that the calendar does not have, such as 2023-02-29. Year 0 is a valid
    // chrono year, so it needs its own test.
    if (!day.ok() || y < 1) return std::nullopt;
    sys_seconds at = sys_days(day);
    std::size_t i = 10;
    // A bare date means midnight UTC at the start of that day.
    if (i == text.size()) return at;
    if (text[i] != 'T' && text[i] != ' ') return std::nullopt;
    int h = 0, mi = 0, s = 0;
    // With i at the separator (10), the hour is at 11 and 12, the colon at 13 and the minutes at
    // 14 and 15. The bounds test before text[i + 3] is needed because digitsAt only vouches for
    // the two hour digits.
    if (!digitsAt(text, i + 1, 2, h) || i + 3 >= text.size() || text[i + 3] != ':' || !digitsAt(text, i + 4, 2, mi))
        return std::nullopt;
    // Now at 16, just after the minutes, where seconds, an offset or the end may follow.
    i += 6;
    if (i < text.size() && text[i] == ':') {
        if (!digitsAt(text, i + 1, 2, s)) return std::nullopt;
        i += 3;
        // A fraction is only accepted after seconds. Its digits are skipped rather than kept, so
        // "07:08:09.987" gives 07:08:09; a dot without a digit is refused.
        if (i < text.size() && text[i] == '.') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
            if (j == i + 1) return std::nullopt;
            i = j;
        }
    }
    // Second 60 is refused too, so a leap second makes the whole text unparsable.
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    at += hours(h) + minutes(mi) + seconds(s);
    if (i == text.size()) return at;
    if (text[i] == 'Z' && i + 1 == text.size()) return at;
    // The offset must be the last six characters, which also keeps text[i + 3] in range.
    int oh = 0, om = 0;
    if ((text[i] == '+' || text[i] == '-') && i + 6 == text.size() && digitsAt(text, i + 1, 2, oh) &&
        text[i + 3] == ':' && digitsAt(text, i + 4, 2, om) && oh <= 14 && om <= 59) {
        const auto offset = hours(oh) + minutes(om);
        // The offset is how far local time is ahead of UTC, so a plus is taken away:
        // "2024-05-06T07:08:09+02:00" becomes 05:08:09 UTC, and with "-02:00" it becomes 09:08:09.
        return text[i] == '+' ? at - offset : at + offset;
    }
    return std::nullopt;
}

// Shows the instant in UTC, to the second. A text that does not parse is returned unchanged so
// that the row still shows what the line holds; Row passes the result through Safe for that
// reason.
std::string timeCell(const std::string& t) {
    const auto at = parseDateTime(t);
    if (!at) return t;
    // The day is taken after the offset was applied, so it can differ from the one written:
    // "2024-05-06T23:30:00-02:00" is shown under 2024-05-07 as 01:30:00.
    const auto day = std::chrono::floor<std::chrono::days>(*at);
    const std::chrono::hh_mm_ss clock(*at - day);
    char buffer[16];
    // The time since midnight is below 24 hours, so the text is a space and eight characters,
    // which fits the buffer with its terminator.
    std::snprintf(buffer, sizeof buffer, " %02d:%02d:%02d", int(clock.hours().count()), int(clock.minutes().count()),
                  int(clock.seconds().count()));
    return ActionText::DayText(day) + buffer;
}

// A missing member and one of another JSON type both count as false, so "torn": 1 sets no mark.
bool isTrue(const Protocol::RawJson& line, std::string_view name) {
    const auto* value = line.Find(name);
    return value && value->IsBool() && value->AsBool();
}

std::string systemMessage(const std::system_error& e) { return e.what(); }

std::string systemMessage(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

// Relative names are resolved against the directory in `env`, not the process's own. An empty name
// would yield the directory itself, so both callers test for it separately.
std::filesystem::path fullPath(const Config::CliEnvironment& env, const std::string& file) {
    if (!file.empty() && file.front() == '/') return file;
    return env.CurrentDirectory / file;
}

// The export is written a slice at a time, and handed to the disk every few slices, so that a
// stop is seen while it is written and the final flush, which cannot be broken off, has little
// left to do.
constexpr std::size_t ExportFlushEvery = 8 * ActionsCli::Stop::SliceBytes;

// Writes `bytes` whole and flushes them to the disk; false with `errnum` on a write failure. The
// cancellation error when a stop is requested meanwhile.
bool writeExport(int fd, std::string_view bytes, const ActionsCli::Stop& stop, int& errnum) {
    // Everything before `flushed` has already been handed to the disk; `at` is the end of what was
    // written, so `flushed` never passes `at`.
    std::size_t flushed = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        stop.Check(RunStep::Writing);
        const ssize_t n = ::write(fd, bytes.data() + at, std::min(bytes.size() - at, ActionsCli::Stop::SliceBytes));
        // An interrupted write has moved nothing, so the loop repeats from the same position and
        // passes the stop check again on its way.
        if (n < 0 && errno == EINTR) continue;
        // A write that takes no bytes would repeat without end, so it is treated as an I/O error.
        // In that case errno says nothing, hence EIO.
        if (n <= 0) {
            errnum = n < 0 ? errno : EIO;
            return false;
        }
        // The system may take less than was offered; the next round goes on from the first byte
        // not yet taken.
        at += static_cast<std::size_t>(n);
        // With full slices this first holds after the eighth write, and the range handed over is
        // then bytes 0 up to 8 * SliceBytes.
        if (at - flushed >= ExportFlushEvery) {
            // Best effort: what it cannot do, the fsync below does and reports.
            ::sync_file_range(fd, static_cast<off_t>(flushed), static_cast<off_t>(at - flushed),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            flushed = at;
        }
    }
    // The last chance to stop before fsync, which blocks until it is done.
    stop.Check(RunStep::Writing);
    // A write only reaches the page cache; an error while the data goes to the disk can first show
    // up here, so success may not be reported without it.
    if (::fsync(fd) != 0) {
        errnum = errno;
        return false;
    }
    return true;
}

// The one line that says why the export file could not be made under its name.
void reportNotCreated(std::ostream& err, const std::string& shown, int errnum) {
    // These codes come from several places: lstat and the empty-name test pass fixed ones, while
    // the temporary file and the move pass what the system gave. One function keeps the wording
    // the same for all of them.
    if (errnum == EEXIST)
        CliText::WriteLine(err, shown + " already exists; choose another file name.");
    else if (errnum == EINVAL || errnum == ENAMETOOLONG || errnum == EISDIR)
        CliText::WriteLine(err, "Nothing exported: \"" + shown + "\" is not a valid file name.");
    else
        CliText::WriteLine(err, "Nothing exported: could not create " + shown + " (" + systemMessage(errnum) + ").");
}

// Runs `step`; when it ends with an exception (a stop among them), `path` is removed first.
template <class F>
void removingOnFailure(const std::filesystem::path& path, F step) {
    // Only an exception triggers the removal. A step that reports failure through a variable, as
    // the write step in Export does, leaves the file for its caller to remove.
    try {
        step();
    } catch (...) {
        ::unlink(path.c_str());
        // The same exception goes on to the caller, so a stop still ends the command as a stop.
        throw;
    }
}

} // namespace

// Text from the log or the command line goes through here before it is printed, since control
// characters could move the cursor or recolour the terminal.
std::string ActionsCli::Safe(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = 0;
        const auto length = Protocol::DecodeUtf8(text, at, point);
        // Only one byte is skipped after a decoding failure, so valid text right behind a stray
        // byte survives: "a", 0xFF, "b" becomes "a?b".
        if (length == 0) {
            safe += '?';
            ++at;
            continue;
        }
        // The test is on the code point, not on bytes: U+0085 takes two bytes in UTF-8 and becomes
        // a single "?".
        if (point < 0x20 || (point >= 0x7F && point <= 0x9F))
            safe += '?';
        else
            safe.append(text.substr(at, length));
        at += length;
    }
    return safe;
}

std::filesystem::path ActionsCli::Dir(const Config::CliEnvironment& env) { return env.DataDir / "actions"; }

// Returns the exit code so that callers can end with it in one statement.
int ActionsCli::Bad(const Config::CliEnvironment& env) {
    CliText::WriteLine(*env.Err, "Usage:");
    CliText::WriteLine(*env.Err, TovraCli::UsageLines(21, 26));
    return 1;
}

std::optional<ActionsCli::Options> ActionsCli::ReadOptions(const Args& args,
                                                           const std::set<std::string, std::less<>>& allowed) {
    // An odd count means the last word has no value. Past this test, args[i + 1] exists for each
    // even i.
    if (args.size() % 2 != 0) return std::nullopt;
    Options options;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        // Only the words in option position are compared. A value may look like an option:
        // "--agent --last" reads as the agent named "--last".
        if (!allowed.contains(args[i])) return std::nullopt;
        // emplace does not replace an existing entry, so a repeated word is seen here instead of
        // silently winning or losing.
        if (!options.emplace(args[i], args[i + 1]).second) return std::nullopt;
    }
    return options;
}

// Three outcomes: absent gives true and no day, a valid day gives true and the day, anything else
// gives false. `day` is cleared first so an earlier value cannot pass for the option's.
bool ActionsCli::ReadDay(const Options& options, std::string_view word, std::optional<Day>& day) {
    day.reset();
    const auto found = options.find(word);
    if (found == options.end()) return true;
    day = ActionText::ParseDay(found->second);
    return day.has_value();
}

// `last` gets its default before anything is tested, so it holds a usable number even when the
// result is false.
bool ActionsCli::ReadLast(const Options& options, std::size_t& last) {
    last = DefaultLast;
    const auto found = options.find("--last");
    if (found == options.end()) return true;
    const auto& text = found->second;
    // from_chars stops at the first character it cannot use and would take "12x" as 12; this test
    // makes the whole text count.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for size_t sets `ec` and is refused rather than cut down, and 0 is
    // refused because it would list nothing.
    if (ec != std::errc() || value == 0) return false;
    last = value;
    return true;
}

// A line needs a string in each of "t", "tool" and "outcome" to count as readable; the other
// members are optional and get a placeholder or an empty cell. Texts from the line pass through
// Safe here, so List can measure and print the cells as they are.
std::optional<std::vector<std::string>> ActionsCli::Row(std::string_view line) {
    const auto parsed = ActionLog::ActionChain::ParseLine(line);
    if (!parsed || !parsed->IsObject()) return std::nullopt;
    const auto* t = parsed->Find("t");
    const auto* tool = parsed->Find("tool");
    const auto* outcome = parsed->Find("outcome");
    if (!t || !t->IsString() || !tool || !tool->IsString() || !outcome || !outcome->IsString()) return std::nullopt;
    // A member of the wrong type is treated like a missing one, so a single odd member does not
    // make the line unreadable.
    const auto textOr = [&](std::string_view name, std::string_view otherwise) {
        const auto* value = parsed->Find(name);
        return value && value->IsString() ? value->AsString() : std::string(otherwise);
    };
    const auto* ms = parsed->Find("ms");
    std::vector<std::string> notes;
    if (const auto* lost = parsed->Find("lost"); lost && lost->IsNumber())
        notes.push_back(lost->Lexeme() + " lost before");
    for (const char* word : {"start", "torn", "broken"})
        if (isTrue(*parsed, word)) notes.emplace_back(word);
    // Notes keep a fixed order, the lost count first. A line with "lost": 3 and "torn": true gives
    // "3 lost before, torn".
    std::string note;
    for (const auto& n : notes) note += (note.empty() ? "" : ", ") + n;
    return std::vector<std::string>{Safe(timeCell(t->AsString())),
                                    Safe(textOr("agent", "-")),
                                    Safe(tool->AsString()),
                                    Safe(textOr("site", "-")),
                                    Safe(outcome->AsString()),
                                    Safe(ms && ms->IsNumber() ? ms->Lexeme() : std::string()),
                                    note};
}

// `widths` must have an entry for each cell but the last, which is not padded.
std::string ActionsCli::Format(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i != 0) line += "  ";
        line += i + 1 < cells.size() ? CliText::PadRight(cells[i], widths[i]) : cells[i];
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // Padding before an empty last cell would otherwise leave blanks at the end, which happens for
    // each row without a note.
    return line;
}

// Filters first and cuts to `last` afterwards, so the limit counts rows of the wanted agent and
// not lines of the log.
int ActionsCli::List(const Config::CliEnvironment& env, std::optional<Day> date, std::optional<std::string> agent,
                     std::size_t last, const Stop& stop) {
    const ActionLog::DiskActionFiles files(ActionLog::DiskActionFiles::DefaultReadCap);
    // The same day serves as both ends of the range, which selects that one day; without a date
    // both ends are open.
    const auto lines = ActionLog::ActionLogReader::ReadAll(files, Dir(env), date, date, stop);
    std::vector<std::vector<std::string>> rows;
    std::size_t unreadable = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        stop.CheckEvery(i, RunStep::Listing);
        auto row = Row(lines[i]);
        if (!row) {
            // Counted before the agent filter, because a line that cannot be read has no known
            // agent. The total therefore covers the whole range read.
            ++unreadable;
            continue;
        }
        // Compared with the cell as shown: "-" selects lines without an agent, and a name with a
        // control character matches only in its "?" form.
        if (agent && (*row)[1] != *agent) continue;
        rows.push_back(std::move(*row));
    }
    stop.Check(RunStep::Printing);
    if (rows.empty()) {
        CliText::WriteLine(*env.Out, unreadable == 0 ? std::string("No agent actions logged here.")
                                                     : "No agent actions logged here (" + std::to_string(unreadable) +
                                                           " unreadable).");
        return 0;
    }
    // Drops rows from the front, so the ones at the end of the reading order stay: with 120 rows
    // and a limit of 50, the first 70 go.
    if (rows.size() > last) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(last));
    // Measured after the cut, so a long cell in a dropped row does not widen the table. Starting
    // from the headings keeps a column at least as wide as its title.
    std::vector<std::size_t> widths;
    for (const auto& heading : Headings) widths.push_back(CliText::Width(heading));
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], CliText::Width(row[i]));
    CliText::WriteLine(*env.Out, Format(Headings, widths));
    for (const auto& row : rows) CliText::WriteLine(*env.Out, Format(row, widths));
    if (unreadable != 0) CliText::WriteLine(*env.Out, "(" + std::to_string(unreadable) + " unreadable)");
    return 0;
}

// The notes go to Err, so Out carries only the command's result. Neither note stops the command;
// the key is returned in both cases.
ActionSeal::LoadedKey ActionsCli::LoadKey(const Config::CliEnvironment& env) {
    auto loaded = ActionSeal::LoadOrCreateKey(env.DataDir);
    const auto path = (env.DataDir / ActionSeal::KeyFileName).string();
    if (loaded.Repair == ActionSeal::KeyRepair::Repaired)
        CliText::WriteLine(*env.Err, "Note: the key file " + path +
                                         " was readable by others; it is user-only now. If it may have been copied, "
                                         "delete it to make a new key.");
    else if (loaded.Repair == ActionSeal::KeyRepair::RepairFailed)
        CliText::WriteLine(*env.Err, "Warning: the key file " + path +
                                         " is readable by others and could not be made user-only (is it read-only?).");
    return loaded;
}

int ActionsCli::Key(const Config::CliEnvironment& env) {
    const auto loaded = LoadKey(env);
    CliText::WriteLine(*env.Out, "action log key fingerprint: " + loaded.Key.Fingerprint());
    return 0;
}

// Works in stages that each leave less to undo: collect and seal in memory, write under a
// temporary name, move to the final name, then flush the folder. Each failure path removes what
// its stage has made and returns 1, or rethrows a stop.
int ActionsCli::Export(const Config::CliEnvironment& env, const std::string& file, std::optional<Day> from,
                       std::optional<Day> to, const Stop& stop) {
    auto& err = *env.Err;
    // Equal days are fine and mean a single day; the test only applies when both ends are given.
    if (from && to && *from > *to) {
        CliText::WriteLine(err, "Nothing exported: --from is after --to.");
        return 1;
    }
    const ActionLog::DiskActionFiles files(ActionLog::DiskActionFiles::DefaultReadCap);
    const auto lines = ActionLog::ActionLogReader::ReadAll(files, Dir(env), from, to, stop);
    // Asked before the key is loaded, so a range with nothing to sign does not touch the key file.
    if (!ActionSeal::HasChainLine(lines, stop)) {
        stop.Check(RunStep::Printing);
        CliText::WriteLine(err, "Nothing exported: no action-log line in this range.");
        return 1;
    }
    const auto key = LoadKey(env);
    std::string bytes;
    try {
        // The complete export is built in memory first, so a refusal by the sealing step leaves
        // nothing on the disk.
        bytes = ActionSeal::Export(lines, from, to, env.Clock->UtcNow(), key.Key, stop);
    } catch (const ActionLog::ExportError& e) {
        CliText::WriteLine(err, std::string("Nothing exported: ") + e.what() + ".");
        return 1;
    }

    const std::string shown = Safe(file);
    const auto path = fullPath(env, file);
    // A name ending in a slash, such as "out/", has no file name part and is refused here.
    if (file.empty() || !path.has_filename()) {
        reportNotCreated(err, shown, EINVAL);
        return 1;
    }
    // Nothing that exists (a FIFO or a link included) is ever written to or replaced; the check
    // here spares writing a file that could not take the name, the move below is the guard.
    struct stat existing {};
    // lstat looks at the name itself, so a link counts as existing even when its target is gone.
    if (::lstat(path.c_str(), &existing) == 0) {
        reportNotCreated(err, shown, EEXIST);
        return 1;
    }
    // A new temporary file next to it, readable by this user alone, that takes the name only once
    // it is complete: a stop or a failure at any moment leaves no file, whole or not, behind.
    std::string temporaryName = (path.parent_path() / ".tovra-export-XXXXXX.tmp").string();
    // The 4 is the length of ".tmp", which follows the six X characters. The call writes the
    // chosen name into the string, so the name is only valid for use afterwards. Being in the
    // target's folder keeps the later move within one file system.
    const int fd = ::mkostemps(temporaryName.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        reportNotCreated(err, shown, errno);
        return 1;
    }
    const std::filesystem::path temporary = temporaryName;
    Platform::FileHandle temporaryFile(fd, temporary);
    int errnum = 0;
    bool written = false;
    removingOnFailure(temporary, [&] { written = writeExport(temporaryFile.Fd(), bytes, stop, errnum); });
    if (written) {
        try {
            // Closed before the move, because some file systems report a write error only at
            // close; such an error is handled like a failed write.
            temporaryFile.Close();
        } catch (const std::filesystem::filesystem_error& e) {
            written = false;
            errnum = e.code().value();
        }
    }
    // Takes the path to remove because the incomplete data sits under the temporary name before
    // the move and under the final name after it. The unlink error does not replace `errnum`, so
    // the message still gives the original cause.
    const auto writeFailed = [&](const std::filesystem::path& incomplete) {
        if (::unlink(incomplete.c_str()) != 0)
            CliText::WriteLine(err, "The incomplete file " + Safe(incomplete.string()) +
                                        " could not be removed; delete it.");
        CliText::WriteLine(err, "Nothing exported: writing " + shown + " failed (" + systemMessage(errnum) + ").");
        return 1;
    };
    if (!written) return writeFailed(temporary);

    removingOnFailure(temporary, [&] { stop.Check(RunStep::Renaming); });
    // A plain false from the move carries no error code and is reported as a name already taken;
    // an exception brings its own code.
    int moveError = EEXIST;
    bool moved = false;
    try {
        moved = Platform::UserOnlyFiles::MoveNoReplace(temporary, path);
    } catch (const std::filesystem::filesystem_error& e) {
        moveError = e.code().value();
    }
    if (!moved) {
        ::unlink(temporary.c_str());
        reportNotCreated(err, shown, moveError);
        return 1;
    }
    try {
        // The data was flushed earlier, but the new name lives in the folder, which has to be
        // flushed itself for the name to survive a crash.
        Platform::UserOnlyFiles::SyncFolder(path.parent_path());
    } catch (const std::filesystem::filesystem_error& e) {
        errnum = e.code().value();
        return writeFailed(path);
    }
    // The last look before the result: a stop that came after the move takes the file away again.
    removingOnFailure(path, [&] { stop.Check(RunStep::Printing); });
    CliText::WriteLine(*env.Out, "Exported " + std::to_string(lines.size()) + " lines to " + shown +
                                     ", signed with key " + key.Key.Fingerprint() + ".");
    return 0;
}

// Returns 1 with a "NOT valid" line when the file gives a verdict, and throws when the file could
// not be examined at all. Run turns the latter into a different message, so an unreadable disk is
// not mistaken for a bad export.
int ActionsCli::Verify(const Config::CliEnvironment& env, const std::string& file, const Stop& stop) {
    auto& err = *env.Err;
    const std::string shown = Safe(file);
    const auto path = fullPath(env, file);
    // Without waiting: a FIFO (or a device) in the file's place is refused, not waited on.
    const int fd = file.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // An empty name never reaches open(), so errno holds nothing useful and the code is set by
        // hand.
        const int errnum = file.empty() ? ENOENT : errno;
        if (errnum == ENOENT || errnum == ENOTDIR) {
            CliText::WriteLine(err, "NOT valid: " + shown + " does not exist.");
            return 1;
        }
        throw std::filesystem::filesystem_error("cannot open the export", path,
                                                std::error_code(errnum, std::generic_category()));
    }
    Platform::FileHandle exportFile(fd, path);
    std::string bytes;
    struct stat info {};
    // Asked of the open descriptor, not of the path, so the file that was examined is the one read
    // below even if the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        const int errnum = errno;
        throw std::filesystem::filesystem_error("cannot read the export", path,
                                                std::error_code(errnum, std::generic_category()));
    }
    if (!S_ISREG(info.st_mode)) {
        CliText::WriteLine(err, "NOT valid: " + shown + " is not a regular file.");
        return 1;
    }
    bool tooLarge = info.st_size > static_cast<off_t>(ActionSeal::MaxExportBytes);
    int errnum = 0;
    if (!tooLarge) {
        // Read at most one byte more than an export may have, in case the file grows meanwhile.
        char chunk[65536];
        for (;;) {
            stop.Check(RunStep::Reading);
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // End of file and a read error both leave the loop; a nonzero `errnum` is what tells
            // them apart afterwards.
            if (n < 0) errnum = errno;
            if (n <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(n));
            if (bytes.size() > ActionSeal::MaxExportBytes) {
                tooLarge = true;
                break;
            }
        }
    }
    exportFile = {}; // read: closed before the check, which may take a while
    if (errnum != 0)
        throw std::filesystem::filesystem_error("cannot read the export", path,
                                                std::error_code(errnum, std::generic_category()));
    if (tooLarge) {
        CliText::WriteLine(err, "NOT valid: the file is too large to be an export.");
        return 1;
    }
    const auto check = ActionSeal::VerifyOrCancel(bytes, stop);
    // The check itself may take long; a stop that arrived during it wins over the verdict.
    stop.Check(RunStep::Printing);
    if (!check.Ok) {
        CliText::WriteLine(err, check.Line
                                    ? "NOT valid: line " + std::to_string(*check.Line) + ": " + check.Reason + "."
                                    : "NOT valid: " + check.Reason + ".");
        return 1;
    }
    // A missing end is named in words: from "2024-05-01" with no upper day gives "2024-05-01 to
    // end".
    const std::string range = !check.From && !check.To
                                  ? std::string("the whole log")
                                  : check.From.value_or("start") + " to " + check.To.value_or("end");
    CliText::WriteLine(*env.Out, std::to_string(check.Count) + " lines (" + range + ", exported " +
                                     check.Made.value_or("") + "): valid for key " + check.Fingerprint.value_or("") +
                                     " \u2014 trust it only if that matches `tovra-browser actions key` on the PC it "
                                     "came from.");
    // Success means the content fits the key named in the line above. Whose key that is stays for
    // the user to compare, which is why the fingerprint is printed.
    return 0;
}

// The argument count is part of each match, so "key" with an extra word falls through to the usage
// text.
int ActionsCli::Run(const Config::CliEnvironment& env, const Args& args, const Stop& stop) {
    try {
        const std::string first = args.empty() ? std::string() : args[0];
        if (args.size() == 1 && first == "key") return Key(env);
        if (args.size() >= 2 && first == "export") {
            // The word after "export" is taken as the file name and options start behind it. With
            // "export --from 2024-05-01" the file would be "--from" and one word would remain, an
            // odd count that ends in the usage text.
            const auto options = ReadOptions(Args(args.begin() + 2, args.end()), {"--from", "--to"});
            std::optional<Day> from;
            std::optional<Day> to;
            if (!options || !ReadDay(*options, "--from", from) || !ReadDay(*options, "--to", to)) return Bad(env);
            return Export(env, args[1], from, to, stop);
        }
        if (args.size() == 2 && first == "verify") return Verify(env, args[1], stop);
        // Listing has no command word of its own: no arguments, or a first word that is one of its
        // options, selects it, and the whole argument list is then read as pairs.
        if (args.empty() || first == "--date" || first == "--agent" || first == "--last") {
            const auto options = ReadOptions(args, {"--date", "--agent", "--last"});
            std::optional<Day> date;
            std::size_t last = DefaultLast;
            if (!options || !ReadDay(*options, "--date", date) || !ReadLast(*options, last)) return Bad(env);
            std::optional<std::string> agent;
            if (const auto found = options->find("--agent"); found != options->end()) agent = found->second;
            return List(env, date, agent, last, stop);
        }
        return Bad(env);
    } catch (const ActionLog::CryptoError&) {
        CliText::WriteLine(*env.Err,
                           "The action-log key (actions.key in the data dir) is unreadable; it was left as it is.");
        return 1;
    } catch (const std::system_error& e) {
        CliText::WriteLine(*env.Err, "Could not read or write the action log: " + systemMessage(e));
        return 1;
    }
}

} // namespace Tovra::Bridge::Cli
