#pragma once

// A listener on 127.0.0.1 run by a forked child as another uid or in another user namespace:
// what a foreign process squatting on the daemon's port looks like. The child accepts every
// connection, reads it to its end and reports how many bytes it received, so a test can tell
// that nothing (no admin token) reached it. Tests run as root, which may do both.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace Tovra::Bridge::Testing {

class SquattingListener {
public:
    enum class Kind { SameUser, OtherUid, OtherUserNamespace };

    // `port` 0 takes a free port; `reusePort` lets it share a port with another listener.
    explicit SquattingListener(Kind kind, std::uint16_t port = 0, bool reusePort = false) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) Child(kind, port, reusePort, report[1]);
        ::close(report[1]);
        report_ = report[0];
        std::uint16_t bound = 0;
        if (!ReadAll(&bound, sizeof bound) || bound == 0) throw std::runtime_error("the squatter did not listen");
        port_ = bound;
    }
    SquattingListener(const SquattingListener&) = delete;
    SquattingListener& operator=(const SquattingListener&) = delete;
    ~SquattingListener() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(report_);
    }

    std::uint16_t Port() const { return port_; }
    int Pid() const { return pid_; }

    // The bytes the next connection carried, once its client closed it; nothing when the child
    // ended first.
    std::optional<std::uint32_t> NextConnectionBytes() {
        std::uint32_t bytes = 0;
        if (!ReadAll(&bytes, sizeof bytes)) return std::nullopt;
        return bytes;
    }

private:
    [[noreturn]] static void Child(Kind kind, std::uint16_t port, bool reusePort, int report) {
        // Keep nothing of the test process but the report pipe.
        if (::dup2(report, 3) != 3) ::_exit(1);
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        if (kind == Kind::OtherUid && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(2);
        if (kind == Kind::OtherUserNamespace && ::unshare(CLONE_NEWUSER) != 0) ::_exit(3);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (reusePort) ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 16) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ::_exit(4);
        const std::uint16_t bound = ntohs(address.sin_port);
        if (::write(3, &bound, sizeof bound) != sizeof bound) ::_exit(5);
        for (;;) {
            const int c = ::accept(s, nullptr, nullptr);
            if (c < 0) continue;
            std::uint32_t total = 0;
            char buffer[4096];
            for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;) total += static_cast<std::uint32_t>(n);
            ::close(c);
            if (::write(3, &total, sizeof total) != sizeof total) ::_exit(6);
        }
    }

    bool ReadAll(void* into, std::size_t size) {
        auto* at = static_cast<char*>(into);
        while (size > 0) {
            const ssize_t n = ::read(report_, at, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    pid_t pid_ = -1;
    int report_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace Tovra::Bridge::Testing
