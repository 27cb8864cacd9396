#pragma once

#include "Native/IDaemonLauncher.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tovra::Bridge::Install {

// tovra-browser-autostart, which the sign-in autostart entry runs: it starts `tovra-browser start`
// from its own folder, detached, and exits at once without writing anything.
class SignInLauncher {
public:
    using LauncherFactory = std::function<std::unique_ptr<Native::IDaemonLauncher>(const std::filesystem::path& exePath,
                                                                                   std::vector<std::string> arguments)>;

    // 0 once the daemon process exists; 1 when tovra-browser is not beside the launcher or could
    // not be started.
    static int Run(const std::filesystem::path& baseFolder, const LauncherFactory& factory);
};

} // namespace Tovra::Bridge::Install
