/*
 * Checks the user's choice of upload folder and keeps it in upload.json. SetAsync applies the text
 * rules, runs the file-system check through the shared BoundedChecks, and writes the final path
 * only when that check gives Ok. Read loads the file again on each call and validates its content
 * as text, without looking at the folder itself. The mutex covers file access alone, so a slow
 * check does not block Read or Clear.
 */
#include "Uploads/UploadFolder.hpp"

#include "Storage/SecureFile.hpp"
#include "Uploads/UploadPaths.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/Utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace Tovra::Bridge::Uploads {
namespace {

constexpr std::string_view NetworkOrDevice =
    "is a network or device path (\\\\server\\share, \\\\?\\, \\\\.\\, NUL, CON, \u2026); pick a folder on a local drive";
constexpr std::string_view OwnFolder =
    "is, is inside or contains one of Tovra's own folders (data or install); pick another folder";

// The whole file, or nothing when it cannot be read for any reason.
std::optional<std::string> readText(const std::filesystem::path& path) {
    // Non-blocking and regular files only, with a size far above any stored folder: a FIFO or a
    // device in the file's place reads as no folder instead of stalling or filling memory.
    constexpr off_t MaxBytes = 64 * 1024;
    // O_NOFOLLOW makes the open fail when upload.json itself is a symbolic link, which then reads
    // as no folder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    // The status is taken from the descriptor, so it describes the very file that is read below,
    // even if the name is replaced meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > MaxBytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived; trying again loses nothing.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
        // The file may grow after fstat, so the limit is applied again to what was really read.
        // Exactly 65536 bytes still pass.
        if (text.size() > static_cast<std::size_t>(MaxBytes)) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// The folder that `text` (the content of upload.json) names, when it is a usable one.
std::optional<std::string> storedFolder(std::string_view text) {
    // With an error code, parse reports malformed JSON through `error` instead of throwing, so a
    // damaged file reads as no folder.
    boost::system::error_code error;
    const auto value = boost::json::parse(text, error);
    if (error || !value.is_object()) {
        return std::nullopt;
    }
    const auto* path = value.get_object().if_contains("path");
    if (path == nullptr || !path->is_string()) {
        return std::nullopt;
    }
    std::string folder(path->get_string());
    // The file can be changed by hand, so its text must meet the same limits as a freshly set
    // folder. Whether the folder still exists is not asked here; UploadPaths finds that out when
    // it resolves names.
    if (!FinalPaths::IsLocalFinal(folder) || UploadPaths::HasControlChar(folder) ||
        !FinalPaths::IsWellFormedUtf8(folder) || Protocol::Utf16Length(folder) > FinalPaths::MaxLength) {
        return std::nullopt;
    }
    return folder;
}

// Everything after the open judges the final path, not the path given: if "/home/me/link" leads to
// "/data/up", it is "/data/up" that is tested and returned for storing.
UploadFolder::SetResult check(const Config::BridgeOptions& options, const FinalPathOpener& open,
                              const std::string& fullPath) {
    using Refused = UploadFolder::SetResult::Refused;
    const auto folder = open.Open(fullPath);
    // Tested before the general failure below, which would otherwise report an overlong path as a
    // missing folder.
    if (!folder && folder.error() == FinalPathFault::TooLong) {
        return Refused{"has a final path longer than 1024 characters"};
    }
    if (!folder || !folder->IsDirectory) {
        return Refused{"is not an existing folder"};
    }
    const std::string& final = folder->Path;
    if (!FinalPaths::IsWellFormedUtf8(final)) {
        return Refused{"has a final path that is not valid Unicode text (a lone surrogate)"};
    }
    if (UploadPaths::HasControlChar(final)) {
        // A link may lead to a folder whose name the browser would not take.
        return Refused{"contains control characters"};
    }
    if (!FinalPaths::IsLocalFinal(final)) {
        return Refused{"is on a network share or a drive without a letter; pick a folder on a local drive"};
    }
    if (final == "/") {
        return Refused{"is a drive root; pick a folder"};
    }
    const auto own = UploadFolder::OwnFolders(options, open);
    // Without the list of own folders nothing can be said about this one, so the answer is Retry
    // and not a refusal.
    if (!own) {
        return UploadFolder::SetResult::Retry{Protocol::ErrorCode::InternalError,
                                              "could not be checked against Tovra's own folders; try again"};
    }
    for (const auto& ownFolder : *own) {
        // Both directions are needed. With an own folder "/srv/app", the first test refuses
        // "/srv/app/x" and the second refuses "/srv", from which the own files could be reached.
        if (FinalPaths::IsSameOrInside(final, ownFolder) || FinalPaths::IsSameOrInside(ownFolder, final)) {
            return Refused{std::string(OwnFolder)};
        }
    }
    return UploadFolder::SetResult::Ok{final};
}

} // namespace

UploadFolder::UploadFolder(std::shared_ptr<const Config::BridgeOptions> options, FinalPathOpener open,
                           std::shared_ptr<Async::BoundedChecks> checks)
    : options_(std::move(options)), open_(std::move(open)), checks_(std::move(checks)) {
    // The members are tested because the parameters have already been moved from.
    RequireUploadParts(options_, open_, checks_);
}

std::filesystem::path UploadFolder::FilePath() const { return options_->DataDir / "upload.json"; }

std::optional<std::string> UploadFolder::Read() {
    std::lock_guard lock(mutex_);
    const auto text = readText(FilePath());
    return text ? storedFolder(*text) : std::nullopt;
}

boost::asio::awaitable<UploadFolder::SetResult> UploadFolder::SetAsync(std::string path) {
    if (Protocol::Utf16Length(path) > FinalPaths::MaxLength) {
        co_return SetResult::Refused{"is longer than 1024 characters"};
    }
    if (UploadPaths::HasControlChar(path)) {
        co_return SetResult::Refused{"contains control characters"};
    }
    if (!FinalPaths::IsWellFormedUtf8(path)) {
        co_return SetResult::Refused{"is not valid Unicode text (a lone surrogate)"};
    }
    // Must come before the single slash test, which "//server/x" would pass.
    if (path.starts_with("//")) {
        // POSIX leaves the meaning of a leading "//" to the system.
        co_return SetResult::Refused{std::string(NetworkOrDevice)};
    }
    if (!path.starts_with('/')) {
        co_return SetResult::Refused{"is not fully qualified; give the full path, e.g. C:\\Users\\me\\Uploads"};
    }

    // The check may outlive this call (and this object) when the limit ends first: it holds what
    // it uses.
    auto run = checks_->RunAsync<SetResult>(
        [options = options_, open = open_, path = std::move(path)] { return check(*options, open, path); });
    auto result = co_await std::move(run);
    // An empty result means that the check gave no answer within the limit. Nothing is stored
    // then, even if the check finishes later, because writing happens only here after the await.
    if (!result) {
        co_return SetResult::Retry{Protocol::ErrorCode::CommandTimeout, "could not be checked in time; try again"};
    }
    // Refused and Retry skip this block, so a previously stored folder stays in force.
    if (const auto* ok = result->AsOk()) {
        // The file's own form: compact, non-ASCII and HTML-sensitive characters escaped.
        Protocol::JsonWriter json(Protocol::JsonWriter::Style{.AsciiOnly = true});
        json.BeginObject();
        json.Key("path");
        json.String(ok->FinalPath);
        json.EndObject();
        // Locked only after the last co_await. A std::mutex must be released by the thread that
        // took it, and a coroutine may resume on another one.
        std::lock_guard lock(mutex_);
        Storage::SecureFile::WriteAllText(FilePath(), json.Text());
    }
    co_return std::move(*result);
}

void UploadFolder::Clear() {
    std::lock_guard lock(mutex_);
    std::error_code error;
    // For a missing file, remove returns false and leaves `error` clear, so clearing twice is no
    // failure.
    std::filesystem::remove(FilePath(), error);
    if (error) {
        throw std::filesystem::filesystem_error("could not remove the upload folder setting", FilePath(), error);
    }
}

// Runs the file-system part alone; the text rules that SetAsync applies to the given path are not
// applied to `fullPath`.
UploadFolder::SetResult UploadFolder::Check(const std::string& fullPath) const {
    return check(*options_, open_, fullPath);
}

// All or nothing: a shorter list would let a caller accept a path that lies in the folder left
// out.
std::optional<std::vector<std::string>> UploadFolder::OwnFolders(const Config::BridgeOptions& options,
                                                                 const FinalPathOpener& open) {
    std::vector<std::string> folders;
    for (const auto* configured : {&options.DataDir, &options.AppDir}) {
        // A relative path would depend on the current working directory and could name some other
        // folder.
        if (!configured->is_absolute()) {
            return std::nullopt;
        }
        const auto folder = open.Open(configured->string());
        if (!folder || !folder->IsDirectory) {
            return std::nullopt;
        }
        // The final path is kept, not the configured one, because callers compare it with other
        // final paths, and a link in the configuration would make those comparisons miss.
        folders.push_back(folder->Path);
    }
    return folders;
}

} // namespace Tovra::Bridge::Uploads
