#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace Tovra::Bridge::Platform {

// Reads one environment variable by name; nothing when it is not set. Injected so that tests can
// give their own environment instead of changing the process's.
using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;

// The per-user and per-process folders that the programs place themselves by.
class KnownFolders {
public:
    KnownFolders() = delete;

    // Reads the process environment.
    static std::optional<std::string> ProcessEnvironment(const std::string& name);

    // The user's home folder: HOME when it is an absolute path, else the home folder of the
    // effective uid's account. Raises std::runtime_error when neither gives one.
    static std::filesystem::path Home(const EnvironmentReader& environment);

    // Where per-user settings and state live: XDG_CONFIG_HOME when it is an absolute path, else
    // home/.config.
    static std::filesystem::path RoamingAppData(const EnvironmentReader& environment);

    // Where per-user programs and data are installed: XDG_DATA_HOME when it is an absolute path,
    // else home/.local/share.
    static std::filesystem::path LocalAppData(const EnvironmentReader& environment);

    // The folder of the running program's executable.
    static std::filesystem::path ProgramFolder();

    // The process's current directory.
    static std::filesystem::path CurrentDirectory();
};

} // namespace Tovra::Bridge::Platform
