#pragma once

#include "Platform/Clock.hpp"
#include "Platform/KnownFolders.hpp"
#include "Platform/SystemClock.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace Tovra::Bridge::Config {

// What the command line needs to find and reach the daemon. A plain value: a copy with some
// members changed is made by copying and assigning. Two environments are equal when every member
// is; writers and clock compare by identity.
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
    // Where the verbs' own waits take their time from (the stop routine's pauses and wait);
    // never null. Tests put a manual clock here.
    std::shared_ptr<const Platform::Clock> Clock = Platform::SystemClock::Instance();
    // Base of relative paths given on the command line.
    std::filesystem::path CurrentDirectory = Platform::KnownFolders::CurrentDirectory();
    // Where `install` takes the program's files from.
    std::filesystem::path InstallSource = Platform::KnownFolders::ProgramFolder();

    bool operator==(const CliEnvironment&) const = default;

    // "CliEnvironment { DataDir = ..., HttpPort = ..., ... }": the members in order but the
    // clock, durations as [d.]hh:mm:ss[.fffffff], writers as "std::ostream", an absent member as
    // nothing.
    std::string ToString() const;
};

} // namespace Tovra::Bridge::Config
