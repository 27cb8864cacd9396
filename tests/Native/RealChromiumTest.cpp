// A real headless Chromium with a test-only extension, loaded unpacked, asks the built native host
// to pair, and then opens the daemon's extension socket from its own chrome-extension:// origin.
// Skipped where Debian's chromium is not installed. Everything runs in a network namespace of the
// test's own, on the daemon's default ports.

#include "Native/LinuxListenerOwner.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/ProgramRun.hpp"
#include "support/ScriptedAdminPeer.hpp"
#include "support/TempFolder.hpp"
#include "support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace Tovra::Bridge::Native {
namespace {

const std::filesystem::path Chromium = "/usr/lib/chromium/chromium";
const std::filesystem::path Extension = std::filesystem::path(TOVRA_SOURCE_DIR) / "tests/Native/chromium-extension";
const std::string ChromiumProgram = std::string(TOVRA_BINARY_DIR) + "/tovra-browser";
// Derived from the public key in the extension's manifest.
constexpr std::string_view ChromiumExtensionId = "jgaaiondadphfjhfbpggofmmhlmlbdlm";

// Ends a process of ours: SIGTERM, then SIGKILL if it lingers.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(RealChromium, PairsThroughTheNativeHostAndReachesTheDaemon) {
    if (!std::filesystem::exists(Chromium)) GTEST_SKIP() << "chromium is not installed";
    auto net = Testing::NetworkNamespace::TryCreate();
    if (!net) GTEST_SKIP() << "no network namespaces here";
    // The daemon that the host starts outlives the host; as its nearest reaper this process can
    // stop it and collect it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    Testing::TempFolder root;
    for (const char* folder : {"home", "tmp", "data"}) std::filesystem::create_directories(root / folder);
    // The manifest is the one `install` writes for Chromium (the test build allows the test
    // extension); Chromium reads it from its user data folder, here the per-user one.
    const std::vector<std::string> environment = {
        "HOME=" + (root / "home").string(),           "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "share").string(), "TMPDIR=" + (root / "tmp").string(),
        "TOVRA_DATA_DIR=" + (root / "data").string(), "PATH=/usr/bin:/bin"};
    const auto install = net->Run([&] { return Testing::RunProgram({ChromiumProgram, "install"}, "", environment); });
    ASSERT_EQ(install.ExitCode, 0) << install.Err;
    const auto profile = root / "config/chromium";
    ASSERT_TRUE(std::filesystem::exists(profile / "NativeMessagingHosts/com.tovra.browser.json"));

    auto results = net->Run([] { return std::make_unique<Testing::ScriptedAdminPeer>(47900); });
    results->Set("POST /result", {200, "{}"});

    const pid_t browser = net->Run([&] {
        std::vector<std::string> words = {Chromium.string(),
                                          "--headless=new",
                                          "--no-sandbox",
                                          "--disable-gpu",
                                          "--no-first-run",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          "--user-data-dir=" + profile.string(),
                                          "--load-extension=" + Extension.string(),
                                          "--disable-extensions-except=" + Extension.string(),
                                          "about:blank"};
        std::vector<std::string> vars = environment;
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        const auto log = (root / "chromium.log").string();
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // A process group of its own, so that the browser's helper processes end with it.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("chromium did not start");
        return pid;
    });

    std::string reported;
    try {
        Testing::waitUntil([&] { return !results->Requests().empty(); }, "the extension's report",
                           Testing::FutureHangGuard);
        reported = results->Requests().front().Body;
    } catch (const std::exception&) {
        std::ifstream log(root / "chromium.log");
        std::ostringstream text;
        text << log.rdbuf();
        ADD_FAILURE() << "no report from the extension; the browser said:\n" << text.str().substr(0, 4000);
    }
    stop(browser);
    // Its helpers: the same group, now children of this process.
    ::kill(-browser, SIGKILL);
    Testing::waitUntil([browser] { return ::waitpid(-browser, nullptr, WNOHANG) < 0 && errno == ECHILD; },
                       "the browser's helpers");
    const auto daemon = net->Run([] { return LinuxListenerOwner().FindListenerPid(47822); });
    // The host that the browser started was the installed copy, and it started its own daemon.
    if (daemon) {
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*daemon) + "/exe"),
                  root / "share/Tovra/bin/tovra-browser");
    }
    if (daemon) stop(*daemon);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);

    std::string bridgeId;
    if (const auto at = reported.find(R"("bridgeId":")"); at != std::string::npos)
        bridgeId = reported.substr(at + 12, 23);
    EXPECT_TRUE(bridgeId.starts_with("bridge-")) << reported;
    EXPECT_EQ(reported,
              R"({"type":"NATIVE_PAIRED","bridgeId":")" + bridgeId +
                  R"(","mcpUrl":"http://127.0.0.1:47822/mcp","secretLength":43,"tokenLength":43,"socket":"open"})");
    EXPECT_TRUE(daemon.has_value()) << "the host did not start the daemon";
}

} // namespace
} // namespace Tovra::Bridge::Native
