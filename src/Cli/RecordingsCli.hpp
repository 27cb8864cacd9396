#pragma once

#include "Config/CliEnvironment.hpp"
#include "Recordings/RecordingStore.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace Tovra::Bridge::Cli {

// The recordings the extension saved on this PC, without the daemon: lists them newest first,
// prints the steps of one, or deletes one, directly in the data folder (the daemon may be
// writing it meanwhile).
class RecordingsCli {
public:
    RecordingsCli() = delete;

    using Args = std::vector<std::string>;

    // The arguments after "recordings"; returns the exit code.
    static int Run(const Config::CliEnvironment& env, const Args& args);

    static int List(const Config::CliEnvironment& env, const Recordings::RecordingStore& store);
    static int Show(const Config::CliEnvironment& env, const Recordings::RecordingStore& store, const std::string& id);
    static int Delete(const Config::CliEnvironment& env, const Recordings::RecordingStore& store,
                      const std::string& id);
    // "Usage:" and the recordings lines of the usage text on env.Err; returns 1.
    static int Bad(const Config::CliEnvironment& env);
    static int NotFound(const Config::CliEnvironment& env, const std::string& id);

    // One line describing a step: its kind, then reason, role and name, path, option and key
    // where present, then two spaces and its address.
    static std::string Step(const Protocol::RecordingStep& step);
    // The creation time as "yyyy-MM-dd HH:mm" in the local time zone; "?" past the year 9999.
    static std::string Saved(std::int64_t milliseconds);
};

} // namespace Tovra::Bridge::Cli
