#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace Tovra::Bridge::Platform {

// A file or folder held by an O_PATH descriptor. Such a descriptor names the object without
// opening it for reading or writing: nothing is read, a FIFO or device never blocks, and the
// object's identity and final path can be asked of the descriptor itself rather than of a name
// that might be swapped in the meantime. Closed when the handle goes away.
//
// Failures are values: the errno value as a std::error_code of the generic category.
class PathHandle {
public:
    struct Status {
        dev_t Device = 0;
        ino_t Inode = 0;
        bool IsDirectory = false;
        bool IsRegularFile = false;
        std::uint64_t Links = 0;
    };

    template <class T>
    using Result = std::expected<T, std::error_code>;

    PathHandle() noexcept = default;
    PathHandle(PathHandle&& other) noexcept;
    PathHandle& operator=(PathHandle&& other) noexcept;
    PathHandle(const PathHandle&) = delete;
    PathHandle& operator=(const PathHandle&) = delete;
    ~PathHandle();

    // Opens `path`, following symbolic links on the way and at the end, as the kernel resolves
    // it for this process (a relative path against the current folder).
    static Result<PathHandle> Open(const std::string& path);

    // Opens `relative` below `folder` without ever leaving it: symbolic links are followed only
    // while their targets stay below the folder; an absolute path, an absolute link, or a ".."
    // that would climb above the folder gives EXDEV. Uses openat2 with RESOLVE_BENEATH where the
    // kernel has it, else OpenBeneathByWalk. An empty `relative` opens the folder itself.
    static Result<PathHandle> OpenBeneath(const PathHandle& folder, std::string_view relative);

    // The same resolution done here, one component at a time: each component is opened with
    // O_NOFOLLOW, a symbolic link is read and its (relative) target walked in its place, ".."
    // steps back up the walked components, and at most 40 links are followed (then ELOOP).
    static Result<PathHandle> OpenBeneathByWalk(const PathHandle& folder, std::string_view relative);

    // Identity, kind and hard-link count of the object (fstat).
    Result<Status> GetStatus() const;

    // The absolute path of the object as the kernel reports it for the descriptor
    // (/proc/self/fd/N), checked to still name this very object: ENOENT when the object was
    // removed, or when the reported path cannot be reached from here or leads elsewhere;
    // ENAMETOOLONG when the path is longer than PATH_MAX.
    Result<std::string> FinalPath() const;

    bool IsOpen() const noexcept { return fd_ >= 0; }
    int Fd() const noexcept { return fd_; }

private:
    explicit PathHandle(int fd) noexcept : fd_(fd) {}

    int fd_ = -1;
};

} // namespace Tovra::Bridge::Platform
