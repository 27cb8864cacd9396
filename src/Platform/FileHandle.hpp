#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace Tovra::Bridge::Platform {

// An open file descriptor owned by one object: closed when the object goes away. Failures are
// raised as std::filesystem::filesystem_error carrying the errno value and the file's path.
class FileHandle {
public:
    FileHandle() noexcept = default;
    FileHandle(int fd, std::filesystem::path path) noexcept;
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    bool IsOpen() const noexcept { return fd_ >= 0; }
    int Fd() const noexcept { return fd_; }
    const std::filesystem::path& Path() const noexcept { return path_; }

    // Writes every byte, continuing after short writes and interruptions.
    void Write(std::span<const std::uint8_t> bytes);
    // Flushes the file's data and metadata to the disk (fsync).
    void Flush();
    // Closes the descriptor and reports a failure of the close; the handle is closed afterwards
    // in every case.
    void Close();

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

} // namespace Tovra::Bridge::Platform
