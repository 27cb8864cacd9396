#pragma once

namespace Tovra::Bridge::Native {

// Starts the daemon detached and returns once the process exists; a failure raises
// std::system_error with the system's error code.
class IDaemonLauncher {
public:
    virtual ~IDaemonLauncher() = default;
    virtual void Launch() = 0;
};

} // namespace Tovra::Bridge::Native
