#include "Native/LinuxListenerOwner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <sstream>
#include <string>

namespace Tovra::Bridge::Native {

namespace {

// A file of the process file system read whole; nothing when it cannot be opened or read.
std::optional<std::string> readProcFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

template <class T>
bool parseHex(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:B89E" into address and port.
bool parseEndpoint(std::string_view text, std::uint32_t& address, std::uint16_t& port) {
    const auto colon = text.find(':');
    return colon != std::string_view::npos && parseHex(text.substr(0, colon), address) &&
           parseHex(text.substr(colon + 1), port);
}

std::uint32_t encodedAddress(const boost::asio::ip::address_v4& address) {
    const auto bytes = address.to_bytes();
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool isNumber(const char* name) {
    if (*name == '\0') return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

LinuxListenerOwner::LinuxListenerOwner(std::filesystem::path proc) : proc_(std::move(proc)) {}

std::vector<LinuxListenerOwner::Row> LinuxListenerOwner::ParseTable(std::string_view text) {
    std::vector<Row> rows;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (slot.empty() || slot.back() != ':') continue;
        Row row;
        if (!parseEndpoint(local, row.LocalAddress, row.LocalPort) ||
            !parseEndpoint(remote, row.RemoteAddress, row.RemotePort) || !parseHex(state, row.State))
            continue;
        const auto [uidEnd, uidError] = std::from_chars(uid.data(), uid.data() + uid.size(), row.Uid);
        const auto [inodeEnd, inodeError] = std::from_chars(inode.data(), inode.data() + inode.size(), row.Inode);
        if (uidError != std::errc() || inodeError != std::errc() || uidEnd != uid.data() + uid.size() ||
            inodeEnd != inode.data() + inode.size())
            continue;
        rows.push_back(row);
    }
    return rows;
}

std::vector<LinuxListenerOwner::Row> LinuxListenerOwner::ReadTable() const {
    // thread-self: the table of the network namespace this thread lives in, where its sockets are.
    const auto text = readProcFile(proc_ / "thread-self" / "net" / "tcp");
    return text ? ParseTable(*text) : std::vector<Row>{};
}

std::vector<int> LinuxListenerOwner::Holders(std::uint64_t inode) const {
    std::vector<int> pids;
    if (inode == 0) return pids;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    const Dir processes(::opendir(proc_.c_str()));
    if (!processes) return pids;
    while (const dirent* process = ::readdir(processes.get())) {
        if (!isNumber(process->d_name)) continue;
        const auto fdFolder = proc_ / process->d_name / "fd";
        const Dir fds(::opendir(fdFolder.c_str()));
        if (!fds) continue; // gone, or not ours to look at
        const int fdFolderFd = ::dirfd(fds.get());
        char target[64];
        while (const dirent* fd = ::readdir(fds.get())) {
            if (!isNumber(fd->d_name)) continue;
            const ssize_t n = ::readlinkat(fdFolderFd, fd->d_name, target, sizeof target);
            if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
                pids.push_back(std::atoi(process->d_name));
                break;
            }
        }
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

std::optional<int> LinuxListenerOwner::FindServerPid(const boost::asio::ip::tcp::endpoint& clientLocal,
                                                     std::uint16_t port) const {
    auto address = clientLocal.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    if (!address.is_v4()) return std::nullopt;
    const std::uint32_t client = encodedAddress(address.to_v4());
    for (const Row& row : ReadTable()) {
        if (row.State == Listening || row.LocalPort != port || (row.LocalAddress & 0xFF) != 127 ||
            row.RemotePort != clientLocal.port() || row.RemoteAddress != client)
            continue;
        // A row that nobody holds is a server end not taken yet or already closed (an earlier
        // connection between the same ports may still linger): the live one may come later.
        const auto holders = Holders(row.Inode);
        if (holders.empty()) continue;
        // A socket held by several processes is read by all of them: none of them is "the" server.
        if (holders.size() != 1) return std::nullopt;
        return holders.front();
    }
    return std::nullopt;
}

std::optional<int> LinuxListenerOwner::FindListenerPid(std::uint16_t port) const {
    std::vector<int> pids;
    for (const Row& row : ReadTable()) {
        if (row.State != Listening || row.LocalAddress != Loopback || row.LocalPort != port) continue;
        const auto holders = Holders(row.Inode);
        if (holders.empty()) return std::nullopt; // a listener whose owner cannot be seen
        pids.insert(pids.end(), holders.begin(), holders.end());
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    if (pids.size() != 1) return std::nullopt;
    return pids.front();
}

bool LinuxListenerOwner::IsTrusted(int pid) const {
    if (pid <= 0) return false;
    const auto folder = proc_ / std::to_string(pid);
    const auto status = readProcFile(folder / "status");
    if (!status) return false;
    // "Uid:\treal\teffective\tsaved\tfilesystem": every one of them must be ours.
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) return false;
    std::istringstream uids(status->substr(at + 5, status->find('\n', at + 1) - at - 5));
    const uid_t self = ::geteuid();
    int count = 0;
    for (long long uid = 0; uids >> uid; ++count)
        if (uid != static_cast<long long>(self)) return false;
    if (count != 4) return false;
    // A process in another user namespace (a container, a sandbox) may map to our uid and still
    // not be the user's own daemon.
    return sameFile(folder / "ns" / "user", proc_ / "self" / "ns" / "user");
}

} // namespace Tovra::Bridge::Native
