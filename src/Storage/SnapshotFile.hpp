#pragma once

#include "Storage/InvalidDataError.hpp"
#include "Storage/SecureFile.hpp"
#include "Storage/StateFileJson.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/SecretWipe.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Tovra::Bridge::Storage {

// The skeleton of a store kept in one state file of the data folder: one mutex, an immutable
// snapshot that readers copy and read without the lock, and a change that writes the file before
// it swaps the snapshot, so that a failed write leaves the store as it was.
template <class Snapshot>
class SnapshotFile {
public:
    SnapshotFile(std::filesystem::path path, std::shared_ptr<const Snapshot> initial)
        : path_(std::move(path)), snapshot_(std::move(initial)) {}

    SnapshotFile(const SnapshotFile&) = delete;
    SnapshotFile& operator=(const SnapshotFile&) = delete;

    const std::filesystem::path& Path() const noexcept { return path_; }

    // Held by every change, from reading the current snapshot to the swap.
    std::mutex& Mutex() const noexcept { return mutex_; }

    // The current snapshot, for reading without the lock.
    std::shared_ptr<const Snapshot> Current() const {
        std::scoped_lock lock(mutex_);
        return snapshot_;
    }

    // Under Mutex(): the current snapshot.
    const std::shared_ptr<const Snapshot>& Locked() const noexcept { return snapshot_; }

    // Under Mutex(): writes `text` (user-only, atomically), wipes it, then makes `next` current.
    void WriteAndSwap(std::string text, std::shared_ptr<const Snapshot> next) {
        const Protocol::WipeOnExit wipeText(text);
        SecureFile::WriteAllText(path_, text);
        snapshot_ = std::move(next);
    }

    // Makes what was loaded from the file current. A file that others may read is written again
    // at once (user-only, with `serialise(*loaded)`).
    template <class Serialise>
    void Adopt(std::shared_ptr<const Snapshot> loaded, Serialise serialise) {
        std::scoped_lock lock(mutex_);
        if (!SecureFile::IsUserOnly(path_)) {
            std::string text = serialise(*loaded);
            WriteAndSwap(std::move(text), std::move(loaded));
        } else {
            snapshot_ = std::move(loaded);
        }
    }

private:
    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Snapshot> snapshot_;
};

// Reads the state file at `path` through `read` (from the parsed document): nothing when
// there is no file. The text read is wiped; a fault of the JSON reader is raised as
// InvalidDataError(path + " is not a valid " + kind + " file") with the fault nested.
template <class Read>
auto ReadStateFile(const std::filesystem::path& path, std::string_view kind, Read read)
    -> std::optional<decltype(read(std::declval<const StateFileJson::Value&>()))> {
    std::optional<std::string> text = StateFileJson::ReadFileIfExists(path);
    if (!text) {
        return std::nullopt;
    }
    const Protocol::WipeOnExit wipeText(*text);
    try {
        return read(StateFileJson::Parse(*text));
    } catch (const Protocol::JsonError&) {
        std::throw_with_nested(InvalidDataError(path.string() + " is not a valid " + std::string(kind) + " file"));
    }
}

} // namespace Tovra::Bridge::Storage
