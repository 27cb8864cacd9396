#include "ActionLog/ActionLogCore.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <spdlog/logger.h>

#include "ActionLog/ActionChain.hpp"
#include "Logging/Logging.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Storage/SecureFile.hpp"

namespace Tovra::Bridge::ActionLog {

namespace {

// A plain wait that a cancellation ends early.
void waitOrCancel(Platform::Clock::Duration duration, const std::stop_token& cancel) {
    std::mutex mutex;
    std::condition_variable woken;
    bool cancelled = false;
    const std::stop_callback registration(cancel, [&] {
        {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        woken.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        woken.wait_for(lock, duration, [&] { return cancelled; });
    }
    if (cancel.stop_requested()) {
        Async::ThrowCancelled();
    }
}

} // namespace

ActionLogCore::ActionLogCore(std::filesystem::path directory, std::shared_ptr<const IActionFiles> files,
                             std::shared_ptr<const Platform::Clock> clock, ActionLogLimits limits, Delay delay,
                             std::shared_ptr<spdlog::logger> warnings)
    : directory_(std::move(directory)), files_(std::move(files)), clock_(std::move(clock)), limits_(limits),
      delay_(delay ? std::move(delay) : Delay(&waitOrCancel)), warnings_(std::move(warnings)),
      prev_(ActionChain::ZeroPrev) {
    if (directory_.empty()) throw std::invalid_argument("directory");
    if (!files_) throw std::invalid_argument("files");
    if (!clock_) throw std::invalid_argument("clock");
}

std::string ActionLogCore::FileName(Day day) { return ActionText::DayText(day) + ".jsonl"; }

std::optional<ActionLogCore::Day> ActionLogCore::DayOf(const std::filesystem::path& file) {
    const auto name = file.filename().string();
    if (!DiskActionFiles::IsDayName(name)) return std::nullopt;
    return ActionText::ParseDay(std::string_view(name).substr(0, 10));
}

std::string ActionLogCore::Format(const ActionEntry& entry) const {
    Protocol::JsonWriter json(Protocol::JsonWriter::Style{.AsciiOnly = true});
    // The writer refuses malformed UTF-8; the log writes it as U+FFFD instead.
    const auto text = [&json](std::string_view value) { ActionText::WriteString(json, value); };
    // The whole line in one block: its fixed part (names, time, numbers, the previous line's
    // hash) stays under 224 bytes, and plain text is escaped as it stands.
    const auto optionalSize = [](const std::optional<std::string>& value) { return value ? value->size() : 0; };
    json.Reserve(224 + entry.Agent.size() + entry.Tool.size() + optionalSize(entry.Browser) + optionalSize(entry.Page) +
                 optionalSize(entry.Site) + entry.Outcome.size());
    json.BeginObject();
    json.Key("v");
    json.Int(1);
    json.Key("seq");
    json.Int(seq_ + 1);
    json.Key("t");
    json.String(ActionText::UtcMillis(entry.At));
    json.Key("agent");
    text(entry.Agent);
    json.Key("default");
    json.Bool(entry.IsDefault);
    json.Key("tool");
    text(entry.Tool);
    if (entry.Browser) {
        json.Key("browser");
        text(*entry.Browser);
    }
    if (entry.Page) {
        json.Key("page");
        text(*entry.Page);
    }
    if (entry.Site) {
        json.Key("site");
        text(*entry.Site);
    }
    json.Key("outcome");
    text(entry.Outcome);
    json.Key("ms");
    json.Int(entry.Ms < 0 ? 0 : entry.Ms);
    if (lost_ > 0) {
        json.Key("lost");
        json.Int(lost_);
    }
    for (const auto& [flag, name] : {std::pair{torn_, "torn"}, {broken_, "broken"}, {start_, "start"}}) {
        if (flag) {
            json.Key(name);
            json.Bool(true);
        }
    }
    json.Key("prev");
    json.String(prev_);
    json.EndObject();
    return json.Take();
}

void ActionLogCore::Recover(const std::stop_token& cancel) {
    Storage::SecureFile::CreateUserOnlyDirectory(directory_);
    Resync(cancel);
    Retain();
}

bool ActionLogCore::Add(const ActionEntry& entry, std::int64_t dropped, const std::stop_token& cancel) {
    if (dropped < 0) throw std::invalid_argument("dropped");
    lost_ += dropped;
    const auto entryDay = ActionText::DayOf(entry.At);
    // A new day file starts from what is on the disk, so the lines of the day before go first.
    if (entryDay > currentDay_) Flush();
    if (resyncNeeded_) {
        const auto before = currentDay_;
        Resync(cancel);
        resyncNeeded_ = false;
        SettleFailed();
        if (currentDay_ != before) Retain();
    }

    // Lines never go to a day before the current one: a clock set back keeps them in the newest file.
    const auto day = std::max(currentDay_, entryDay);
    if (day != currentDay_) {
        CloseStream();
        currentDay_ = day;
        Retain();
    }

    // Lines are added only while the day file is open (closing it flushes them first).
    try {
        if (!stream_) {
            stream_ = files_->OpenAppend(directory_ / FileName(currentDay_));
            fileSize_ = stream_->Size();
        }
    } catch (const std::system_error&) {
        ++lost_;
        ResyncLater();
        return false;
    }
    auto line = Format(entry);
    // The file may end with a fragment that no line feed could close: start on a line of our own.
    const bool ownLine = tornDay_ == currentDay_;
    const auto size = static_cast<std::int64_t>(addedBytes_.size() + line.size() + (ownLine ? 2 : 1));
    if (fileSize_ + size > limits_.DayCapBytes) {
        ++lost_;
        return false;
    }
    if (added_.empty()) beforeAdded_ = {seq_, prev_, torn_, broken_, start_, tornDay_};
    if (ownLine) addedBytes_ += '\n';
    addedBytes_ += line;
    addedBytes_ += '\n';
    added_.push_back({std::move(line), lost_});
    ++seq_;
    prev_ = ActionText::Sha256Hex(added_.back().Text);
    lost_ = 0;
    torn_ = false;
    broken_ = false;
    start_ = false;
    tornDay_.reset();
    return true;
}

bool ActionLogCore::Flush() {
    if (added_.empty()) return true;
    try {
        stream_->Append(Protocol::AuthCrypto::AsBytes(addedBytes_));
    } catch (const std::system_error&) {
        FailAdded();
        return false;
    }
    fileSize_ += static_cast<std::int64_t>(addedBytes_.size());
    added_.clear();
    addedBytes_.clear();
    return true;
}

bool ActionLogCore::Write(const ActionEntry& entry, std::int64_t dropped, const std::stop_token& cancel) {
    return Add(entry, dropped, cancel) && Flush();
}

void ActionLogCore::FailAdded() {
    // Every added line and what it carried is lost until a resync finds some of them on the disk.
    for (const auto& line : added_) lost_ += line.Carried + 1;
    failed_ = std::move(added_);
    added_.clear();
    addedBytes_.clear();
    seq_ = beforeAdded_.Seq;
    prev_ = std::move(beforeAdded_.Prev);
    torn_ = beforeAdded_.Torn;
    broken_ = beforeAdded_.Broken;
    start_ = beforeAdded_.Start;
    tornDay_ = beforeAdded_.TornDay;
    ResyncLater();
}

void ActionLogCore::SettleFailed() {
    if (lastLine_) {
        std::int64_t reached = 0;
        for (const auto& line : failed_) {
            reached += line.Carried + 1;
            if (line.Text == *lastLine_) {
                // The write that failed took these lines to the disk after all: they were not lost.
                lost_ = std::max<std::int64_t>(0, lost_ - reached);
                start_ = false;
                break;
            }
        }
    }
    failed_.clear();
}

void ActionLogCore::Failed() {
    ++lost_;
    ResyncLater();
}

void ActionLogCore::ResyncLater() {
    resyncNeeded_ = true;
    CloseStream();
}

void ActionLogCore::Dispose() { CloseStream(); }

void ActionLogCore::Sync() {
    if (!Flush() || !stream_) return;
    try {
        stream_->Sync();
    } catch (const std::system_error&) {
        // What the disk holds is unknown now: read it back before the next line.
        ResyncLater();
    }
}

void ActionLogCore::CloseStream() {
    // Added lines are written first; a failure to do so closes the stream itself.
    if (!Flush() || !stream_) return;
    try {
        // A day file is left on the disk complete.
        stream_->Sync();
    } catch (const std::system_error&) {
        // Closing after a failure: the next resync reads what is there.
    }
    stream_.reset();
}

bool ActionLogCore::TakeLastChainLine(const std::vector<std::string>& lines) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (const auto head = ActionChain::TryReadHead(*line)) {
            seq_ = head->Seq;
            prev_ = ActionText::Sha256Hex(*line);
            lastLine_ = *line;
            return true;
        }
    }
    return false;
}

void ActionLogCore::ContinueSeq(const std::vector<std::filesystem::path>& files, std::size_t count) {
    for (std::size_t i = count; i-- > 0;) {
        try {
            const auto lines = ActionChain::Split(files_->ReadAll(files[i]));
            for (auto line = lines.Items.rbegin(); line != lines.Items.rend(); ++line) {
                if (const auto head = ActionChain::TryReadHead(*line)) {
                    seq_ = std::max(seq_, head->Seq);
                    return;
                }
            }
        } catch (const std::system_error&) {
            // An unreadable older file gives no seq; look further back.
        }
    }
}

void ActionLogCore::Resync(const std::stop_token& cancel) {
    CloseStream();
    torn_ = false;
    broken_ = false;
    tornDay_.reset();
    lastLine_.reset();

    Storage::SecureFile::CreateUserOnlyDirectory(directory_);
    const auto today = ActionText::DayOf(clock_->UtcNow());
    const auto files = files_->DayFiles(directory_);
    if (files.empty()) {
        currentDay_ = std::max(currentDay_, today);
        return;
    }
    const auto& newest = files.back();
    const auto newestDay = DayOf(newest).value_or(today);
    currentDay_ = std::max({currentDay_, today, newestDay});

    std::optional<std::string> content;
    for (std::int32_t attempt = 1; attempt <= std::max(limits_.ReadAttempts, 1); ++attempt) {
        try {
            content = files_->ReadAll(newest);
            break;
        } catch (const std::system_error&) {
            if (attempt < limits_.ReadAttempts) delay_(limits_.ReadRetryDelay, cancel);
        }
    }
    if (!content) {
        // Its tail is unknown: the chain restarts, on a line of its own.
        broken_ = true;
        tornDay_ = newestDay;
        prev_ = ActionChain::ZeroPrev;
        ContinueSeq(files, files.size() - 1);
        return;
    }

    const auto lines = ActionChain::Split(*content);
    if (lines.EndsWithFragment) {
        try {
            static constexpr std::uint8_t feed[] = {'\n'};
            const auto file = files_->OpenAppend(newest);
            file->Append(feed);
            file->Sync();
        } catch (const std::system_error&) {
            tornDay_ = newestDay;
        }
    }
    bool seenElements = !lines.Items.empty();
    if (seenElements) torn_ = !ActionChain::TryReadHead(lines.Items.back());
    if (TakeLastChainLine(lines.Items)) return;

    for (std::size_t i = files.size() - 1; i-- > 0;) {
        std::optional<ActionChain::Lines> older;
        try {
            older = ActionChain::Split(files_->ReadAll(files[i]));
        } catch (const std::system_error&) {
            broken_ = true;
            prev_ = ActionChain::ZeroPrev;
            ContinueSeq(files, i);
            return;
        }
        if (!seenElements && !older->Items.empty()) {
            torn_ = !ActionChain::TryReadHead(older->Items.back());
            seenElements = true;
        }
        if (TakeLastChainLine(older->Items)) return;
    }
    prev_ = ActionChain::ZeroPrev;
}

void ActionLogCore::Retain() {
    const auto today = ActionText::DayOf(clock_->UtcNow());
    const auto cutoff = std::min(today, currentDay_) - std::chrono::days(limits_.RetentionDays - 1);
    std::vector<std::filesystem::path> files;
    try {
        files = files_->DayFiles(directory_);
    } catch (const std::system_error&) {
        return;
    }
    if (files.size() < 2) return;
    // A clock far ahead of every file would make the whole log look old: delete nothing then.
    if (const auto newest = DayOf(files.back()); newest && today > *newest + std::chrono::days(1)) {
        if (warnings_) {
            Logging::Write(*warnings_, Logging::LogLevel::Warning,
                           "action log: retention skipped, the clock ({Today}) is more than a day ahead of the "
                           "newest day file ({Newest})",
                           fmt::arg("Today", ActionText::DayText(today)),
                           fmt::arg("Newest", ActionText::DayText(*newest)));
        }
        return;
    }
    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
        const auto day = DayOf(files[i]);
        if (!day || *day >= cutoff) continue;
        try {
            files_->Delete(files[i]);
        } catch (const std::system_error&) {
            // Left for a later pass.
        }
    }
}

} // namespace Tovra::Bridge::ActionLog
