#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Tovra::Bridge::Testing {

// A `node` (or other interpreter's) child process for tests that need an independent peer. Its standard output is
// piped to the test, read a line at a time; standard error goes to the test's own.
class NodeProcess {
public:
    // The node executable found on PATH, or none (tests then skip).
    static std::optional<std::string> FindNode();

    // The path of a script under tests/node of the source tree.
    static std::string Script(const std::string& name);

    // An executable of this name found on PATH, or none.
    static std::optional<std::string> FindProgram(const std::string& name);

    // Starts `node <args...>`. Throws when the process cannot be started.
    explicit NodeProcess(const std::vector<std::string>& args);

    // Starts another program the same way (a peer in another language, such as python3).
    NodeProcess(const std::string& program, const std::vector<std::string>& args);
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;
    // Ends the process (SIGTERM) if it still runs, and reaps it.
    ~NodeProcess();

    // The next line without its newline; none at the end of output or when nothing arrives
    // within `limit` (a guard against a hung peer, not a measurement).
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(90));

    // All remaining lines until the output ends.
    std::vector<std::string> ReadRemainingLines();

    // Waits for the process to exit and returns its exit status (128 + signal when killed).
    int Wait();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    bool eof_ = false;
    std::optional<int> status_;
};

} // namespace Tovra::Bridge::Testing
