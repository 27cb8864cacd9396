#include "Native/PosixDaemonLauncher.hpp"

#include "support/TempFolder.hpp"
#include "support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace Tovra::Bridge::Native {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Field `index` (1-based, as in proc(5)) of /proc/<pid>/stat.
long statField(int pid, int index) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= index; ++i) rest >> field;
    return std::stol(field);
}

std::string statusLine(int pid, const std::string& name) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":")) return line.substr(name.size() + 2);
    return {};
}

TEST(PosixDaemonLauncher, StartsTheProgramInASessionOfItsOwnWithNothingOfTheCaller) {
    Testing::TempFolder folder;
    const auto pidFile = folder / "pid";
    // A descriptor the caller would pass on by default, and a blocked and an ignored signal.
    int inheritable[2];
    ASSERT_EQ(::pipe(inheritable), 0);
    sigset_t blocked;
    sigset_t before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    const auto oldUsr2 = ::signal(SIGUSR2, SIG_IGN);

    PosixDaemonLauncher launcher("/bin/sh",
                                 {"-c", "echo $$ > '" + pidFile.string() + ".tmp' && mv '" + pidFile.string() +
                                            ".tmp' '" + pidFile.string() + "' && exec sleep 60"});
    const int child = launcher.LaunchProcess();
    ::signal(SIGUSR2, oldUsr2);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(inheritable[0]);
    ::close(inheritable[1]);

    Testing::waitUntil([&] { return std::filesystem::exists(pidFile); }, "the started program");
    EXPECT_EQ(std::stoi(readFile(pidFile)), child);
    Testing::waitUntil(
        [&] { return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe").filename() == "sleep"; },
        "the exec of sleep");

    EXPECT_EQ(statField(child, 6), child) << "session id";
    EXPECT_EQ(statField(child, 5), child) << "process group";
    EXPECT_EQ(statField(child, 7), 0) << "controlling terminal";
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/cwd"), "/");
    // The program may open and close files of its own while it starts (sleep reads its locale),
    // so the listing is taken until it settles: only 0 to 2 stay, and each is /dev/null.
    std::vector<std::string> fds;
    const auto fdFolder = "/proc/" + std::to_string(child) + "/fd";
    const auto listDescriptors = [&] {
        fds.clear();
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(fdFolder, error)) {
            std::error_code linkError;
            const auto target = std::filesystem::read_symlink(entry.path(), linkError);
            if (linkError) continue; // closed between the listing and the read
            fds.push_back(entry.path().filename().string() + " -> " + target.string());
        }
        std::sort(fds.begin(), fds.end());
        return fds == std::vector<std::string>{"0 -> /dev/null", "1 -> /dev/null", "2 -> /dev/null"};
    };
    Testing::waitUntil(listDescriptors, "only /dev/null on descriptors 0 to 2");
    EXPECT_EQ(statusLine(child, "SigBlk"), "0000000000000000");
    // The standard signals (1 to 31) are all back to their default; the C library keeps two
    // real-time signals of its own above them.
    EXPECT_EQ(std::stoull(statusLine(child, "SigIgn"), nullptr, 16) & 0x7FFFFFFFull, 0u);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(PosixDaemonLauncher, AMissingProgramIsASystemError) {
    PosixDaemonLauncher launcher("/nonexistent/tovra-browser", {"start"});
    try {
        launcher.Launch();
        FAIL() << "no failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

} // namespace
} // namespace Tovra::Bridge::Native
