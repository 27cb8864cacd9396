#pragma once

#include "Config/CliEnvironment.hpp"
#include "Install/DaemonStop.hpp"
#include "Install/NativeInstaller.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Install {

// The verbs `install` and `uninstall` of tovra-browser: they order the installer's steps, stop a
// running daemon in between, and print every outcome. Both return 0 or 1; a failure of another
// kind than the file system's (such as Ctrl+C) propagates to the command line's frame.
class InstallVerbs {
public:
    // `autostart`: on for --autostart, off for --no-autostart, absent to leave it as it is (or
    // turn it off when the build has no autostart program). `installer` does the file work
    // (normally Installer(env)).
    static boost::asio::awaitable<int> InstallAsync(Config::CliEnvironment env, std::optional<bool> autostart,
                                                    std::shared_ptr<NativeInstaller> installer,
                                                    std::shared_ptr<IDaemonStop> daemon);
    static boost::asio::awaitable<int> UninstallAsync(Config::CliEnvironment env,
                                                      std::shared_ptr<NativeInstaller> installer,
                                                      std::shared_ptr<IDaemonStop> daemon);

    // Turns the autostart entry on or off; on a file failure writes the error with `tail` and the
    // verb's name and returns false.
    static bool TryAutostart(const Config::CliEnvironment& env, NativeInstaller& installer, bool on,
                             std::string_view tail, std::string_view verb);
    // Writes the suspended manifests back, ignoring file failures.
    static void RestoreQuietly(NativeInstaller& installer, const std::vector<std::filesystem::path>& manifests);
    // The current user's installer, waiting on the environment's clock.
    static std::shared_ptr<NativeInstaller> Installer(const Config::CliEnvironment& env);
};

} // namespace Tovra::Bridge::Install
