/*
 * Decides which of the given names are files that may be uploaded from the stored folder.
 * ResolveAsync applies the text rules first and hands the rest to resolve, which runs inside
 * BoundedChecks; Resolve calls the same function directly. There a name is first cut down to a
 * path below the folder as text, then opened through OpenInside, and the final path that comes
 * back is tested again, because links can lead elsewhere than the text suggests. The first fault
 * ends the whole check.
 */
#include "Uploads/UploadPaths.hpp"

#include "Uploads/UploadFolder.hpp"
#include "Protocol/Utf8.hpp"

#include <stdexcept>
#include <utility>

namespace Tovra::Bridge::Uploads {
namespace {

constexpr std::size_t MaxFiles = 10;

// `name` as a path below `base` (a final path without trailing slashes): made absolute against
// the base, "." and empty components dropped and ".." applied as text, then cut after the base.
// Nothing when the result is not strictly below the base.
std::optional<std::string> relativeBelow(std::string_view name, std::string_view base) {
    // With base "/up", the name "a.txt" becomes "/up/a.txt", while "/up/a.txt" is taken as it
    // stands. The parts below are views into this string, so it must outlive them.
    std::string full = name.starts_with('/') ? std::string(name) : std::string(base) + "/" + std::string(name);
    std::vector<std::string_view> parts;
    std::string_view rest(full);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // A ".." at the top has nothing to remove and stays at the root, as in POSIX.
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string normal;
    for (const auto part : parts) {
        normal += '/';
        normal += part;
    }
    const std::string prefix = std::string(base) + "/";
    // The prefix ends in a slash, so with base "/up" the path "/upload/x" is refused. The size
    // test refuses a result no longer than the prefix, so no empty remainder gets through.
    if (normal.size() <= prefix.size() || !normal.starts_with(prefix)) {
        return std::nullopt;
    }
    // A name that ends in a separator ("a.txt/", "sub/.") names a folder, as the kernel reads it.
    const bool namesFolder = name.ends_with('/') || name.ends_with("/.");
    // With base "/up", "sub/." gives "sub/". Dropping the slash would turn "a.txt/" into the plain
    // file "a.txt" and accept a name that asks for a folder.
    return normal.substr(prefix.size()) + (namesFolder ? "/" : "");
}

// Declared ahead because the member functions use it before its definition, which stands in the
// reopened unnamed namespace at the end.
UploadCheck resolve(const Config::BridgeOptions& options, const FinalPathOpener& open, const std::string& folderFinal,
                    const std::vector<std::string>& entries);

// Also true for an empty segment, which is why TextRule tests for that first.
bool onlyDotsAndSpaces(std::string_view segment) { return segment.find_first_not_of(". ") == std::string_view::npos; }

} // namespace

UploadPaths::UploadPaths(std::shared_ptr<const Config::BridgeOptions> options, FinalPathOpener open,
                         std::shared_ptr<Async::BoundedChecks> checks)
    : options_(std::move(options)), open_(std::move(open)), checks_(std::move(checks)) {
    RequireUploadParts(options_, open_, checks_);
}

boost::asio::awaitable<UploadCheck> UploadPaths::ResolveAsync(std::string folderFinal,
                                                              std::vector<std::string> entries) const {
    // Names that fail as text are answered here, without using the shared checks or the file
    // system.
    if (auto refusal = CheckText(entries)) {
        co_return std::move(*refusal);
    }
    auto run = checks_->RunAsync<UploadCheck>(
        // The check may outlive this call (and this object) when the limit ends first: it holds
        // what it uses.
        [options = options_, open = open_, folderFinal = std::move(folderFinal), entries = std::move(entries)] {
            return resolve(*options, open, folderFinal, entries);
        });
    auto result = co_await std::move(run);
    // No answer came within the limit. The fault is not one name's, so no index is given.
    if (!result) {
        co_return UploadCheck::Invalid{std::nullopt, "the files could not be checked in time; try again"};
    }
    co_return std::move(*result);
}

std::optional<UploadCheck::Invalid> UploadPaths::CheckText(const std::vector<std::string>& entries) {
    if (entries.empty() || entries.size() > MaxFiles) {
        return UploadCheck::Invalid{std::nullopt, "give 1 to 10 files"};
    }
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (auto reason = TextRule(entries[index])) {
            // The first bad name is reported and later ones are not looked at. The cast cannot
            // overflow, as there are at most 10 entries.
            return UploadCheck::Invalid{static_cast<std::int32_t>(index), std::move(*reason)};
        }
    }
    return std::nullopt;
}

