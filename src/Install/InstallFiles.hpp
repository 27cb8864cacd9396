#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Install {

// What is at a path, seen without following a symbolic link.
enum class EntryKind { Missing, Folder, File, Link, Other };

// The file operations of an install. None of them follows a symbolic link: a link is an entry
// of its own, moved or removed as such, never read or written through. Failures are raised as
// std::system_error with the errno value and a text naming the operation and the path.
class IInstallFiles {
public:
    virtual ~IInstallFiles() = default;

    virtual EntryKind Kind(const std::filesystem::path& path) const = 0;
    // A regular, user-executable file that starts as an ELF program does.
    virtual bool IsProgram(const std::filesystem::path& path) const = 0;
    // The folder and its missing parents, new ones user-only.
    virtual void CreateFolders(const std::filesystem::path& path) = 0;
    // Moves `from` to `to`; fails when something exists at `to`.
    virtual void Move(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Removes the entry with everything below it; nothing there is no failure.
    virtual void RemoveTree(const std::filesystem::path& path) = 0;
    // Copies the regular file `from` to the new file `to` with the same execute bits.
    virtual void CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // The whole regular file, nothing when it is missing; EFBIG beyond `limit` bytes.
    virtual std::optional<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit) const = 0;
    // Replaces the file atomically, user-only; missing parent folders are created.
    virtual void WriteFile(const std::filesystem::path& path, std::string_view text) = 0;
    // Removes the file or link; nothing there is no failure.
    virtual void RemoveFile(const std::filesystem::path& path) = 0;
    // Removes the folder when it is empty; false (and no failure) when it is not there or not empty.
    virtual bool RemoveEmptyFolder(const std::filesystem::path& path) = 0;
    // The folders (not links) directly in `parent` whose names begin with `prefix`, sorted.
    virtual std::vector<std::filesystem::path> FoldersStartingWith(const std::filesystem::path& parent,
                                                                   std::string_view prefix) const = 0;
};

// The real file system.
class PosixInstallFiles final : public IInstallFiles {
public:
    EntryKind Kind(const std::filesystem::path& path) const override;
    bool IsProgram(const std::filesystem::path& path) const override;
    void CreateFolders(const std::filesystem::path& path) override;
    void Move(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void RemoveTree(const std::filesystem::path& path) override;
    void CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::optional<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit) const override;
    void WriteFile(const std::filesystem::path& path, std::string_view text) override;
    void RemoveFile(const std::filesystem::path& path) override;
    bool RemoveEmptyFolder(const std::filesystem::path& path) override;
    std::vector<std::filesystem::path> FoldersStartingWith(const std::filesystem::path& parent,
                                                           std::string_view prefix) const override;
};

} // namespace Tovra::Bridge::Install
