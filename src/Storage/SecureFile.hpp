#pragma once

#include "Platform/FileHandle.hpp"

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <span>
#include <string_view>

namespace Tovra::Bridge::Storage {

// The only way the daemon writes its state files. Every file is replaced atomically (a reader
// sees the old or the new content, never a part of it) and readable by the current user only.
// A write goes to a temporary file in the target's folder, named "." + file name + "." +
// 32 hexadecimal digits + ".tmp", which is flushed to the disk and renamed over the target;
// the folder is flushed afterwards. The target keeps its previous content until that rename.
//
// File-system failures are raised as std::filesystem::filesystem_error (a std::system_error with
// the errno value); Platform::errorKindName names their kind.
class SecureFile {
public:
    SecureFile() = delete;

    // Writes `text` (UTF-8, no byte-order mark) through WriteAllBytes.
    static void WriteAllText(const std::filesystem::path& path, std::string_view text);

    // Replaces the file at `path` atomically with `bytes`, user-only. Missing parent folders are
    // created with ordinary rights. A symbolic link at `path` is replaced, never written through.
    static void WriteAllBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

    // Creates the file at `path` with `content`, atomically and user-only, only when nothing is
    // there yet: true when it made the file, false when a file already existed (left unchanged).
    // Safe across processes: of several racing creators exactly one gets true.
    static bool TryCreate(const std::filesystem::path& path, std::span<const std::uint8_t> content);

    // Creates the folder user-only (0700) when it does not exist, its missing parents with
    // ordinary rights. An existing folder is left exactly as it is.
    static void CreateUserOnlyDirectory(const std::filesystem::path& path);

    // Refuses a folder that others could change under the daemon: raises std::runtime_error with a
    // plain message when `path` is not a folder, belongs to another user, or is writable by the
    // group or others. Reading rights of others are left to the user.
    static void RequireOwnFolder(const std::filesystem::path& path);

    // Removes the temporary files that writes into `folder` left behind when the process died
    // between writing and renaming (".<name>.<32 hex digits>.tmp", regular files of this user, not
    // changed for `minimumAge`, so that a write in progress elsewhere is never touched). Other
    // files are left alone; a file that cannot be removed is skipped.
    static void RemoveStaleTemporaries(const std::filesystem::path& folder, std::chrono::seconds minimumAge);

    // Creates a new file user-only and returns it open for writing; fails when anything exists at
    // `path` (a symbolic link is never followed).
    static Platform::FileHandle CreateUserOnly(const std::filesystem::path& path);

    // Whether the existing file or folder at `path` is still readable by the current user only:
    // not a symbolic link, owned by the effective uid, no group or other permission bits, no
    // extended ACL. A missing path raises the not-found error; callers check existence first.
    static bool IsUserOnly(const std::filesystem::path& path);
};

} // namespace Tovra::Bridge::Storage
