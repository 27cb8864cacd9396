#include "Native/PosixDaemonLauncher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <system_error>

extern char** environ;

namespace Tovra::Bridge::Native {

namespace {

// Throws the error of a posix_spawn family call (they return it instead of setting errno).
void check(int error, const char* what) {
    if (error != 0) throw std::system_error(error, std::system_category(), what);
}

class SpawnSetup {
public:
    SpawnSetup() {
        check(::posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
        if (const int error = ::posix_spawnattr_init(&attributes_); error != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            check(error, "posix_spawnattr_init");
        }
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

} // namespace

PosixDaemonLauncher::PosixDaemonLauncher(std::filesystem::path exePath, std::vector<std::string> arguments)
    : exePath_(std::move(exePath)), arguments_(std::move(arguments)) {}

void PosixDaemonLauncher::Launch() { LaunchProcess(); }

int PosixDaemonLauncher::LaunchProcess() {
    SpawnSetup setup;
    auto* actions = &setup.actions_;
    // Standard streams on /dev/null, then nothing else of ours: the browser must see its pipes
    // close when the host exits, and the daemon must hold no descriptor it did not open itself.
    check(::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0), "posix_spawn_file_actions_addopen");
    check(::posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0), "posix_spawn_file_actions_addopen");
    check(::posix_spawn_file_actions_adddup2(actions, 1, 2), "posix_spawn_file_actions_adddup2");
    check(::posix_spawn_file_actions_addclosefrom_np(actions, 3), "posix_spawn_file_actions_addclosefrom_np");
    // The working folder of the host is the browser's choice; the daemon keeps no folder busy.
    check(::posix_spawn_file_actions_addchdir_np(actions, "/"), "posix_spawn_file_actions_addchdir_np");

    auto* attributes = &setup.attributes_;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    check(::posix_spawnattr_setsigmask(attributes, &none), "posix_spawnattr_setsigmask");
    // Signals the caller ignores (SIGPIPE) would stay ignored across exec.
    check(::posix_spawnattr_setsigdefault(attributes, &all), "posix_spawnattr_setsigdefault");
    check(::posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          "posix_spawnattr_setflags");

    std::vector<std::string> words;
    words.reserve(arguments_.size() + 1);
    words.push_back(exePath_.string());
    words.insert(words.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    check(::posix_spawn(&pid, exePath_.c_str(), actions, attributes, argv.data(), environ), "posix_spawn");
    return pid;
}

} // namespace Tovra::Bridge::Native
