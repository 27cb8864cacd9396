/*
 * Does the file work of an install with direct system calls, which report links as entries of
 * their own. Failures go through fail, which turns an errno value into std::system_error, while
 * expected cases such as a missing entry come back as values. Kind is the shared look at a path
 * and decides in several operations whether to go on. CopyFile and ReadFile open their source
 * through openRegular, and its Descriptor closes the file on a return and on a throw alike.
 */
#include "Install/InstallFiles.hpp"

#include "Storage/SecureFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace Tovra::Bridge::Install {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// An open descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    // The source is left with -1, which the destructor skips, so the descriptor is closed once.
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Get() const noexcept { return fd_; }

private:
    int fd_;
};

Descriptor openRegular(const std::filesystem::path& path, struct stat& status) {
    // O_NOFOLLOW makes the open fail when the path is a link, and O_NONBLOCK keeps it from waiting
    // for a writer when the path is a FIFO.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) fail(errno, "cannot open " + path.string());
    // Asks the open descriptor, not the path, so the type and mode belong to the very file that is
    // read afterwards.
    if (::fstat(fd.Get(), &status) != 0) fail(errno, "cannot examine " + path.string());
    if (!S_ISREG(status.st_mode)) fail(EINVAL, "not a regular file: " + path.string());
    return fd;
}

void writeAll(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        // A write may take fewer bytes than offered, so data and size advance by what was taken:
        // 100 bytes with 60 accepted leave 40 for the next round.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, "cannot write " + path.string());
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

EntryKind PosixInstallFiles::Kind(const std::filesystem::path& path) const {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, as in "/a/file/x", so nothing
        // can exist at the path either.
        if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
        fail(errno, "cannot examine " + path.string());
    }
    if (S_ISDIR(status.st_mode)) return EntryKind::Folder;
    if (S_ISREG(status.st_mode)) return EntryKind::File;
    if (S_ISLNK(status.st_mode)) return EntryKind::Link;
    return EntryKind::Other;
}

bool PosixInstallFiles::IsProgram(const std::filesystem::path& path) const {
    struct stat status {};
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // A file that cannot be opened or examined is answered with false, not with a throw as in the
    // other operations.
    if (fd.Get() < 0 || ::fstat(fd.Get(), &status) != 0) return false;
    if (!S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) == 0) return false;
    char head[4] = {};
    // The literal is split because "E" is a hex digit: in one piece, "\x7fE" would be read as a
    // single escape.
    return ::pread(fd.Get(), head, sizeof head, 0) == 4 && std::string_view(head, 4) == "\x7f"
                                                                                        "ELF";
}

void PosixInstallFiles::CreateFolders(const std::filesystem::path& path) {
    if (Kind(path) == EntryKind::Folder) return;
    // Recurses up to the nearest folder that exists, then creates the missing ones on the way back
    // down. The comparison with the parent ends the climb at the root, which is its own parent.
    if (path.has_parent_path() && path.parent_path() != path) CreateFolders(path.parent_path());
    // EEXIST is let through because another process may have made the folder since the check; the
    // second look at Kind then rejects a file or link of that name.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "cannot create " + path.string());
    if (Kind(path) != EntryKind::Folder) fail(ENOTDIR, "not a folder: " + path.string());
}

void PosixInstallFiles::Move(const std::filesystem::path& from, const std::filesystem::path& to) {
    // RENAME_NOREPLACE lets the kernel refuse an existing target in the same step as the move; a
    // plain rename would replace a file or an empty folder.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL) fail(errno, "cannot move " + from.string() + " to " + to.string());
    // A file system that cannot refuse to replace: look first.
    if (Kind(to) != EntryKind::Missing) fail(EEXIST, "cannot move " + from.string() + " to " + to.string());
    if (::rename(from.c_str(), to.c_str()) != 0) fail(errno, "cannot move " + from.string() + " to " + to.string());
}

void PosixInstallFiles::RemoveTree(const std::filesystem::path& path) {
    // remove_all removes a link itself and never descends through one.
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) fail(error.value(), "cannot delete " + path.string());
}

void PosixInstallFiles::CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat status {};
    Descriptor source = openRegular(from, status);
    // Keeps just the owner's bits: a source with 0755 gives 0700, one with 0644 gives 0600.
    const mode_t mode = (status.st_mode & S_IXUSR) != 0 ? 0700 : 0600;
    // O_EXCL makes an existing target a failure, so the copy cannot land in a file that is already
    // there. A copy that fails midway leaves its partial target for the caller to remove.
    Descriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (target.Get() < 0) fail(errno, "cannot create " + to.string());
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(source.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, "cannot read " + from.string());
        if (n == 0) break;
        writeAll(target.Get(), buffer, static_cast<std::size_t>(n), to);
    }
    // Write errors that the system reports late come up here, before the copy counts as done.
    if (::fsync(target.Get()) != 0) fail(errno, "cannot write " + to.string());
}

std::optional<std::string> PosixInstallFiles::ReadFile(const std::filesystem::path& path, std::size_t limit) const {
    if (Kind(path) == EntryKind::Missing) return std::nullopt;
    struct stat status {};
    Descriptor fd = openRegular(path, status);
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, "cannot read " + path.string());
        if (n == 0) return text;
        // Checked before appending, so text does not grow past the limit. A file of exactly
        // `limit` bytes is accepted: with 65536, four reads of 16384 fit and one more byte raises
        // EFBIG.
        if (text.size() + static_cast<std::size_t>(n) > limit) fail(EFBIG, "too large: " + path.string());
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

void PosixInstallFiles::WriteFile(const std::filesystem::path& path, std::string_view text) {
    CreateFolders(path.parent_path());
    Storage::SecureFile::WriteAllText(path, text);
}

void PosixInstallFiles::RemoveFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "cannot delete " + path.string());
}

bool PosixInstallFiles::RemoveEmptyFolder(const std::filesystem::path& path) {
    // rmdir itself refuses a folder with entries, so no listing is needed first; a link gives
    // ENOTDIR and stays.
    if (::rmdir(path.c_str()) == 0) return true;
    if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) return false;
    fail(errno, "cannot delete " + path.string());
}

std::vector<std::filesystem::path> PosixInstallFiles::FoldersStartingWith(const std::filesystem::path& parent,
                                                                          std::string_view prefix) const {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    std::filesystem::directory_iterator entries(parent, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) return found;
        fail(error.value(), "cannot list " + parent.string());
    }
    for (const auto& entry : entries) {
        if (!entry.path().filename().string().starts_with(prefix)) continue;
        if (Kind(entry.path()) == EntryKind::Folder) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace Tovra::Bridge::Install
