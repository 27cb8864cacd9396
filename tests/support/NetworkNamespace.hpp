#pragma once

// A fresh network namespace with its loopback up, for tests that need the daemon's fixed default
// ports: inside it nothing else on the machine holds them. Namespaces belong to threads, so the
// work runs on a thread of its own that joins the namespace; sockets it opens and programs it
// starts stay there, whichever thread uses them afterwards.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

namespace Tovra::Bridge::Testing {

class NetworkNamespace {
public:
    // Nothing when this process may not make one (not root, or no namespaces here).
    static std::unique_ptr<NetworkNamespace> TryCreate() {
        int fd = -1;
        std::thread maker([&fd] {
            if (::unshare(CLONE_NEWNET) != 0) return;
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (s < 0) return;
            ifreq request{};
            std::strcpy(request.ifr_name, "lo");
            const bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                            (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
            ::close(s);
            if (up) fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        });
        maker.join();
        if (fd < 0) return nullptr;
        return std::unique_ptr<NetworkNamespace>(new NetworkNamespace(fd));
    }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;
    ~NetworkNamespace() { ::close(fd_); }

    // Runs `work` inside the namespace and gives back what it returns or throws.
    template <class F>
    auto Run(F&& work) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::exception_ptr failure;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
        std::thread runner([&] {
            try {
                if (::setns(fd_, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
                if constexpr (std::is_void_v<R>)
                    work();
                else
                    result.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        runner.join();
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }

private:
    explicit NetworkNamespace(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace Tovra::Bridge::Testing
