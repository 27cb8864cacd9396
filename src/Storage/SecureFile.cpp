#include "Storage/SecureFile.hpp"

#include "Platform/UserOnlyFiles.hpp"

#include <array>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <openssl/rand.h>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Tovra::Bridge::Storage {

namespace {

using Platform::UserOnlyFiles;
namespace fs = std::filesystem;

std::string randomHex32() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the random source failed");
    }
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (const unsigned char b : bytes) {
        hex.push_back(Digits[b >> 4]);
        hex.push_back(Digits[b & 0x0f]);
    }
    return hex;
}

// The full target path, its folder created when missing (ordinary rights: the files inside are
// protected one by one).
fs::path prepareTarget(const fs::path& path) {
    fs::path full = fs::absolute(path);
    if (!full.has_filename()) {
        throw std::invalid_argument("a secure file path must name a file");
    }
    fs::create_directories(full.parent_path());
    return full;
}

fs::path temporaryPathFor(const fs::path& target) {
    return target.parent_path() / ("." + target.filename().string() + "." + randomHex32() + ".tmp");
}

// Removes a temporary file that was not moved into place. Its failure must never hide the error
// that ended the write, and a left-over temporary file is harmless (its name is never read).
void discardTemporary(const fs::path& temporary) noexcept {
    try {
        UserOnlyFiles::RemoveFile(temporary);
    } catch (...) {}
}

// Creates the temporary file with `bytes`, flushed to the disk and closed.
fs::path writeTemporary(const fs::path& target, std::span<const std::uint8_t> bytes) {
    fs::path temporary = temporaryPathFor(target);
    Platform::FileHandle file = UserOnlyFiles::CreateFile(temporary);
    try {
        file.Write(bytes);
        file.Flush();
        file.Close();
    } catch (...) {
        file = Platform::FileHandle();
        discardTemporary(temporary);
        throw;
    }
    return temporary;
}

} // namespace

void SecureFile::WriteAllText(const fs::path& path, std::string_view text) {
    WriteAllBytes(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecureFile::WriteAllBytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const fs::path target = prepareTarget(path);
    const fs::path temporary = writeTemporary(target, bytes);
    // Once the rename has happened the temporary name is gone; it is removed only when the
    // rename did not take place.
    try {
        UserOnlyFiles::Replace(temporary, target);
    } catch (...) {
        discardTemporary(temporary);
        throw;
    }
    UserOnlyFiles::SyncFolder(target.parent_path());
}

bool SecureFile::TryCreate(const fs::path& path, std::span<const std::uint8_t> content) {
    const fs::path target = prepareTarget(path);
    const fs::path temporary = writeTemporary(target, content);
    bool moved = false;
    try {
        moved = UserOnlyFiles::MoveNoReplace(temporary, target);
    } catch (...) {
        discardTemporary(temporary);
        throw;
    }
    if (!moved) {
        discardTemporary(temporary);
        // The name is taken. A folder there is no file: that is a failure, not "already exists".
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(target, ec))) {
            throw fs::filesystem_error("creating a file", target, std::error_code(EEXIST, std::generic_category()));
        }
        return false;
    }
    UserOnlyFiles::SyncFolder(target.parent_path());
    return true;
}

void SecureFile::CreateUserOnlyDirectory(const fs::path& path) {
    fs::path full = fs::absolute(path);
    if (!full.has_filename()) {
        full = full.parent_path(); // "a/b/" names the folder b
    }
    if (fs::is_directory(full)) {
        return;
    }
    fs::create_directories(full.parent_path());
    UserOnlyFiles::CreateDirectory(full);
}

void SecureFile::RemoveStaleTemporaries(const fs::path& folder, std::chrono::seconds minimumAge) {
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // "." + target name + "." + 32 hex digits + ".tmp", as temporaryPathFor writes it.
        constexpr std::size_t HexDigits = 32;
        const std::size_t suffix = 1 + HexDigits + 4;
        if (name.size() < 1 + 1 + suffix || name[0] != '.' || !name.ends_with(".tmp") ||
            name[name.size() - suffix] != '.') {
            continue;
        }
        const std::string_view hex = std::string_view(name).substr(name.size() - suffix + 1, HexDigits);
        if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
            continue;
        }
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
            continue;
        }
        std::error_code timeError;
        const auto changed = fs::last_write_time(entry.path(), timeError);
        if (timeError || now - changed < minimumAge) {
            continue;
        }
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
    }
}

void SecureFile::RequireOwnFolder(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw fs::filesystem_error("checking the data folder", path, std::error_code(errno, std::generic_category()));
    }
    const std::string name = path.string();
    if (!S_ISDIR(status.st_mode)) {
        throw std::runtime_error("the data folder " + name + " is not a folder");
    }
    if (status.st_uid != ::geteuid()) {
        throw std::runtime_error("the data folder " + name + " belongs to another user");
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::runtime_error("the data folder " + name + " is writable by other users (chmod 700 " + name + ")");
    }
}

Platform::FileHandle SecureFile::CreateUserOnly(const fs::path& path) {
    return UserOnlyFiles::CreateFile(fs::absolute(path));
}

bool SecureFile::IsUserOnly(const fs::path& path) { return UserOnlyFiles::IsUserOnly(path); }

} // namespace Tovra::Bridge::Storage
