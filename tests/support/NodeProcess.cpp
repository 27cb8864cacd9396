/*
 * Starts a program found on PATH with its standard output on a pipe, which the caller reads line
 * by line under a deadline before collecting the exit status. Bytes read past a newline stay in a
 * shared buffer for the next call, and the status is kept once the child is reaped. Destruction
 * terminates a child nobody has waited for, so a caller who wants its natural exit code calls Wait
 * first.
 */
#include "support/NodeProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace Tovra::Bridge::Testing {

std::optional<std::string> NodeProcess::FindNode() { return FindProgram("node"); }

// Takes the first executable match in PATH order. Empty entries are skipped, not read as the
// current folder: "/a::/b" tries /a, then /b.
std::optional<std::string> NodeProcess::FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string NodeProcess::Script(const std::string& name) {
    return std::string(TOVRA_SOURCE_DIR) + "/tests/node/" + name;
}

NodeProcess::NodeProcess(const std::vector<std::string>& args) : NodeProcess("node", args) {}

NodeProcess::NodeProcess(const std::string& program, const std::vector<std::string>& args) {
    const auto node = FindProgram(program);
    if (!node) throw std::runtime_error(program + " not found");
    // Close-on-exec keeps both pipe ends out of other spawned programs; the dup2 below gives this
    // child a standard output without that flag.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // No socket of the test may stay open in the child: it would keep connections alive.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<std::string> argv{*node};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers refer into argv's strings, so argv must stay unchanged until the spawn
    // returns.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    const int rc = ::posix_spawn(&pid_, node->c_str(), &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("posix_spawn failed");
    }
    out_ = fds[0];
}

NodeProcess::~NodeProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGTERM);
        Wait();
    }
    if (out_ >= 0) ::close(out_);
}

// An empty result means either end of output or an expired limit. A partial line stays buffered
// after a timeout. With a zero limit only already buffered data can be returned.
std::optional<std::string> NodeProcess::ReadLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (eof_) {
            if (pending_.empty()) return std::nullopt;
            // The last line may lack a newline; it is handed out once, leaving the buffer empty so
            // the next call reports the end.
            return std::exchange(pending_, std::string());
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{out_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof_ = true;
        } else {
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }
}

// Stops at the first empty result, so a ReadLine timeout ends the list too.
std::vector<std::string> NodeProcess::ReadRemainingLines() {
    std::vector<std::string> lines;
    while (auto line = ReadLine()) lines.push_back(*line);
    return lines;
}

int NodeProcess::Wait() {
    if (status_) return *status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0) {
        if (errno != EINTR) {
            status_ = -1;
            return *status_;
        }
    }
    // Death by a signal maps to 128 plus its number, as shells do: SIGTERM (15) gives 143.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
}

} // namespace Tovra::Bridge::Testing
