#pragma once

#include "Platform/FileHandle.hpp"

#include <filesystem>

namespace Tovra::Bridge::Platform {

// Files and folders that only the current user can reach, and the moves that replace them
// atomically. "User-only" means: owned by the effective uid, no permission bits for group or
// others (0600 for files, 0700 for folders, whatever the umask), and no extended POSIX ACL.
//
// Every failure is raised as std::filesystem::filesystem_error with the errno value and the path.
class UserOnlyFiles {
public:
    UserOnlyFiles() = delete;

    // Creates a new regular file, user-only, and returns it open for writing. Fails with EEXIST
    // when anything exists at `path`, a symbolic link included: a link is never followed. An ACL
    // that the folder's default ACL would hand down is removed.
    static FileHandle CreateFile(const std::filesystem::path& path);

    // Creates the folder `path` user-only (its parent must exist), without access or default ACL.
    // Returns false, changing nothing, when a folder (or a link to one) already exists there.
    static bool CreateDirectory(const std::filesystem::path& path);

    // Whether the existing file or folder at `path` is still user-only: a regular file or a folder
    // (a symbolic link is not followed and never counts), owned by the effective uid, without
    // group or other permission bits and without an extended access ACL. A missing path raises
    // ENOENT.
    static bool IsUserOnly(const std::filesystem::path& path);

    // Renames `from` onto `to`, atomically replacing whatever file or link is at `to`.
    static void Replace(const std::filesystem::path& from, const std::filesystem::path& to);

    // Moves `from` to `to` only when nothing exists at `to`, atomically; false when something
    // does (EEXIST). On file systems that cannot rename without replacing, `to` is made as a hard
    // link and `from` removed.
    static bool MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

    // Flushes the entries of `folder` to the disk, so that a rename inside it survives a crash.
    // File systems that cannot flush a folder are accepted as they are.
    static void SyncFolder(const std::filesystem::path& folder);

    // Removes the file or link at `path` (not a folder).
    static void RemoveFile(const std::filesystem::path& path);
};

} // namespace Tovra::Bridge::Platform
