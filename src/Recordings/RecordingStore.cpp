/*
 * Keeps recordings as one JSON file per id in a folder and gives back those that still hold up
 * when read. A save checks and serialises the recording first, then under the lock makes the
 * folder, counts its files and writes. Listing and fetching share one read path: file name to id,
 * bounded read, parse, then the same step check the save uses. The id check runs before an id
 * becomes part of a path.
 */
#include "Recordings/RecordingStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <stdexcept>
#include <system_error>

#include "Platform/ErrorKind.hpp"
#include "Platform/FileHandle.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Protocol/ProtocolValidation.hpp"
#include "Storage/SecureFile.hpp"

namespace Tovra::Bridge::Recordings {

namespace {

using Protocol::ErrorCode;
using Protocol::RecordingStepKind;

constexpr std::string_view Extension = ".json";

Protocol::TovraError failure(ErrorCode code, std::string message) {
    return Protocol::TovraError{.Code = code, .Message = std::move(message), .Recoverable = false};
}

bool isLowerHex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Which optional fields a step of one kind carries: required, absent, or either.
enum class Field { Required, Absent, Either };

// Required passes only a present field and Absent only a missing one: Absent with present false
// compares false to false and fits.
bool fits(Field rule, bool present) noexcept { return rule == Field::Either || (rule == Field::Required) == present; }

struct KindRule {
    Field Target; // role, name and path together
    Field Slot;
    Field Option;
    Field Key;
    Field Mods;
    Field Why;
};

// The values follow the field order of KindRule. The switch has no default, so compilers can warn
// about a new kind that lacks a case.
KindRule ruleOf(RecordingStepKind kind) {
    using enum Field;
    switch (kind) {
    case RecordingStepKind::Click:
        return {Required, Absent, Absent, Absent, Absent, Absent};
    case RecordingStepKind::Fill:
        return {Required, Either, Absent, Absent, Absent, Absent};
    case RecordingStepKind::Select:
        return {Required, Absent, Required, Absent, Absent, Absent};
    case RecordingStepKind::Press:
        return {Required, Absent, Absent, Required, Either, Absent};
    case RecordingStepKind::Unresolved:
        return {Absent, Absent, Absent, Absent, Absent, Required};
    }
    // Each case returns, so only a value that none of them names gets here.
    throw std::logic_error("a step kind without a rule");
}

bool carriesItsFields(const Protocol::RecordingStep& step) {
    const auto rule = ruleOf(step.Kind);
    // The target is all or nothing: a click with role and name but no path fails, and so does an
    // unresolved step that has just a path. The test knows only Required and its opposite, so a
    // rule must not use Either for Target.
    const bool target =
        rule.Target == Field::Required ? step.Role && step.Name && step.Path : !step.Role && !step.Name && !step.Path;
    return target && fits(rule.Slot, step.Slot.has_value()) && fits(rule.Option, step.Option.has_value()) &&
           fits(rule.Key, step.Key.has_value()) && fits(rule.Mods, step.Mods.has_value()) &&
           fits(rule.Why, step.Why.has_value());
}

// The id a file name stands for, when it is "<id>.json".
std::optional<std::string> idOfFileName(const std::string& fileName) {
    // This must come before the subtraction below, which would wrap around for a name shorter than
    // the extension. The bare name ".json" passes here and gives an empty id, which IsId refuses.
    if (!fileName.ends_with(Extension)) {
        return std::nullopt;
    }
    auto id = fileName.substr(0, fileName.size() - Extension.size());
    if (!RecordingStore::IsId(id)) {
        return std::nullopt;
    }
    return id;
}

// The whole file when it is a regular file of at most `maxBytes` that does not grow while read;
// nothing otherwise. Symbolic links are not followed: the folder's files are its own.
std::optional<std::string> readBounded(const std::filesystem::path& path, std::int64_t maxBytes) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the
    // regular-file check below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    const Platform::FileHandle file(fd, path);
    struct stat info {};
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced in between. The size limit is applied before the buffer is allocated.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxBytes) {
        return std::nullopt;
    }
    const auto announced = static_cast<std::size_t>(info.st_size);
    // One byte more than announced shows a file that grew while read.
    std::string bytes(announced + 1, '\0');
    std::size_t got = 0;
    // A read may give fewer bytes than asked for, so it repeats until end of file or a full
    // buffer. For a 10-byte file the buffer holds 11: normally 10 arrive and the next read gives
    // 0; an 11th byte means the file grew.
    while (got < bytes.size()) {
        const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A signal came before any byte was read; the offset is unchanged, so the same read is
        // tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got > announced) {
        return std::nullopt;
    }
    // Cuts off the spare byte. A file that shrank meanwhile gives its shorter text, which is left
    // to the parser to judge.
    bytes.resize(got);
    return bytes;
}

} // namespace

// The checks read the members because the folder parameter has been moved from. Nothing touches
// the disk here; the folder may be missing until the first save creates it.
RecordingStore::RecordingStore(std::filesystem::path folder, int maxFiles, std::int64_t maxBytes)
    : folder_(std::move(folder)), maxFiles_(maxFiles), maxBytes_(maxBytes) {
    if (folder_.empty()) {
        throw std::invalid_argument("folder must not be empty");
    }
    if (maxFiles_ <= 0) {
        throw std::out_of_range("maxFiles must be more than 0");
    }
    if (maxBytes_ <= 0) {
        throw std::out_of_range("maxBytes must be more than 0");
    }
}

