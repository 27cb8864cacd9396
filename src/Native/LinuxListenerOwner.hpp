#pragma once

#include "Native/IListenerOwner.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Native {

// The Linux form of the listener check: the IPv4 TCP table of /proc/thread-self/net/tcp (the
// caller's own network namespace), the owner of a socket found by its inode among the
// descriptors of /proc/<pid>/fd, and the process's credentials and user namespace.
class LinuxListenerOwner final : public IListenerOwner {
public:
    // One row of the table. Addresses are the four bytes in network order read as a
    // little-endian integer (127.0.0.1 is 0x0100007F), ports in host order.
    struct Row {
        std::uint32_t State = 0;
        std::uint32_t LocalAddress = 0;
        std::uint16_t LocalPort = 0;
        std::uint32_t RemoteAddress = 0;
        std::uint16_t RemotePort = 0;
        std::uint32_t Uid = 0;
        // 0 while a connection waits in the listener's queue (no process holds it yet).
        std::uint64_t Inode = 0;
        bool operator==(const Row&) const = default;
    };
    static constexpr std::uint32_t Listening = 0x0A;
    static constexpr std::uint32_t Loopback = 0x0100007F;

    // `proc` is the root of the process file system; tests may point it elsewhere.
    explicit LinuxListenerOwner(std::filesystem::path proc = "/proc");

    // The rows of a table in the kernel's text form; lines that do not parse are skipped.
    static std::vector<Row> ParseTable(std::string_view text);

    std::optional<int> FindServerPid(const boost::asio::ip::tcp::endpoint& clientLocal,
                                     std::uint16_t port) const override;
    std::optional<int> FindListenerPid(std::uint16_t port) const override;
    bool IsTrusted(int pid) const override;

    std::vector<Row> ReadTable() const;
    // The distinct processes that hold a descriptor of the socket with this inode.
    std::vector<int> Holders(std::uint64_t inode) const;

private:
    std::filesystem::path proc_;
};

} // namespace Tovra::Bridge::Native
