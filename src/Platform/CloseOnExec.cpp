/*
 * Reads the descriptor's flags and adds FD_CLOEXEC to them, so other flags survive and a repeated
 * call writes nothing.
 */
#include "Platform/CloseOnExec.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace Tovra::Bridge::Platform {

void setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0))
        throw std::system_error(errno, std::system_category(), "fcntl");
}

} // namespace Tovra::Bridge::Platform
