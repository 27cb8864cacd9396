/*
 * Turns a path into the final path, kind and link count of the object it opens. Both ways of
 * opening end in describe, which questions the open handle rather than the name, so the answer
 * belongs to the object that was opened. The remaining functions compare or inspect path text and
 * never touch the file system.
 */
#include "Uploads/FinalPaths.hpp"

#include "Platform/PathHandle.hpp"
#include "Protocol/Utf8.hpp"

#include <cerrno>
#include <limits>

namespace Tovra::Bridge::Uploads {
namespace {

using Platform::PathHandle;

// EXDEV is what the kernel returns when a RESOLVE_BENEATH lookup would leave its starting folder.
// Errors with no case of their own, such as a refused permission, count as NotFound.
FinalPathFault faultOf(const std::error_code& error) {
    if (error.value() == ENAMETOOLONG) {
        return FinalPathFault::TooLong;
    }
    if (error.value() == EXDEV) {
        return FinalPathFault::Outside;
    }
    return FinalPathFault::NotFound;
}

// The final path, kind and link count of an open handle; only regular files and folders have one.
FinalPathResult describe(const PathHandle& handle) {
    const auto status = handle.GetStatus();
    if (!status || !(status->IsDirectory || status->IsRegularFile)) {
        return std::unexpected(FinalPathFault::NotFound);
    }
    auto path = handle.FinalPath();
    if (!path) {
        return std::unexpected(faultOf(path.error()));
    }
    if (Protocol::Utf16Length(*path) > FinalPaths::MaxLength) {
        return std::unexpected(FinalPathFault::TooLong);
    }
    // Clamped because a plain cast would wrap: 4294967297 links would become 1 and pass as a
    // single link.
    constexpr auto maxLinks = std::numeric_limits<std::uint32_t>::max();
    return FinalPath{std::move(*path), status->IsDirectory,
                     static_cast<std::uint32_t>(status->Links > maxLinks ? maxLinks : status->Links)};
}

} // namespace

FinalPathResult FinalPaths::Open(const std::string& path) {
    const auto handle = PathHandle::Open(path);
    if (!handle) {
        // Outside is folded into NotFound, since no folder bounds this lookup.
        return std::unexpected(faultOf(handle.error()) == FinalPathFault::TooLong ? FinalPathFault::TooLong
                                                                                  : FinalPathFault::NotFound);
    }
    return describe(*handle);
}

FinalPathResult FinalPaths::OpenInside(const std::string& folder, const std::string& relative) {
    const auto root = PathHandle::Open(folder);
    if (!root) {
        return std::unexpected(FinalPathFault::NotFound);
    }
    // The folder is held from here on; it must be the very folder that was checked, not
    // something that took its name since.
    const auto rootStatus = root->GetStatus();
    const auto rootPath = root->FinalPath();
    // The comparison is exact text, so a `folder` given through a link or with a trailing slash
    // fails here.
    if (!rootStatus || !rootStatus->IsDirectory || !rootPath || *rootPath != folder) {
        return std::unexpected(FinalPathFault::NotFound);
    }
    const auto handle = PathHandle::OpenBeneath(*root, relative);
    if (!handle) {
        return std::unexpected(faultOf(handle.error()));
    }
    return describe(*handle);
}

FinalPathOpener FinalPaths::Opener() { return FinalPathOpener{&FinalPaths::Open, &FinalPaths::OpenInside}; }

bool FinalPaths::IsLocalFinal(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    for (const char ch : path) {
        // Without the cast, UTF-8 bytes from 0x80 up could be negative where char is signed, and
        // would count as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

bool FinalPaths::IsSameOrInside(std::string_view path, std::string_view folder) {
    // The root "/" shrinks to an empty string, and "/a" still matches because its first character
    // is the slash tested below.
    while (!folder.empty() && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    if (path.size() == folder.size()) {
        return path == folder;
    }
    // The slash test keeps "/upload" from counting as inside "/up".
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool FinalPaths::IsWellFormedUtf8(std::string_view text) { return Protocol::IsWellFormedUtf8(text); }

} // namespace Tovra::Bridge::Uploads