std::optional<std::string> UploadPaths::TextRule(std::string_view name) {
    if (name.empty()) {
        return "is empty";
    }
    if (Protocol::Utf16Length(name) > FinalPaths::MaxLength) {
        return "is longer than 1024 characters";
    }
    if (HasControlChar(name)) {
        return "contains control characters";
    }
    if (!FinalPaths::IsWellFormedUtf8(name)) {
        return "is not valid Unicode text (a lone surrogate); rename the file";
    }
    // Both separators of the agent's world are split at, so that "..\x" is refused as well;
    // here only "/" separates when the name is resolved.
    std::string_view rest = name;
    while (true) {
        const auto separator = rest.find_first_of("/\\");
        const auto segment = rest.substr(0, separator);
        // "..\x" splits into ".." and "x" and is refused, as are " " and "...". Empty and "."
        // segments pass, so "./a" and "a//b" are allowed, and so is "a..b", which holds other
        // characters.
        if (!segment.empty() && segment != "." && onlyDotsAndSpaces(segment)) {
            return "has a '..' or blank segment";
        }
        if (separator == std::string_view::npos) {
            break;
        }
        rest = rest.substr(separator + 1);
    }
    return std::nullopt;
}

bool UploadPaths::HasControlChar(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// The text rules are not applied here; a caller that needs them runs CheckText first.
UploadCheck UploadPaths::Resolve(const std::string& folderFinal, const std::vector<std::string>& entries) const {
    return resolve(*options_, open_, folderFinal, entries);
}

namespace {

UploadCheck resolve(const Config::BridgeOptions& options, const FinalPathOpener& open, const std::string& folderFinal,
                    const std::vector<std::string>& entries) {
    // The folder must still be the one that was stored.
    const FinalPathResult folder = FinalPaths::IsLocalFinal(folderFinal)
                                       ? open.Open(folderFinal)
                                       : FinalPathResult(std::unexpected(FinalPathFault::NotFound));
    // Comparing the paths catches a link put in the folder's place: it opens as a folder, but its
    // final path is another one.
    if (!folder || !folder->IsDirectory || folder->Path != folderFinal) {
        return UploadCheck::Invalid{std::nullopt, "the upload folder changed or is gone; ask the user to set it again"};
    }
    const auto ownFolders = UploadFolder::OwnFolders(options, open);
    if (!ownFolders) {
        return UploadCheck::Invalid{std::nullopt, "the files could not be checked against Tovra's own folders"};
    }

    std::string_view base = folderFinal;
    // For the root "/" the base becomes empty, and relativeBelow still works with the prefix "/".
    while (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }

    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const auto refuse = [index](std::string reason) {
            return UploadCheck::Invalid{static_cast<std::int32_t>(index), std::move(reason)};
        };
        const auto relative = relativeBelow(entries[index], base);
        if (!relative) {
            return refuse("is outside the upload folder");
        }
        // OpenInside gets `folderFinal` and not `base`, since it compares its argument exactly
        // with the folder's final path.
        const auto file = open.OpenInside(folderFinal, *relative);
        if (!file) {
            switch (file.error()) {
            case FinalPathFault::TooLong:
                return refuse("has a final path longer than 1024 characters");
            case FinalPathFault::Outside:
                return refuse("is outside the upload folder");
            case FinalPathFault::NotFound:
                // Leaves only the switch; the general refusal follows it.
                break;
            }
            return refuse("was not found or cannot be opened");
        }
        if (!FinalPaths::IsWellFormedUtf8(file->Path)) {
            return refuse("is not valid Unicode text (a lone surrogate); rename the file");
        }
        if (UploadPaths::HasControlChar(file->Path)) {
            // The browser takes no such path; a link inside the folder may lead to one.
            return refuse("contains control characters");
        }
        if (file->IsDirectory) {
            return refuse("is a directory, not a file");
        }
        // The opener can be replaced by another, so its answer is tested here too and not taken
        // for granted.
        if (!FinalPaths::IsSameOrInside(file->Path, folderFinal)) {
            return refuse("is outside the upload folder");
        }
        for (const auto& own : *ownFolders) {
            // One direction is enough here, unlike in the folder check: a file cannot contain a
            // folder.
            if (FinalPaths::IsSameOrInside(file->Path, own)) {
                return refuse("is one of Tovra's own files");
            }
        }
        // The final path shows just one of a file's names. With two or more links, another name
        // may lie outside the folder, and nothing here could tell.
        if (file->Links > 1) {
            return refuse("has more than one hard link (it may also name a file outside the folder)");
        }
        // Paths keep the order of the entries. Two names for the same file yield its path twice.
        paths.push_back(file->Path);
    }
    return UploadCheck::Ok{std::move(paths)};
}

} // namespace

} // namespace Tovra::Bridge::Uploads
