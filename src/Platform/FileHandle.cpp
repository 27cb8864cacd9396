/*
 * Owns one descriptor, with -1 meaning closed, and turns failed system calls into filesystem_error
 * with the stored path. Write and Flush refuse a closed handle with EBADF and retry after EINTR.
 * Data counts as being on the disk only after Write and then Flush have returned.
 */
#include "Platform/FileHandle.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace Tovra::Bridge::Platform {

namespace {

[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& path, int errnum) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(errnum, std::generic_category()));
}

} // namespace

FileHandle::FileHandle(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}

// The source is left at -1, so only one of the two objects closes the descriptor.
FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

FileHandle::~FileHandle() {
    // A failing close goes unreported here, since a destructor must not throw; call Close first to
    // learn of it.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void FileHandle::Write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) {
        throwFileError("write", path_, EBADF);
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwFileError("write", path_, errno);
        }
        // After a short write only the rest is sent: when 4 of 10 bytes were taken, the next round
        // writes the last 6.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void FileHandle::Flush() {
    if (fd_ < 0) {
        throwFileError("fsync", path_, EBADF);
    }
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) {
            throwFileError("fsync", path_, errno);
        }
    }
}

void FileHandle::Close() {
    if (fd_ < 0) {
        return;
    }
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) {
        throwFileError("close", path_, errno);
    }
}

} // namespace Tovra::Bridge::Platform
