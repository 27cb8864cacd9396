/*
 * Creates files and folders for the current user alone, checks that they still are, and moves,
 * flushes or removes them. Both creating methods make the object with a narrow mode first, then
 * let makeUserOnly settle ACL and mode through an open descriptor, so a swapped name cannot
 * redirect the change. Replace and MoveNoReplace do not flush anything; a caller who needs the new
 * name to survive a crash calls SyncFolder on the folder afterwards. No state is kept between
 * calls.
 */
#include "Platform/UserOnlyFiles.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>

namespace Tovra::Bridge::Platform {

namespace {

constexpr const char* AccessAclName = "system.posix_acl_access";
constexpr const char* DefaultAclName = "system.posix_acl_default";
constexpr mode_t FileMode = 0600;
constexpr mode_t FolderMode = 0700;

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int errnum) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(errnum, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& from, const std::filesystem::path& to,
                       int errnum) {
    throw std::filesystem::filesystem_error(what, from, to, std::error_code(errnum, std::generic_category()));
}

// Errors of the extended-attribute calls that mean "this file system keeps no ACL here".
bool noAclSupport(int errnum) { return errnum == ENODATA || errnum == ENOTSUP || errnum == EOPNOTSUPP; }

void removeAcl(int fd, const char* name, const std::filesystem::path& path) {
    if (::fremovexattr(fd, name) != 0 && !noAclSupport(errno)) {
        fail("removing the ACL", path, errno);
    }
}

// Sets the exact mode on an open file or folder, undoing whatever the umask and an inherited
// default ACL did at creation.
void makeUserOnly(int fd, mode_t mode, bool folder, const std::filesystem::path& path) {
    removeAcl(fd, AccessAclName, path);
    // Only folders carry a default ACL. Left in place, it would be handed down to whatever is
    // created inside later.
    if (folder) {
        removeAcl(fd, DefaultAclName, path);
    }
    // The mode comes after the ACL: while an access ACL exists, the group bits stand for its mask,
    // not for the group's own rights. Unlike open and mkdir, fchmod ignores the umask, so a file
    // created as 0400 under umask 0277 still ends up 0600.
    if (::fchmod(fd, mode) != 0) {
        fail("chmod", path, errno);
    }
}

} // namespace

FileHandle UserOnlyFiles::CreateFile(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail("creating a user-only file", path, errno);
    }
    FileHandle file(fd, path);
    try {
        makeUserOnly(fd, FileMode, false, path);
    } catch (...) {
        // The name is unlinked so that a retry does not meet EEXIST. The errno already sits in the
        // exception, so the cleanup cannot change what is reported.
        file = FileHandle();
        ::unlink(path.c_str());
        throw;
    }
    return file;
}

bool UserOnlyFiles::CreateDirectory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), FolderMode) != 0) {
        // Saved first because the stat below may overwrite errno. A regular file or a dangling
        // link at the path raises this original EEXIST.
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return false;
        }
        fail("creating a user-only folder", path, err);
    }
    // mkdir returns no descriptor, so the folder is opened by name; the flags refuse a link or a
    // non-folder put there in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail("opening the new folder", path, errno);
    }
    FileHandle folder(fd, path);
    makeUserOnly(fd, FolderMode, true, path);
    folder.Close();
    return true;
}

bool UserOnlyFiles::IsUserOnly(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        fail("checking a user-only file", path, errno);
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return false;
    }
    // Mode 0640 leaves 0040 under this mask and is refused, while 0700 leaves 0. Owner bits are
    // not compared, so 0400 passes too.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return false;
    }
    // Any stored access ACL counts as extended: the kernel drops one that only mirrors the mode.
    if (::lgetxattr(path.c_str(), AccessAclName, nullptr, 0) >= 0) {
        return false;
    }
    if (!noAclSupport(errno)) {
        fail("reading the ACL", path, errno);
    }
    return true;
}

void UserOnlyFiles::Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail("replacing a file", from, to, errno);
    }
}

bool UserOnlyFiles::MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    const int err = errno;
    if (err == EEXIST) {
        return false;
    }
    // Just these three errors lead to the link fallback; others, such as EXDEV between two file
    // systems, are raised. During the fallback both names briefly lead to the same file.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
        fail("moving a file", from, to, err);
    }
    // The file system has no rename without replacing; a hard link is refused just the same when
    // the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        // A folder ends here with EPERM, as Linux makes no hard links to folders.
        fail("moving a file", from, to, errno);
    }
    ::unlink(from.c_str());
    return true;
}

void UserOnlyFiles::SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail("opening a folder to flush it", folder, errno);
    }
    FileHandle handle(fd, folder);
    while (::fsync(fd) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EINVAL || errno == ENOTSUP) {
            break; // nothing to flush on this file system
        }
        fail("fsync", folder, errno);
    }
    handle.Close();
}

void UserOnlyFiles::RemoveFile(const std::filesystem::path& path) {
    // A missing path raises ENOENT, so callers that accept absence must handle it.
    if (::unlink(path.c_str()) != 0) {
        fail("removing a file", path, errno);
    }
}

} // namespace Tovra::Bridge::Platform
