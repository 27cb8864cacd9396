/*
 * Lists, reads, deletes and opens the day files of the action log on disk. Reading and appending
 * both go through openRegular, which hands back the file's status from the same descriptor, so the
 * size used later belongs to the file actually opened. An open failure comes back as a closed
 * handle with errno set, which the caller must look at before making other calls; other failures
 * are thrown. OpenAppend creates a missing file first and then opens it like an existing one.
 */
#include "ActionLog/ActionFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ActionLog/ActionText.hpp"
#include "Platform/FileHandle.hpp"
#include "Platform/UserOnlyFiles.hpp"

namespace Tovra::Bridge::ActionLog {

namespace {

// Takes the error as a value, so the caller's errno is captured before the exception is built.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Opens a regular file without following a final link and without waiting on a FIFO;
// -1 with errno set for an open failure, and a raised error for anything but a regular file.
Platform::FileHandle openRegular(const std::filesystem::path& path, int flags, struct stat& info) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    Platform::FileHandle file(fd, path);
    if (::fstat(fd, &info) != 0) fail("cannot read the action log file's status", path, errno);
    if (!S_ISREG(info.st_mode)) fail("the action log file is not a regular file", path, EINVAL);
    return file;
}

class DiskAppendFile final : public IAppendFile {
public:
    DiskAppendFile(Platform::FileHandle file, std::int64_t size) : file_(std::move(file)), size_(size) {}
    std::int64_t Size() const override { return size_; }
    void Append(std::span<const std::uint8_t> bytes) override { file_.Write(bytes); }
    void Sync() override { file_.Flush(); }

private:
    Platform::FileHandle file_;
    // Measured at opening and not advanced by Append, so a caller that needs the current length
    // must add what it wrote.
    std::int64_t size_;
};

} // namespace

bool DiskActionFiles::IsDayName(std::string_view name) {
    // The 10 characters of the day and the 6 of ".jsonl" make 16; checking the size first keeps
    // the day and the suffix from overlapping.
    return name.size() == 16 && name.ends_with(".jsonl") && ActionText::ParseDay(name.substr(0, 10)).has_value();
}

std::vector<std::filesystem::path> DiskActionFiles::DayFiles(const std::filesystem::path& folder) const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        // A missing folder means no logs yet, while any other listing error must not pass for an
        // empty log.
        if (error == std::errc::no_such_file_or_directory) return files;
        throw std::filesystem::filesystem_error("cannot list the action log folder", folder, error);
    }
    for (const auto& entry : entries) {
        // symlink_status looks at the entry itself, so a link to a regular file is left out, in
        // line with O_NOFOLLOW in openRegular.
        if (IsDayName(entry.path().filename().string()) &&
            entry.symlink_status().type() == std::filesystem::file_type::regular) {
            files.push_back(entry.path());
        }
    }
    // Directory order is unspecified. The paths share one folder and fixed-width names, so
    // comparing bytes puts the days in order.
    std::ranges::sort(files, [](const auto& a, const auto& b) { return a.native() < b.native(); });
    return files;
}

std::string DiskActionFiles::ReadAll(const std::filesystem::path& path, const ActionStop& stop) const {
    struct stat info {};
    auto file = openRegular(path, O_RDONLY, info);
    if (!file.IsOpen()) fail("cannot open the action log file", path, errno);
    // Refuses an oversized file before any memory is reserved for it; a file of exactly the cap is
    // allowed.
    if (info.st_size > readCap_) throw ReadCapError();
    std::string content;
    content.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) {
            // The file may grow while it is read; the cap still holds.
            if (static_cast<std::int64_t>(content.size()) > readCap_) throw ReadCapError();
            // The buffer also grows when the expected size has been read, because only a read of 0
            // bytes proves the end. A 10000-byte file goes to 20000, reads 0 and is cut back; an
            // empty one starts with 4096.
            content.resize(std::max<std::size_t>(content.size() * 2, 4096));
        }
        // A slice at a time, so that a stop is seen while a long file is read.
        stop.Check(RunStep::Reading);
        const auto n =
            ::read(file.Fd(), content.data() + filled, std::min(content.size() - filled, ActionStop::SliceBytes));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read the action log file", path, errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    // Doubling can take the buffer past the cap, so the loop may end with too many bytes without
    // having met the check above.
    if (static_cast<std::int64_t>(filled) > readCap_) throw ReadCapError();
    return content;
}

void DiskActionFiles::Delete(const std::filesystem::path& path) const { Platform::UserOnlyFiles::RemoveFile(path); }

std::unique_ptr<IAppendFile> DiskActionFiles::OpenAppend(const std::filesystem::path& path) const {
    struct stat info {};
    auto file = openRegular(path, O_WRONLY | O_APPEND, info);
    if (!file.IsOpen()) {
        // Only a missing file leads to creation; a link or a denied access is reported as it is.
        if (errno != ENOENT) fail("cannot open the action log file", path, errno);
        try {
            auto created = Platform::UserOnlyFiles::CreateFile(path);
            created.Close();
            Platform::UserOnlyFiles::SyncFolder(path.parent_path());
        } catch (const std::filesystem::filesystem_error& error) {
            // Another writer made it meanwhile: append to that one.
            if (error.code() != std::errc::file_exists) throw;
        }
        // Opened again so that a new file, or one another writer made, gets the same flags and
        // checks, and info holds its present size. With O_APPEND each write lands at the current
        // end, even when others append too.
        file = openRegular(path, O_WRONLY | O_APPEND, info);
        if (!file.IsOpen()) fail("cannot open the action log file", path, errno);
    }
    return std::make_unique<DiskAppendFile>(std::move(file), static_cast<std::int64_t>(info.st_size));
}

} // namespace Tovra::Bridge::ActionLog
