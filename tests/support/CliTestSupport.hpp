#pragma once

#include "Config/CliEnvironment.hpp"

#include <filesystem>
#include <sstream>

namespace Tovra::Bridge::Testing {

// A command-line environment for one test: the given data folder, with what the command
// writes to its output and error streams kept in Out and Err. Env points into this object,
// so it is neither copied nor moved.
struct CapturedCli {
    explicit CapturedCli(const std::filesystem::path& dataDir) {
        Env.DataDir = dataDir;
        Env.Out = &Out;
        Env.Err = &Err;
    }
    CapturedCli(const CapturedCli&) = delete;
    CapturedCli& operator=(const CapturedCli&) = delete;

    // Both listeners on port 0, so a started daemon takes free ports.
    CapturedCli& OnPortsZero() {
        Env.WsPort = 0;
        Env.HttpPort = 0;
        return *this;
    }

    std::ostringstream Out;
    std::ostringstream Err;
    Config::CliEnvironment Env;
};

} // namespace Tovra::Bridge::Testing
