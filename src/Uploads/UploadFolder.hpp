#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Async/BoundedChecks.hpp"
#include "Config/BridgeOptions.hpp"
#include "Uploads/FinalPaths.hpp"
#include "Tovra/Bridge/Protocol/Enums.hpp"

namespace Tovra::Bridge::Uploads {

// The one folder from which agents may upload files of this computer. The user sets it (through
// the admin API); it is checked on the file system and kept as its final path in "upload.json"
// in the data folder, {"path":"<final path>"}, compact, written user-only and atomically. No file
// means no folder: uploads from the computer are off.
//
// A folder is refused when it is missing, not a folder, the root, or is, lies inside or contains
// one of the daemon's own folders (data or program). The checks run through the shared
// BoundedChecks; the file itself is read and written under the folder lock, which is never held
// while a check runs.
class UploadFolder {
public:
    // The outcome of setting the folder: stored (with its final path), refused for good, or to be
    // tried again (the checks were busy or too slow, or the daemon's own folders could not be opened).
    class SetResult {
    public:
        struct Ok {
            std::string FinalPath;
            bool operator==(const Ok&) const = default;
        };
        struct Refused {
            std::string Reason;
            bool operator==(const Refused&) const = default;
        };
        struct Retry {
            Protocol::ErrorCode Code;
            std::string Reason;
            bool operator==(const Retry&) const = default;
        };

        SetResult(Ok ok) : value_(std::move(ok)) {}
        SetResult(Refused refused) : value_(std::move(refused)) {}
        SetResult(Retry retry) : value_(std::move(retry)) {}

        const std::variant<Ok, Refused, Retry>& Value() const noexcept { return value_; }
        const Ok* AsOk() const noexcept { return std::get_if<Ok>(&value_); }
        const Refused* AsRefused() const noexcept { return std::get_if<Refused>(&value_); }
        const Retry* AsRetry() const noexcept { return std::get_if<Retry>(&value_); }

        bool operator==(const SetResult&) const = default;

    private:
        std::variant<Ok, Refused, Retry> value_;
    };

    // Each argument is required ("options is required", then "open", then "checks"). Nothing is
    // cached: every question reads upload.json afresh, so a file replaced or removed by hand counts
    // at once.
    UploadFolder(std::shared_ptr<const Config::BridgeOptions> options, FinalPathOpener open,
                 std::shared_ptr<Async::BoundedChecks> checks);

    // DataDir / "upload.json".
    std::filesystem::path FilePath() const;

    // The stored folder's final path, read from the file now; nothing when no folder is set or
    // the file cannot be read or does not hold an absolute path of at most 1024 UTF-16 code units
    // without control characters in well-formed UTF-8.
    std::optional<std::string> Read();

    // Checks `path` and stores the folder's final path when it passes. A failure to write the
    // file is raised. Cancelling the awaiting coroutine raises the
    // cancellation error.
    boost::asio::awaitable<SetResult> SetAsync(std::string path);

    // Removes the stored folder (no error when none is stored; other file-system errors are raised).
    void Clear();

    // The file-system check of a folder given as an absolute path, on the calling thread.
    SetResult Check(const std::string& fullPath) const;

    // The final paths of the daemon's own folders (DataDir, then AppDir); nothing when one of
    // them is not an absolute path or cannot be opened as a folder.
    static std::optional<std::vector<std::string>> OwnFolders(const Config::BridgeOptions& options,
                                                              const FinalPathOpener& open);

private:
    std::shared_ptr<const Config::BridgeOptions> options_;
    FinalPathOpener open_;
    std::shared_ptr<Async::BoundedChecks> checks_;
    // Held while upload.json is read, written or deleted; never across a check.
    std::mutex mutex_;
};

} // namespace Tovra::Bridge::Uploads
