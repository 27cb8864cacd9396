#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tovra/Bridge/Protocol/Records.hpp"

namespace Tovra::Bridge::Recordings {

// The readable recordings of the folder, newest first, and how many files were not readable as one.
struct RecordingList {
    std::vector<Protocol::Recording> Recordings;
    std::int32_t Skipped = 0;
    bool operator==(const RecordingList&) const = default;
};

// The recordings the user saved from the extension, one JSON file "<id>.json" each in one folder.
// Saves are checked (the message rules, the fields of each step kind, a lower-case id) and held
// to a number of files and a size per file; files are written user-only and atomically. Reads
// trust nothing: a file that is too large, grows while read, does not parse, breaks a rule or
// names another id is skipped. The daemon and the command line both open the folder, so reads
// take no lock and tolerate a file being replaced or deleted under them.
class RecordingStore {
public:
    // What the daemon and the command line use.
    static constexpr int DefaultMaxFiles = 500;
    static constexpr std::int64_t DefaultMaxBytes = 262144;

    // std::invalid_argument naming "folder" for an empty folder; std::out_of_range naming
    // "maxFiles" or "maxBytes" for a maximum of 0 or less.
    RecordingStore(std::filesystem::path folder, int maxFiles = DefaultMaxFiles,
                   std::int64_t maxBytes = DefaultMaxBytes);

    [[nodiscard]] const std::filesystem::path& Folder() const noexcept { return folder_; }

    // A UUID in its lower-case hyphenated 36-character form, and nothing else.
    static bool IsId(std::string_view text) noexcept;

    // Nothing when stored, else the error to answer with (not recoverable). Never throws for a bad
    // recording or a failing disk.
    std::optional<Protocol::TovraError> Save(const Protocol::Recording& recording);

    [[nodiscard]] RecordingList List() const;
    // The recording of that id, or nothing (not an id, no folder, no readable file).
    [[nodiscard]] std::optional<Protocol::Recording> Get(std::string_view id) const;
    // True when a file was deleted; false when the text is no id, or there is no such folder or
    // file. Other file errors are raised (std::filesystem::filesystem_error).
    bool Delete(std::string_view id) const;

    // Nothing when every step carries exactly the fields of its kind, else
    // "steps[<i>]: not the fields of a <kind> step" for the first that does not.
    static std::optional<std::string> StepViolation(const Protocol::Recording& recording);

private:
    std::optional<Protocol::Recording> ReadFile(const std::filesystem::path& path) const;
    // The files whose names end in ".json", directly in the folder.
    std::int64_t CountFiles() const;

    std::filesystem::path folder_;
    int maxFiles_;
    std::int64_t maxBytes_;
    // Keeps the count check and the write of one save together.
    std::mutex saving_;
};

} // namespace Tovra::Bridge::Recordings
