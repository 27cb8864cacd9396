#include "Platform/PathHandle.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Tovra::Bridge::Platform {
namespace {

// The kernel's own bound on symbolic links followed in one resolution.
constexpr int MaxLinkDepth = 40;
// A rename elsewhere in the tree can make RESOLVE_BENEATH answer EAGAIN; it is asked again a few
// times before the walk takes over.
constexpr int Openat2Attempts = 4;

std::unexpected<std::error_code> failure(int errnum) {
    return std::unexpected(std::error_code(errnum, std::generic_category()));
}

std::unexpected<std::error_code> lastFailure() { return failure(errno); }

// Cleared the first time the kernel (or a sandbox in front of it) refuses the call itself.
std::atomic<bool> openat2Usable{true};

// Splits at every "/", keeping empty components (they matter for a trailing slash).
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.emplace_back(path.substr(start));
            return parts;
        }
        parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

} // namespace

PathHandle::PathHandle(PathHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PathHandle& PathHandle::operator=(PathHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PathHandle::~PathHandle() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

PathHandle::Result<PathHandle> PathHandle::Open(const std::string& path) {
    if (path.empty()) {
        return failure(ENOENT);
    }
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return lastFailure();
    }
    return PathHandle(fd);
}

PathHandle::Result<PathHandle> PathHandle::OpenBeneath(const PathHandle& folder, std::string_view relative) {
    if (!folder.IsOpen()) {
        return failure(EBADF);
    }
    if (openat2Usable.load(std::memory_order_relaxed)) {
        const std::string name = relative.empty() ? std::string(".") : std::string(relative);
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0; attempt < Openat2Attempts; ++attempt) {
            const long fd = ::syscall(SYS_openat2, folder.Fd(), name.c_str(), &how, sizeof how);
            if (fd >= 0) {
                return PathHandle(static_cast<int>(fd));
            }
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            if (errno == ENOSYS || errno == EPERM) {
                // No openat2 here, or a sandbox filters it: the walk gives the same answers.
                openat2Usable.store(false, std::memory_order_relaxed);
                break;
            }
            return lastFailure();
        }
    }
    return OpenBeneathByWalk(folder, relative);
}

PathHandle::Result<PathHandle> PathHandle::OpenBeneathByWalk(const PathHandle& folder, std::string_view relative) {
    if (!folder.IsOpen()) {
        return failure(EBADF);
    }
    if (!relative.empty() && relative.front() == '/') {
        return failure(EXDEV);
    }
    std::deque<std::string> pending;
    for (auto& part : components(relative)) {
        pending.push_back(std::move(part));
    }
    // The components walked so far below the folder; each a folder, except possibly the last
    // once nothing is pending any more.
    std::vector<PathHandle> walked;
    int links = 0;
    const auto top = [&] { return walked.empty() ? folder.Fd() : walked.back().Fd(); };

    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (walked.empty()) {
                return failure(EXDEV);
            }
            walked.pop_back();
            continue;
        }
        const int fd = ::openat(top(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return lastFailure();
        }
        PathHandle next(fd);
        struct stat st {};
        if (::fstat(next.Fd(), &st) != 0) {
            return lastFailure();
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > MaxLinkDepth) {
                return failure(ELOOP);
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(next.Fd(), "", target.data(), target.size());
            if (length < 0) {
                return lastFailure();
            }
            if (static_cast<std::size_t>(length) >= target.size()) {
                return failure(ENAMETOOLONG);
            }
            target.resize(static_cast<std::size_t>(length));
            if (target.empty()) {
                return failure(ENOENT);
            }
            if (target.front() == '/') {
                return failure(EXDEV);
            }
            auto parts = components(target);
            pending.insert(pending.begin(), std::make_move_iterator(parts.begin()),
                           std::make_move_iterator(parts.end()));
            continue;
        }
        if (!S_ISDIR(st.st_mode) && !pending.empty()) {
            // "file/", "file/." and "file/x" name nothing.
            return failure(ENOTDIR);
        }
        walked.push_back(std::move(next));
    }
    if (!walked.empty()) {
        return std::move(walked.back());
    }
    const int fd = ::openat(folder.Fd(), ".", O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return lastFailure();
    }
    return PathHandle(fd);
}

PathHandle::Result<PathHandle::Status> PathHandle::GetStatus() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return lastFailure();
    }
    Status status;
    status.Device = st.st_dev;
    status.Inode = st.st_ino;
    status.IsDirectory = S_ISDIR(st.st_mode);
    status.IsRegularFile = S_ISREG(st.st_mode);
    status.Links = static_cast<std::uint64_t>(st.st_nlink);
    return status;
}

PathHandle::Result<std::string> PathHandle::FinalPath() const {
    if (fd_ < 0) {
        return failure(EBADF);
    }
    const std::string link = "/proc/self/fd/" + std::to_string(fd_);
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
    if (length < 0) {
        return lastFailure();
    }
    if (static_cast<std::size_t>(length) >= path.size()) {
        return failure(ENAMETOOLONG);
    }
    path.resize(static_cast<std::size_t>(length));
    // The text is only a name: a removed object reads as "<path> (deleted)", an object outside
    // this process's root as a path relative to somewhere else. It counts only when looking it
    // up again finds this very object.
    if (path.empty() || path.front() != '/') {
        return failure(ENOENT);
    }
    struct stat viaHandle {};
    struct stat viaPath {};
    if (::fstat(fd_, &viaHandle) != 0) {
        return lastFailure();
    }
    if (::lstat(path.c_str(), &viaPath) != 0) {
        return failure(errno == ENAMETOOLONG ? ENAMETOOLONG : ENOENT);
    }
    if (viaPath.st_dev != viaHandle.st_dev || viaPath.st_ino != viaHandle.st_ino) {
        return failure(ENOENT);
    }
    return path;
}

} // namespace Tovra::Bridge::Platform
