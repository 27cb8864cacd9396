#pragma once

#include "Uploads/FinalPath.hpp"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Uploads {

// The one way the upload folder and the upload files are opened. UploadFolder and UploadPaths
// receive it, so that another opener can take its place (tests put a slow one in).
struct FinalPathOpener {
    // The final path of `path` (absolute), symbolic links followed.
    std::function<FinalPathResult(const std::string& path)> Open;
    // The final path of `relative` resolved below the folder whose final path is `folder`,
    // never leaving it: Outside when a link or ".." would lead out, NotFound when `folder` no
    // longer is that folder.
    std::function<FinalPathResult(const std::string& folder, const std::string& relative)> OpenInside;
};

// The parts every upload service is built from: refuses a missing one (std::invalid_argument
// naming it), so a service never runs half-wired.
template <class Options, class Checks>
void RequireUploadParts(const Options& options, const FinalPathOpener& open, const Checks& checks) {
    if (!options) throw std::invalid_argument("options is required");
    if (!open.Open || !open.OpenInside) throw std::invalid_argument("open is required");
    if (!checks) throw std::invalid_argument("checks is required");
}

// Final paths of upload folders and files, and the tests on them. A final path is the absolute,
// canonical path that the kernel reports for an open descriptor, checked to name that object.
class FinalPaths {
public:
    FinalPaths() = delete;

    // Longest final path accepted, in UTF-16 code units (what the browser side counts).
    static constexpr std::int64_t MaxLength = 1024;

    // Opens `path` without reading it (O_PATH), following links, and reports its final path.
    static FinalPathResult Open(const std::string& path);

    // Opens `folder`, checks that its final path still is `folder`, then resolves `relative`
    // below it (RESOLVE_BENEATH, or the equivalent walk) and reports the final path.
    static FinalPathResult OpenInside(const std::string& folder, const std::string& relative);

    // FinalPaths::Open and FinalPaths::OpenInside.
    static FinalPathOpener Opener();

    // Whether `path` is an absolute POSIX path without control characters: the form the browser
    // accepts for upload files.
    static bool IsLocalFinal(std::string_view path);

    // Whether `path` is `folder` or lies below it, compared component-wise and case-sensitively
    // (trailing slashes of `folder` do not count). Both sides are final paths.
    static bool IsSameOrInside(std::string_view path, std::string_view folder);

    // Whether `text` is well-formed UTF-8: no stray or missing continuation bytes, no overlong
    // forms, no encoded surrogates, nothing above U+10FFFF.
    static bool IsWellFormedUtf8(std::string_view text);
};

} // namespace Tovra::Bridge::Uploads
