#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ActionLog/ActionStop.hpp"

namespace Tovra::Bridge::ActionLog {

// A day file open for appending lines.
class IAppendFile {
public:
    virtual ~IAppendFile() = default;
    // The file's size when it was opened.
    virtual std::int64_t Size() const = 0;
    // Appends every byte (handed to the system: a crash of the process loses nothing).
    virtual void Append(std::span<const std::uint8_t> bytes) = 0;
    // Flushes what was appended to the disk.
    virtual void Sync() = 0;
};

// The file access of the action log. Input/output and access failures are raised as
// std::system_error (std::filesystem::filesystem_error on the disk).
class IActionFiles {
public:
    virtual ~IActionFiles() = default;

    // The day files directly in `folder` ("yyyy-MM-dd.jsonl"), sorted by name, which is date
    // order; empty when the folder does not exist.
    virtual std::vector<std::filesystem::path> DayFiles(const std::filesystem::path& folder) const = 0;
    // The whole content of a file. Other processes may go on writing and deleting it meanwhile.
    // Looks at `stop` before each slice it reads.
    virtual std::string ReadAll(const std::filesystem::path& path, const ActionStop& stop = {}) const = 0;
    virtual void Delete(const std::filesystem::path& path) const = 0;
    // Opens a day file for appending, creating it user-only when it is missing.
    virtual std::unique_ptr<IAppendFile> OpenAppend(const std::filesystem::path& path) const = 0;
};

// A file longer than the reader's cap: an input/output error with a fixed text.
class ReadCapError : public std::system_error {
public:
    ReadCapError() : std::system_error(std::make_error_code(std::errc::file_too_large)) {}
    const char* what() const noexcept override { return "action log file over the read cap"; }
};

// The action log's files on the disk. Day files are user-only (0600) in a user-only folder.
class DiskActionFiles final : public IActionFiles {
public:
    // `readCap`: the largest file ReadAll reads (the daemon and the command line: 128 MiB).
    explicit DiskActionFiles(std::int64_t readCap) : readCap_(readCap) {}

    std::vector<std::filesystem::path> DayFiles(const std::filesystem::path& folder) const override;
    std::string ReadAll(const std::filesystem::path& path, const ActionStop& stop = {}) const override;
    void Delete(const std::filesystem::path& path) const override;
    std::unique_ptr<IAppendFile> OpenAppend(const std::filesystem::path& path) const override;

    std::int64_t ReadCap() const noexcept { return readCap_; }

    // Exactly 16 characters: a real day as "yyyy-MM-dd" and ".jsonl" (case-sensitive).
    static bool IsDayName(std::string_view name);

    static constexpr std::int64_t DefaultReadCap = 134217728;

private:
    std::int64_t readCap_;
};

} // namespace Tovra::Bridge::ActionLog
