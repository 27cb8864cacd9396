// The built programs as a user runs them: `tovra-browser install`, the autostart program that the
// sign-in entry names, and `uninstall` from the installed copy, with HOME and the XDG folders in a
// temporary folder and the daemon's default ports inside a network namespace of the test's own.

#include "Install/SignInLauncher.hpp"
#include "Native/LinuxListenerOwner.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempFolder.hpp"
#include "support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace Tovra::Bridge::Install {
namespace {

namespace fs = std::filesystem;

// The first test takes one Home through install, sign-in and uninstall, and after each step checks
// the exit code, the printed text and the state left behind. Its steps build on each other: a
// daemon must be listening before install and again before uninstall, since both are expected to
// report that they stopped one. The remaining tests take smaller parts: a refused option, the
// autostart program beside a stub script, and SignInLauncher::Run with a launcher that throws.
const fs::path Build = TOVRA_BINARY_DIR;

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Home {
    // Declared first because the initialisers of the two paths below use it, and members are
    // initialised in order of declaration.
    Testing::TempFolder Root;
    fs::path InstallDir = Root / "share/Tovra/bin";
    fs::path Data = Root / "data";

    std::vector<std::string> Environment() const {
        return {"HOME=" + (Root / "home").string(), "XDG_DATA_HOME=" + (Root / "share").string(),
                "XDG_CONFIG_HOME=" + (Root / "config").string(), "TOVRA_DATA_DIR=" + Data.string(),
                "PATH=/usr/bin:/bin"};
    }
    Testing::ProgramRun Run(const fs::path& program, std::vector<std::string> args) const {
        args.insert(args.begin(), program.string());
        return Testing::RunProgram(args, "", Environment());
    }
};

const std::string Stopped = "Stopped the running Tovra daemon (the browser starts it again when needed).\n";

TEST(InstallProgram, InstallsStartsAtSignInAndUninstallsWithTheDaemonRunning) {
    auto net = Testing::NetworkNamespace::TryCreate();
    if (!net) GTEST_SKIP() << "no network namespaces here";
    // The daemons started below end as children of this process, which collects them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Home home;
    // The port is bound inside the namespace, so the lookup has to run there too; outside it the
    // daemon would not be seen.
    const auto listener = [&] { return net->Run([] { return Native::LinuxListenerOwner().FindListenerPid(47822); }); };

    // A daemon of the build runs; install stops it before it swaps the files.
    const pid_t daemon = net->Run([&] {
        // argv and vars own the strings that args and envp point into, so they have to live until
        // posix_spawn returns. Both pointer lists end in null, as exec requires.
        std::vector<std::string> argv = {(Build / "tovra-browser").string(), "start"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        auto vars = home.Environment();
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        // Standard output goes to /dev/null and descriptors from 3 up are closed, so the
        // long-running daemon does not hold the test's other files open; standard error is left as
        // it is.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = 0;
        ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        return pid;
    });
    Testing::waitUntil([&] { return listener().has_value() && fs::exists(home.Data / "admin.token"); },
                       "the daemon's admin port");

    const auto install = net->Run([&] { return home.Run(Build / "tovra-browser", {"install", "--autostart"}); });
    EXPECT_EQ(install.ExitCode, 0) << install.Err;
    EXPECT_EQ(install.Err, "");
    EXPECT_TRUE(install.Out.starts_with(Stopped + "Installed the Tovra bridge to " + home.InstallDir.string() + ".\n"))
        << install.Out;
    EXPECT_NE(install.Out.find("The Tovra daemon starts (without a window) when you sign in.\n"), std::string::npos);
    int status = 0;
    // Blocks until the first daemon has really ended, and collects it so that no zombie remains.
    EXPECT_EQ(::waitpid(daemon, &status, 0), daemon);

    const fs::path manifest = home.Root / "config/chromium/NativeMessagingHosts/com.tovra.browser.json";
    EXPECT_NE(readAll(manifest).find("\"path\": \"" + (home.InstallDir / "tovra-browser").string() + "\""),
              std::string::npos);
    const std::string entry = readAll(home.Root / "config/autostart/tovra-browser.desktop");
    const std::string autostart = (home.InstallDir / "tovra-browser-autostart").string();
    EXPECT_NE(entry.find("\nExec=\"" + autostart + "\"\n"), std::string::npos) << entry;

    // Signing in runs the entry's program: it starts the installed daemon and exits at once.
    const auto signIn = net->Run([&] { return home.Run(autostart, {}); });
    EXPECT_EQ(signIn.ExitCode, 0);
    EXPECT_EQ(signIn.Out + signIn.Err, "");
    // The launcher may exit before its daemon listens, so the port is polled; the pid is read from
    // the optional only after that.
    Testing::waitUntil([&] { return listener().has_value(); }, "the daemon started at sign-in");
    const int signedIn = *listener();
    // The exe link tells the installed copy from the build's program, which a listening port alone
    // would not.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(signedIn) + "/exe"), home.InstallDir / "tovra-browser");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(signedIn) + "/cwd"), "/");

    // Uninstall from the installed copy itself: that daemon is stopped, the data stays.
    const auto uninstall = net->Run([&] { return home.Run(home.InstallDir / "tovra-browser", {"uninstall"}); });
    EXPECT_EQ(uninstall.ExitCode, 0) << uninstall.Err;
    EXPECT_EQ(uninstall.Out, "Removed the Tovra native host registration for Chrome, Chromium and Edge.\n" + Stopped +
                                 "Removed " + home.InstallDir.string() + ". Your pairings and tokens in " +
                                 home.Data.string() + " were kept.\n");
    // The autostart program that started this daemon has exited, so the daemon was handed to this
    // process as subreaper. Without that, waitpid would fail with ECHILD.
    EXPECT_EQ(::waitpid(signedIn, &status, 0), signedIn);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_FALSE(fs::exists(home.Root / "share/Tovra"));
    EXPECT_FALSE(fs::exists(manifest));
    EXPECT_FALSE(fs::exists(home.Root / "config/autostart/tovra-browser.desktop"));
    EXPECT_TRUE(fs::exists(home.Data / "bridge.json"));
}

TEST(InstallProgram, AWrongOptionIsAUsageError) {
    Home home;
    const auto run = home.Run(Build / "tovra-browser", {"install", "--later"});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(run.Err.starts_with("Usage:\n"));
    // The share folder would contain InstallDir, so its absence shows that the option was refused
    // before anything was installed.
    EXPECT_FALSE(fs::exists(home.Root / "share"));
}

TEST(SignInLauncher, StartsTheProgramBesideItWithStartInTheRootFolder) {
    Testing::TempFolder folder;
    // Copied into a folder of its own because the program looks for tovra-browser beside itself;
    // in the build folder it would find the real one.
    fs::copy_file(Build / "tovra-browser-autostart", folder / "tovra-browser-autostart");
    const auto missing = Testing::RunProgram({(folder / "tovra-browser-autostart").string()}, "", {});
    EXPECT_EQ(missing.ExitCode, 1) << "no tovra-browser beside it";
    EXPECT_EQ(missing.Out + missing.Err, "");

    const fs::path marker = folder / "started";
    // The script writes to a .part file and renames it, so once the marker exists its text is
    // complete. Streaming a path adds quotes, and the shell joins the quoted path to the .part
    // suffix.
    std::ofstream(folder / "tovra-browser")
        << "#!/bin/sh\necho \"$@\" \"$(pwd)\" > " << marker << ".part && mv " << marker << ".part " << marker << "\n";
    fs::permissions(folder / "tovra-browser", fs::perms::owner_all);
    const auto started = Testing::RunProgram({(folder / "tovra-browser-autostart").string(), "ignored"}, "", {});
    EXPECT_EQ(started.ExitCode, 0);
    Testing::waitUntil([&] { return fs::exists(marker); }, "the started program");
    // The script prints its arguments and then its working folder: "start" was passed, "ignored"
    // was not, and the folder was /.
    EXPECT_EQ(readAll(marker), "start /\n");
}

TEST(SignInLauncher, AProgramThatCannotStartEndsWithOne) {
    Testing::TempFolder folder;
    // The file exists, so the failure tested here comes from the launcher and not from a missing
    // program.
    std::ofstream(folder / "tovra-browser") << "text";
    int launches = 0;
    const auto failing = [&](const fs::path& exePath,
                             std::vector<std::string> arguments) -> std::unique_ptr<Native::IDaemonLauncher> {
        EXPECT_EQ(exePath, folder / "tovra-browser");
        EXPECT_EQ(arguments, std::vector<std::string>{"start"});
        struct Refused : Native::IDaemonLauncher {
            // Throws as a refused spawn would; Run has to turn the exception into the return value
            // 1.
            void Launch() override { throw std::system_error(EACCES, std::generic_category(), "posix_spawn"); }
        };
        ++launches;
        return std::make_unique<Refused>();
    };
    EXPECT_EQ(SignInLauncher::Run(folder.Path(), failing), 1);
    EXPECT_EQ(launches, 1);
}

} // namespace
} // namespace Tovra::Bridge::Install
