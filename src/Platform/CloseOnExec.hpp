#pragma once

namespace Tovra::Bridge::Platform {

// Marks a descriptor close-on-exec, for descriptors that a library opened without the flag
// (Asio opens and accepts sockets without it), so that no program started later inherits them.
// Raises std::system_error when the descriptor is not open.
void setCloseOnExec(int fd);

} // namespace Tovra::Bridge::Platform
