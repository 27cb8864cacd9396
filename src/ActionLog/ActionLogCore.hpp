#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ActionLog/ActionEntry.hpp"
#include "ActionLog/ActionFiles.hpp"
#include "ActionLog/ActionText.hpp"
#include "Async/Cancelled.hpp"

#include <stop_token>
#include "Platform/Clock.hpp"

namespace spdlog {
class logger;
}

namespace Tovra::Bridge::ActionLog {

struct ActionLogLimits {
    // The largest a day file may grow.
    std::int64_t DayCapBytes = 67108864;
    // Days of files kept.
    std::int32_t RetentionDays = 30;
    // Attempts to read the newest day file, and the pause between them.
    std::int32_t ReadAttempts = 3;
    Platform::Clock::Duration ReadRetryDelay = std::chrono::milliseconds(500);

    bool operator==(const ActionLogLimits&) const = default;
};

// The writer core: turns entries into chained lines of the day files. Only the log's one writer
// thread touches it, so it has no lock. Whatever cannot be written is counted and the count
// travels with the next line that is; after any failure, and at start, it re-reads the newest
// day file to continue the chain where the disk says it ended.
class ActionLogCore {
public:
    using Day = ActionText::Day;
    // Waits `duration` or until `cancel` is set (then raises the cancellation error).
    using Delay = std::function<void(Platform::Clock::Duration, const std::stop_token&)>;

    // Throws std::invalid_argument naming "directory", "files" or "clock" when one is missing.
    // `delay` defaults to a plain wait that a cancellation cuts short; `warnings` (optional)
    // receives the warning of a skipped retention pass.
    ActionLogCore(std::filesystem::path directory, std::shared_ptr<const IActionFiles> files,
                  std::shared_ptr<const Platform::Clock> clock, ActionLogLimits limits = {}, Delay delay = {},
                  std::shared_ptr<spdlog::logger> warnings = nullptr);

    // Creates the folder user-only, resyncs (a later write resyncs again when this failed) and
    // applies retention. Raises what the folder or listing raised.
    void Recover(const std::stop_token& cancel = {});

    // Adds one entry's line to the lines that the next Flush hands to the system; the chain moves
    // on as if it were written. `dropped` entries were refused at the queue since the previous
    // call. False when the line was counted as lost (over the day's cap, or the day file could
    // not be opened). Throws std::invalid_argument for a negative `dropped`; other errors are the
    // resync's. A line for a later day first flushes the lines of the day before.
    bool Add(const ActionEntry& entry, std::int64_t dropped, const std::stop_token& cancel = {});

    // Hands the added lines to the system in one write. False when it failed: they are counted as
    // lost, the chain goes back to where it stood before them, and the next Add resyncs, taking
    // back the count of those that reached the disk after all.
    bool Flush();

    // Add and Flush: true when the line is on the disk.
    bool Write(const ActionEntry& entry, std::int64_t dropped, const std::stop_token& cancel = {});

    // Flushes the lines added so far and asks the disk to keep them (when the log's SyncPolicy
    // says so). A failure makes the next Add resync.
    void Sync();

    // The bytes of the next line (no line feed), from the entry and the writer state.
    std::string Format(const ActionEntry& entry) const;

    // An entry was lost before its line was added (its Add raised): count it, flush what was
    // added, resync before the next line.
    void Failed();
    void ResyncLater();
    // Closes the day file.
    void Dispose();

    // "yyyy-MM-dd.jsonl".
    static std::string FileName(Day day);
    // The day a day file is named after; nothing for another name.
    static std::optional<Day> DayOf(const std::filesystem::path& file);

    // The clock the core reads; the log's writer keeps its own time on it too.
    const std::shared_ptr<const Platform::Clock>& Clock() const noexcept { return clock_; }

    // The state the next line is built from (for the owner's diagnostics and tests).
    std::int64_t Seq() const noexcept { return seq_; }
    std::int64_t Lost() const noexcept { return lost_; }
    const std::string& Prev() const noexcept { return prev_; }

private:
    void Resync(const std::stop_token& cancel);
    void ContinueSeq(const std::vector<std::filesystem::path>& files, std::size_t count);
    // Takes seq, prev and the last line from the last chain line of `lines`; false without one.
    bool TakeLastChainLine(const std::vector<std::string>& lines);
    void Retain();
    void CloseStream();

    std::filesystem::path directory_;
    std::shared_ptr<const IActionFiles> files_;
    std::shared_ptr<const Platform::Clock> clock_;
    ActionLogLimits limits_;
    Delay delay_;
    std::shared_ptr<spdlog::logger> warnings_;

    std::string prev_;
    std::unique_ptr<IAppendFile> stream_;
    std::int64_t fileSize_ = 0;
    std::int64_t seq_ = 0;
    std::int64_t lost_ = 0;
    // A line handed to Flush, with the count of lost lines it carries.
    struct AddedLine {
        std::string Text;
        std::int64_t Carried = 0;
    };
    // What the chain stood at before the first line that waits for Flush.
    struct ChainState {
        std::int64_t Seq = 0;
        std::string Prev;
        bool Torn = false;
        bool Broken = false;
        bool Start = false;
        std::optional<Day> TornDay;
    };
    void FailAdded();
    void SettleFailed();

    std::vector<AddedLine> added_;
    std::string addedBytes_;
    ChainState beforeAdded_;
    // The lines of a failed Flush, until a resync finds which of them reached the disk.
    std::vector<AddedLine> failed_;
    std::optional<std::string> lastLine_;
    bool torn_ = false;
    bool broken_ = false;
    bool start_ = true;
    bool resyncNeeded_ = false;
    std::optional<Day> tornDay_;
    Day currentDay_{};
};

} // namespace Tovra::Bridge::ActionLog