// The groups are 8-4-4-4-12 digits, which puts hyphens at 8, 13, 18 and 23. As only hyphens and
// hex digits pass, an id can hold no slash or dot and so names a file directly in the folder.
// Upper case is refused, so one id has one file name. The version and variant digits are not
// looked at.
bool RecordingStore::IsId(std::string_view text) noexcept {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isLowerHex(text[i])) {
            return false;
        }
    }
    return true;
}

// The index counts from 0, and a recording without steps has no violation here.
std::optional<std::string> RecordingStore::StepViolation(const Protocol::Recording& recording) {
    for (std::size_t i = 0; i < recording.Steps.size(); ++i) {
        const auto& step = recording.Steps[i];
        if (!carriesItsFields(step)) {
            return "steps[" + std::to_string(i) + "]: not the fields of a " +
                   std::string(Protocol::RecordingStepKindConverter::ToWire(step.Kind)) + " step";
        }
    }
    return std::nullopt;
}

// Checking, serialising and measuring need no shared state and happen before the lock. The size
// limit is the one reads apply: with the default, 262144 bytes are saved and can be read back,
// 262145 are refused.
std::optional<Protocol::TovraError> RecordingStore::Save(const Protocol::Recording& recording) {
    if (Protocol::ProtocolValidation::FirstViolation(recording) || StepViolation(recording) ||
        !IsId(recording.RecordingId)) {
        return failure(ErrorCode::InternalError, "the recording is not valid");
    }
    const auto text = Protocol::RecordInfo<Protocol::Recording>::Write(recording);
    if (static_cast<std::int64_t>(text.size()) > maxBytes_) {
        return failure(ErrorCode::QuotaExceeded, "this recording is too big to save");
    }
    const auto path = folder_ / (recording.RecordingId + std::string(Extension));
    // Held until the return, so two saves through this store cannot both see 499 files and both
    // add one.
    std::lock_guard lock(saving_);
    try {
        // Has to come before the count, which throws when the folder does not exist.
        Storage::SecureFile::CreateUserOnlyDirectory(folder_);
        // Looks at the name itself without following a link. Replacing a file adds none, so a
        // known id can be saved again even when the folder is full.
        const bool replaces = std::filesystem::exists(std::filesystem::symlink_status(path));
        if (!replaces && CountFiles() >= maxFiles_) {
            return failure(ErrorCode::QuotaExceeded,
                           std::to_string(maxFiles_) +
                               " recordings are saved on this PC; delete some with `tovra-browser recordings "
                               "delete <id>`");
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        Storage::SecureFile::WriteAllBytes(path, std::span(bytes, text.size()));
    } catch (const std::system_error& error) {
        return failure(ErrorCode::InternalError,
                       "could not write the recording (" + std::string(Platform::errorKindName(error.code())) + ")");
    }
    return std::nullopt;
}

// Goes by name alone, so files that List would skip also use up the quota. It throws when the
// folder cannot be read, which Save turns into an error.
std::int64_t RecordingStore::CountFiles() const {
    std::int64_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        if (entry.path().filename().string().ends_with(Extension) && !entry.is_directory()) {
            ++count;
        }
    }
    return count;
}

// The id inside must equal the one in the name, so a copied or renamed file does not pass as
// another recording. The result does not tell why a file failed: List counts it as skipped and Get
// answers nothing.
std::optional<Protocol::Recording> RecordingStore::ReadFile(const std::filesystem::path& path) const {
    const auto id = idOfFileName(path.filename().string());
    if (!id) {
        return std::nullopt;
    }
    const auto text = readBounded(path, maxBytes_);
    if (!text) {
        return std::nullopt;
    }
    auto recording = Protocol::ProtocolJson::ParseValue<Protocol::Recording>(*text);
    if (!recording || recording->RecordingId != *id || StepViolation(*recording)) {
        return std::nullopt;
    }
    return recording;
}

RecordingList RecordingStore::List() const {
    RecordingList list;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder_, error);
    // A missing folder is an empty list with nothing skipped, not an error.
    if (error) {
        return list;
    }
    // A folder that fails part-way lists what was read until then.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto& path = entries->path();
        // Other files are passed over without being counted; whatever has the extension but cannot
        // be read, even a directory, counts as skipped.
        if (!path.filename().string().ends_with(Extension)) {
            continue;
        }
        if (auto recording = ReadFile(path)) {
            list.Recordings.push_back(std::move(*recording));
        } else {
            ++list.Skipped;
        }
    }
    // Directory order is unspecified, so equal times are settled by id to give the same list each
    // time.
    std::ranges::sort(list.Recordings, [](const Protocol::Recording& a, const Protocol::Recording& b) {
        if (a.CreatedAt != b.CreatedAt) {
            return a.CreatedAt > b.CreatedAt;
        }
        return a.RecordingId < b.RecordingId;
    });
    return list;
}

std::optional<Protocol::Recording> RecordingStore::Get(std::string_view id) const {
    if (!IsId(id)) {
        return std::nullopt;
    }
    return ReadFile(folder_ / (std::string(id) + std::string(Extension)));
}

bool RecordingStore::Delete(std::string_view id) const {
    if (!IsId(id)) {
        return false;
    }
    const auto path = folder_ / (std::string(id) + std::string(Extension));
    // Removes the name itself, so for a symbolic link the link goes and its target stays.
    if (::unlink(path.c_str()) == 0) {
        return true;
    }
    // Copied at once, since later calls may overwrite errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
        return false;
    }
    throw std::filesystem::filesystem_error("could not delete the recording", path,
                                            std::error_code(error, std::generic_category()));
}

} // namespace Tovra::Bridge::Recordings
