#pragma once

// Shared pieces of the action-log tests: entries, a file layer that fails on demand, and the
// lines of a day file.

#include "ActionLog/ActionEntry.hpp"
#include "ActionLog/ActionFiles.hpp"
#include "ActionLog/ActionChain.hpp"
#include "ActionLog/ActionText.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Tovra::Bridge::ActionLog::Testing {

inline ActionEntry MakeEntry(Platform::Clock::UtcTime at, std::string tool = "page_click",
                             std::string agent = "alice") {
    ActionEntry entry;
    entry.At = at;
    entry.Agent = std::move(agent);
    entry.Tool = std::move(tool);
    entry.Outcome = "ok";
    entry.Ms = 12;
    return entry;
}

// A long chained log written straight into day files of `actions` (one line of about 200 bytes
// per agent call, `count` lines spread over `days` (at most 9) days from 2026-01-01), fast enough for logs
// of many thousand lines. Returns the lines in order.
inline std::vector<std::string> WriteLongLog(const std::filesystem::path& actions, std::size_t count,
                                             std::size_t days = 3) {
    std::filesystem::create_directories(actions);
    std::vector<std::string> lines;
    lines.reserve(count);
    std::string prev(ActionChain::ZeroPrev);
    const std::size_t perDay = (count + days - 1) / days;
    for (std::size_t day = 0; day < days && lines.size() < count; ++day) {
        const std::string date = "2026-01-0" + std::to_string(day + 1);
        std::ofstream out(actions / (date + ".jsonl"), std::ios::binary);
        for (std::size_t i = 0; i < perDay && lines.size() < count; ++i) {
            const auto seq = lines.size() + 1;
            std::string line = R"({"v":1,"seq":)" + std::to_string(seq) + R"(,"t":")" + date + "T00:00:" +
                               std::to_string(10 + i % 50) + R"(.000Z","agent":"agent-)" + std::to_string(seq % 7) +
                               R"(","default":false,"tool":"page_click","site":"https://example.com",)" +
                               R"("outcome":"ok","ms":)" + std::to_string(seq % 900) +
                               (seq == 1 ? R"(,"start":true)" : "") + R"(,"prev":")" + prev + R"("})";
            out << line << '\n';
            prev = ActionText::Sha256Hex(line);
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

inline std::vector<std::string> LinesOf(const std::filesystem::path& file) {
    return ActionChain::Split(DiskActionFiles(DiskActionFiles::DefaultReadCap).ReadAll(file)).Items;
}

// The disk, with failures on demand: reads of a named file, appends (before or after the bytes
// reach the disk) and deletions fail with an input/output error.
class FaultyFiles final : public IActionFiles {
public:
    std::vector<std::filesystem::path> DayFiles(const std::filesystem::path& folder) const override {
        return disk_.DayFiles(folder);
    }
    std::string ReadAll(const std::filesystem::path& path, const ActionStop& stop = {}) const override {
        {
            std::lock_guard lock(mutex_);
            ++reads_[path.filename().string()];
            if (auto fail = failReads_.find(path.filename().string()); fail != failReads_.end() && fail->second > 0) {
                --fail->second;
                throw ioError(path);
            }
        }
        return disk_.ReadAll(path, stop);
    }
    void Delete(const std::filesystem::path& path) const override {
        if (failDeletes_) throw ioError(path);
        disk_.Delete(path);
    }
    std::unique_ptr<IAppendFile> OpenAppend(const std::filesystem::path& path) const override {
        return std::make_unique<FaultyAppend>(disk_.OpenAppend(path), *this);
    }

    // The next `times` reads of the file named `name` fail.
    void FailReads(const std::string& name, int times) {
        std::lock_guard lock(mutex_);
        failReads_[name] = times;
    }
    int Reads(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return reads_[name];
    }
    // The next append fails; with `afterWriting` its bytes reach the disk first.
    // The next append fails; with `afterWriting` it first writes its bytes, or the first
    // `keep` of them.
    void FailNextAppend(bool afterWriting, std::size_t keep = SIZE_MAX) {
        failAppend_ = true;
        afterWriting_ = afterWriting;
        keep_ = keep;
    }
    void FailDeletes(bool fail) { failDeletes_ = fail; }
    // How often the log asked the disk to keep a day file.
    int Syncs() const { return syncs_.load(); }

private:
    static std::filesystem::filesystem_error ioError(const std::filesystem::path& path) {
        return std::filesystem::filesystem_error("injected", path, std::make_error_code(std::errc::io_error));
    }

    class FaultyAppend final : public IAppendFile {
    public:
        FaultyAppend(std::unique_ptr<IAppendFile> file, const FaultyFiles& owner)
            : file_(std::move(file)), owner_(owner) {}
        std::int64_t Size() const override { return file_->Size(); }
        void Append(std::span<const std::uint8_t> bytes) override {
            if (owner_.failAppend_) {
                owner_.failAppend_ = false;
                if (owner_.afterWriting_) file_->Append(bytes.first(std::min(bytes.size(), owner_.keep_)));
                throw ioError("append");
            }
            file_->Append(bytes);
        }
        void Sync() override {
            ++owner_.syncs_;
            file_->Sync();
        }

    private:
        std::unique_ptr<IAppendFile> file_;
        const FaultyFiles& owner_;
    };

    DiskActionFiles disk_{DiskActionFiles::DefaultReadCap};
    mutable std::mutex mutex_;
    mutable std::map<std::string, int> failReads_;
    mutable std::map<std::string, int> reads_;
    mutable bool failAppend_ = false;
    bool afterWriting_ = false;
    std::size_t keep_ = SIZE_MAX;
    bool failDeletes_ = false;
    mutable std::atomic<int> syncs_{0};
};

} // namespace Tovra::Bridge::ActionLog::Testing
