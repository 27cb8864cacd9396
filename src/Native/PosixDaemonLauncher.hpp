#pragma once

#include "Native/IDaemonLauncher.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace Tovra::Bridge::Native {

// Starts a program detached from the caller: a session of its own (no controlling terminal, out
// of the caller's process group), standard streams on /dev/null, no other descriptor of the
// caller, working folder "/", default signal handling and an empty signal mask, the caller's
// environment. The child is not waited for: once the caller exits it belongs to init.
class PosixDaemonLauncher final : public IDaemonLauncher {
public:
    // `exePath` is the full path of the program; `arguments` follow it on its command line.
    PosixDaemonLauncher(std::filesystem::path exePath, std::vector<std::string> arguments);

    void Launch() override;
    // The same, with the new process id.
    int LaunchProcess();

    const std::filesystem::path& ExePath() const noexcept { return exePath_; }
    const std::vector<std::string>& Arguments() const noexcept { return arguments_; }

private:
    std::filesystem::path exePath_;
    std::vector<std::string> arguments_;
};

} // namespace Tovra::Bridge::Native
