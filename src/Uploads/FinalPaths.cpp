#include "Uploads/FinalPaths.hpp"

#include "Platform/PathHandle.hpp"
#include "Protocol/ValidationSupport.hpp"

#include <cerrno>
#include <limits>

namespace Tovra::Bridge::Uploads {
namespace {

using Platform::PathHandle;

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
    const auto status = handle.status();
    if (!status || !(status->IsDirectory || status->IsRegularFile)) {
        return std::unexpected(FinalPathFault::NotFound);
    }
    auto path = handle.finalPath();
    if (!path) {
        return std::unexpected(faultOf(path.error()));
    }
    if (Protocol::Utf16Length(*path) > FinalPaths::MaxLength) {
        return std::unexpected(FinalPathFault::TooLong);
    }
    constexpr auto maxLinks = std::numeric_limits<std::uint32_t>::max();
    return FinalPath{std::move(*path), status->IsDirectory,
                     static_cast<std::uint32_t>(status->Links > maxLinks ? maxLinks : status->Links)};
}

} // namespace

FinalPathResult FinalPaths::Open(const std::string& path) {
    const auto handle = PathHandle::open(path);
    if (!handle) {
        return std::unexpected(faultOf(handle.error()) == FinalPathFault::TooLong ? FinalPathFault::TooLong
                                                                                  : FinalPathFault::NotFound);
    }
    return describe(*handle);
}

FinalPathResult FinalPaths::OpenInside(const std::string& folder, const std::string& relative) {
    const auto root = PathHandle::open(folder);
    if (!root) {
        return std::unexpected(FinalPathFault::NotFound);
    }
    // The folder is held from here on; it must be the very folder that was checked, not
    // something that took its name since.
    const auto rootStatus = root->status();
    const auto rootPath = root->finalPath();
    if (!rootStatus || !rootStatus->IsDirectory || !rootPath || *rootPath != folder) {
        return std::unexpected(FinalPathFault::NotFound);
    }
    const auto handle = PathHandle::openBeneath(*root, relative);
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
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

bool FinalPaths::IsSameOrInside(std::string_view path, std::string_view folder) {
    while (!folder.empty() && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    if (path.size() == folder.size()) {
        return path == folder;
    }
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool FinalPaths::IsWellFormedUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t code = 0;
        char32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace Tovra::Bridge::Uploads
