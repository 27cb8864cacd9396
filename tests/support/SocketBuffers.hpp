#pragma once

// Small socket buffers for tests that need a writer to stall. On loopback Linux lets a sender
// queue megabytes (send buffers grow by themselves up to net.ipv4.tcp_wmem's maximum), so without
// a cap a test would have to write more than all of that before a write waits. With both ends
// capped a few kilobytes do, whatever the machine's settings.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Tovra::Bridge::Testing {

// What the tests cap a buffer to. Linux doubles it for its own bookkeeping; either way a payload
// of a megabyte is many times what both ends of a connection hold.
inline constexpr int SmallSocketBuffer = 16 * 1024;

// Sets SO_RCVBUF or SO_SNDBUF on `fd`; a receive buffer must be set before connecting, so that
// the window the socket offers fits it from the start.
inline void CapSocketBuffer(int fd, int option, int bytes) {
    if (::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) {
        throw std::system_error(errno, std::generic_category(), "setsockopt");
    }
}

// The code under test runs in the test's own process, so the far end of a loopback connection
// that it accepted is one of this process's descriptors: the TCP socket whose own address is
// `peer` and whose peer is `self` (both IPv4, the test's side given as seen from the test).
// Caps its send buffer; throws when no such socket is open.
inline void CapPeerSendBuffer(const sockaddr_in& self, const sockaddr_in& peer, int bytes) {
    const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_family == AF_INET && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    };
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const auto name = entry.path().filename().string();
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) {
            continue;
        }
        sockaddr_in local{};
        sockaddr_in remote{};
        socklen_t localSize = sizeof local;
        socklen_t remoteSize = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
            continue; // not a socket, not connected, or closed meanwhile
        }
        if (localSize == sizeof local && remoteSize == sizeof remote && same(local, peer) && same(remote, self)) {
            CapSocketBuffer(fd, SO_SNDBUF, bytes);
            return;
        }
    }
    throw std::runtime_error("the far end of the connection is not a socket of this process");
}

} // namespace Tovra::Bridge::Testing
