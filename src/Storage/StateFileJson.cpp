/*
 * Loads a state file into one string, parses it and checks members of the result against the types
 * a record expects. Text from ReadFileIfExists goes to Parse, and the binding helpers then walk
 * the resulting tree. Occurrences is the base of RequiredString and OptionalString, which lets
 * them check repeated members before the last one wins. Faults of content leave as JsonError,
 * which ReadStateFile wraps with the file's path. The functions share no state, but the returned
 * text still holds the file's content, so wiping it falls to the caller.
 */
#include "Storage/StateFileJson.hpp"

#include "Platform/FileHandle.hpp"
#include "Storage/InvalidDataError.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/SecretWipe.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace Tovra::Bridge::Storage {

namespace {

namespace fs = std::filesystem;
using Protocol::JsonError;

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

std::string quotedName(std::string_view member) { return "'" + std::string(member) + "'"; }

} // namespace

std::optional<std::string> StateFileJson::ReadFileIfExists(const fs::path& path) {
    // Non-blocking, so that opening a FIFO put in the file's place never waits for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        // Only a missing file counts as "nothing". A refusal such as EACCES must raise, or a
        // caller would take an unreadable store for one that does not exist yet.
        if (error == ENOENT) {
            return std::nullopt;
        }
        throw fs::filesystem_error("reading a state file", path, std::error_code(error, std::generic_category()));
    }
    Platform::FileHandle file(fd, path);
    struct stat status {};
    // Asks the open descriptor, not the path, so the type and size checked belong to the very file
    // read below, even if another is renamed over the name meanwhile.
    if (::fstat(fd, &status) != 0) {
        throw fs::filesystem_error("reading a state file", path, std::error_code(errno, std::generic_category()));
    }
    if (!S_ISREG(status.st_mode)) {
        throw InvalidDataError(path.string() + ": not a regular file");
    }
    const auto tooLarge = [&] { return InvalidDataError(path.string() + ": larger than 16 MiB"); };
    if (static_cast<std::uintmax_t>(status.st_size) > MaxFileBytes) {
        throw tooLarge();
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // Saved before the wipes and the exception's construction, which may change errno.
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            Protocol::Wipe(buffer);
            Wipe(content);
            throw fs::filesystem_error("reading a state file", path, std::error_code(error, std::generic_category()));
        }
        if (n == 0) {
            break;
        }
        // The size from fstat is only a snapshot, so the limit is held again before each append;
        // exactly 16777216 bytes still pass.
        if (content.size() + static_cast<std::size_t>(n) > MaxFileBytes) {
            // Grew while being read.
            Protocol::Wipe(buffer);
            Wipe(content);
            throw tooLarge();
        }
        // Grow by hand so that no unwiped copy of the content is left behind by a reallocation.
        if (content.size() + static_cast<std::size_t>(n) > content.capacity()) {
            std::string larger;
            // Doubling keeps the copies few: with full 8192-byte reads the first asks for 16384,
            // the second fits, and the third asks for 49152.
            larger.reserve(2 * (content.size() + static_cast<std::size_t>(n)));
            larger.append(content);
            Wipe(content);
            content = std::move(larger);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    Protocol::Wipe(buffer);
    return content;
}

StateFileJson::Value StateFileJson::Parse(std::string_view text) {
    if (text.starts_with(ByteOrderMark)) {
        text.remove_prefix(ByteOrderMark.size());
    }
    auto document = Value::Read(text);
    if (!document) {
        throw JsonError(document.error());
    }
    return std::move(*document);
}
// Repeats of a declared name pass here; judging them is left to the code that reads the member.
void StateFileJson::RefuseUndeclared(const Value& object, std::span<const std::string_view> declared) {
    for (const Member& member : object.Members()) {
        bool known = false;
        for (const std::string_view name : declared) {
            known = known || member.Name == name;
        }
        if (!known) {
            throw JsonError("the member " + quotedName(member.Name) + " is not declared by the record");
        }
    }
}

// The pointers lead into `object`, so they hold only while it lives unchanged. A missing member
// gives an empty list.
std::vector<const StateFileJson::Value*> StateFileJson::Occurrences(const Value& object, std::string_view name) {
    std::vector<const Value*> found;
    for (const Member& member : object.Members()) {
        if (member.Name == name) {
            found.push_back(&member.Value);
        }
    }
    return found;
}

const std::string& StateFileJson::AsString(const Value& value, std::string_view member) {
    if (!value.IsString()) {
        throw JsonError(quotedName(member) + " must be a JSON string");
    }
    return value.AsString();
}

std::int32_t StateFileJson::AsInt32(const Value& value, std::string_view member) {
    const auto integer = value.AsInt64();
    // The range is tested in 64 bits before narrowing: 2147483647 passes, 2147483648 is refused
    // instead of wrapping.
    if (!integer || *integer < std::numeric_limits<std::int32_t>::min() ||
        *integer > std::numeric_limits<std::int32_t>::max()) {
        throw JsonError(quotedName(member) + " must be a 32-bit integer literal");
    }
    return static_cast<std::int32_t>(*integer);
}

const StateFileJson::Value& StateFileJson::AsObject(const Value& value, std::string_view member) {
    if (!value.IsObject()) {
        throw JsonError(quotedName(member) + " must be a JSON object");
    }
    return value;
}

const std::vector<StateFileJson::Value>& StateFileJson::AsArray(const Value& value, std::string_view member) {
    if (!value.IsArray()) {
        throw JsonError(quotedName(member) + " must be a JSON array");
    }
    return value.Elements();
}

// Never returns, which RequiredString relies on: back() on an empty list would be undefined.
void StateFileJson::Missing(std::string_view member) {
    throw JsonError("the required member " + quotedName(member) + " is missing");
}

std::string StateFileJson::RequiredString(const Value& object, std::string_view name) {
    const auto found = Occurrences(object, name);
    if (found.empty()) {
        Missing(name);
    }
    // Runs for the check alone: "a" then "b" gives "b", but 1 then "b" raises although the 1 is
    // shadowed.
    for (const Value* v : found) {
        AsString(*v, name);
    }
    return found.back()->AsString();
}

std::optional<std::string> StateFileJson::OptionalString(const Value& object, std::string_view name) {
    std::optional<std::string> result;
    for (const Value* v : Occurrences(object, name)) {
        if (v->IsNull()) {
            // A later null cancels an earlier string: "a" then null gives nothing, null then "a"
            // gives "a".
            result.reset();
        } else {
            result = AsString(*v, name);
        }
    }
    return result;
}

void StateFileJson::Wipe(std::string& text) noexcept {
    // Must come before clear(), which sets the size to zero and would leave no characters to
    // overwrite.
    Protocol::Wipe(text);
    text.clear();
}

} // namespace Tovra::Bridge::Storage
