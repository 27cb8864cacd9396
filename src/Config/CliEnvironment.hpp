#pragma once

#include "Platform/KnownFolders.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace Tovra::Bridge::Install {
class NativeInstaller;
}

namespace Tovra::Bridge::Config {

// What the command line needs to find and reach the daemon. A plain value: a copy with some
// members changed is made by copying and assigning. Two environments are equal when every member
// is; writers and installer compare by identity.
struct CliEnvironment {
    using Duration = std::chrono::milliseconds;

    // The environment of a normal run: the data folder is TOVRA_DATA_DIR when that is an absolute
    // path (used as given, not normalised), else BridgeOptions::DefaultDataDir(); the default
    // ports, no PageOwnerIdle, the defaults below for the rest. `getEnvironmentVariable` reads one
    // environment variable; empty means the process environment.
    static CliEnvironment Default(const Platform::EnvironmentReader& getEnvironmentVariable = {});

    // The per-user install folder: "Tovra/bin" in the user's data folder (XDG_DATA_HOME when
    // absolute, else ~/.local/share).
    static std::filesystem::path DefaultInstallDir(const Platform::EnvironmentReader& getEnvironmentVariable = {});

    // The daemon's data folder; the admin token is read from it.
    std::filesystem::path DataDir;
    // Where the command line reaches the admin API.
    std::int32_t HttpPort = 47822;
    // The extension port handed to `start`.
    std::int32_t WsPort = 47821;
    // Normal and error output of the verbs; never null, not owned.
    std::ostream* Out = &std::cout;
    std::ostream* Err = &std::cerr;
    // How long the verb `pair` waits for the daemon's answer.
    Duration PairTimeout = std::chrono::seconds(390);
    // Time limit of one admin request.
    Duration RequestTimeout = std::chrono::seconds(15);
    // How long the verb `stop` waits for the daemon to go away.
    Duration StopWait = std::chrono::seconds(10);
    // When set, `start` passes it to BridgeOptions::PageOwnerIdle.
    std::optional<Duration> PageOwnerIdle;
    // The installer to use; none means the per-user installer.
    std::shared_ptr<Install::NativeInstaller> Installer;
    // Base of relative paths given on the command line.
    std::filesystem::path CurrentDirectory = Platform::KnownFolders::CurrentDirectory();
    // Where `install` takes the program's files from.
    std::filesystem::path InstallSource = Platform::KnownFolders::ProgramFolder();

    bool operator==(const CliEnvironment&) const = default;

    // "CliEnvironment { DataDir = ..., HttpPort = ..., ... }": the members in order, durations as
    // [d.]hh:mm:ss[.fffffff], writers as "std::ostream", the installer by its type name, an
    // absent member as nothing.
    std::string ToString() const;
};

} // namespace Tovra::Bridge::Config
