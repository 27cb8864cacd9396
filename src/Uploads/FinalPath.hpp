#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace Tovra::Bridge::Uploads {

// What the file system reports for an open file or folder: its final path (absolute, with every
// symbolic link resolved, as the kernel names the object), whether it is a folder, and its number
// of hard links. Only regular files and folders have one.
struct FinalPath {
    std::string Path;
    bool IsDirectory = false;
    std::uint32_t Links = 0;

    bool operator==(const FinalPath&) const = default;
};

// Why a path has no final path.
enum class FinalPathFault {
    // Missing, unreadable, removed, or neither a regular file nor a folder.
    NotFound,
    // The final path is longer than FinalPaths::MaxLength.
    TooLong,
    // The name leads out of the folder it was to be resolved in.
    Outside,
};

using FinalPathResult = std::expected<FinalPath, FinalPathFault>;

} // namespace Tovra::Bridge::Uploads
