#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Async/BoundedChecks.hpp"
#include "Config/BridgeOptions.hpp"
#include "Uploads/FinalPaths.hpp"
#include "Uploads/UploadCheck.hpp"

namespace Tovra::Bridge::Uploads {

// Turns the file names an agent gives for an upload into the final paths of files that really
// lie inside the upload folder. Each name is checked as text, resolved inside the folder without
// ever leaving it, opened, and checked again by its final path: only existing regular files
// inside the folder, with a single hard link, and none of the daemon's own files pass. The
// file-system part runs through the shared BoundedChecks.
//
// A name is relative to the folder, or an absolute path that lies inside it. Only "/" separates
// components; a name is never resolved through a shell or a pattern.
class UploadPaths {
public:
    // Each argument is required ("options is required", then "open", then "checks").
    UploadPaths(std::shared_ptr<const Config::BridgeOptions> options, FinalPathOpener open,
                std::shared_ptr<Async::BoundedChecks> checks);

    // Checks `entries` against the folder `folderFinal` (what UploadFolder::Read gave): the text
    // rules first, then the file system inside the gate. Cancelling the awaiting coroutine
    // raises the cancellation error.
    boost::asio::awaitable<UploadCheck> ResolveAsync(std::string folderFinal, std::vector<std::string> entries) const;

    // "give 1 to 10 files" (no index) for no names or more than 10, else the first name that a
    // text rule refuses, with its index from 0; nothing when every name passes.
    static std::optional<UploadCheck::Invalid> CheckText(const std::vector<std::string>& entries);

    // The reason the text rules refuse `name`, or nothing.
    static std::optional<std::string> TextRule(std::string_view name);

    // Whether some character is below U+0020 or is U+007F.
    static bool HasControlChar(std::string_view text);

    // The file-system part of ResolveAsync, on the calling thread.
    UploadCheck Resolve(const std::string& folderFinal, const std::vector<std::string>& entries) const;

private:
    std::shared_ptr<const Config::BridgeOptions> options_;
    FinalPathOpener open_;
    std::shared_ptr<Async::BoundedChecks> checks_;
};

} // namespace Tovra::Bridge::Uploads
