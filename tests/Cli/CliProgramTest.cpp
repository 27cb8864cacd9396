// The built tovra-browser as a person runs it: exact output, exit codes, signals. The session
// against the real daemon runs on the default ports inside a network namespace of its own.

#include "ActionLog/ActionLogTestSupport.hpp"
#include "ActionLog/ActionSeal.hpp"
#include "Cli/TovraCli.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/ProgramRun.hpp"
#include "support/StateFiles.hpp"
#include "support/TempFolder.hpp"
#include "support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace Tovra::Bridge::Cli {
namespace {

using Bridge::Testing::NetworkNamespace;

const std::string Program = std::string(TOVRA_BINARY_DIR) + "/tovra-browser";

// A program started with its standard output and error going to files (or to given descriptors).
class Started {
public:
    // Standard input is /dev/null, so the program reads end of file at once. The caller keeps
    // ownership of `out` and `err` and closes its own copies after the start.
    Started(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int out, int err) {
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // A constructor that throws gets no destructor call, so the descriptor has to be closed
        // here before the exception goes on.
        try {
            pid_ = Bridge::Testing::SpawnProgram(argv, environment, in, out, err);
        } catch (...) {
            ::close(in);
            throw;
        }
        ::close(in);
    }
    // Kills and reaps a program that nobody waited for, so a test that ends early leaves no
    // process behind. The check on pid_ matters: after a successful wait it is -1, and kill(-1)
    // would signal every process the user may signal.
    ~Started() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Call this only while neither Wait nor Ended has returned an exit code, because pid_ is -1
    // from then on and no longer names this program.
    void Signal(int signal) const { ::kill(pid_, signal); }
    // Whether the program has set its own handlers for SIGINT and SIGTERM, or has already ended.
    bool CatchesStopSignals() const {
        // The kernel lists the caught signals of a process in its /proc status file, so the test
        // can see that the handlers are set without any help from the program.
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        std::uint64_t caught = 0;
        while (std::getline(status, line)) {
            // Z marks a program that has ended but has not been reaped. It will not set handlers
            // any more, so returning true keeps waitUntil from waiting for them in vain.
            if (line.starts_with("State:") && line.find('Z') != std::string::npos) return true;
            // The mask is hexadecimal and follows the seven characters of "SigCgt:"; stoull skips
            // the white space in between.
            if (line.starts_with("SigCgt:")) caught = std::stoull(line.substr(7), nullptr, 16);
        }
        // Bit n-1 stands for signal n. SIGINT is 2 and gives 0x2, SIGTERM is 15 and gives 0x4000,
        // so both bits of 0x4002 must be set; one handler alone is not enough.
        const std::uint64_t wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
        return !status.is_open() || (caught & wanted) == wanted;
    }
    // Blocks until the program ends. Call it once per program, and not after Ended has returned a
    // code, since the code is not kept.
    int Wait() { return *WaitFor(0); }
    // The exit code (128 + the signal for a program ended by one) once the program has ended;
    // nothing while it runs.
    std::optional<int> Ended() { return WaitFor(WNOHANG); }

private:
    std::optional<int> WaitFor(int options) {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the program runs, which becomes an empty result and
        // leaves pid_ as it is for the next call.
        if (::waitpid(pid_, &status, options) != pid_) return std::nullopt;
        // Once reaped, the process number may be given to another process, so it is forgotten at
        // once and the destructor has nothing left to kill.
        pid_ = -1;
        // A program killed by SIGINT gives 128 + 2 = 130, which tells it apart from one that
        // caught the signal and chose exit 1 or 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
};

// Each test gets a data folder of its own. net_ stays empty unless the test calls UseNamespace;
// Cli works either way, while Background needs it set.
class CliProgram : public ::testing::Test {
protected:
    // HOME points into the test's folder as well, so a run does not pick up or change files in the
    // home of the person running the tests.
    std::vector<std::string> Environment() const {
        return {"TOVRA_DATA_DIR=" + data_.Path().string(), "HOME=" + data_.Path().string(), "PATH=/usr/bin:/bin"};
    }
    Bridge::Testing::ProgramRun Cli(std::vector<std::string> args) {
        args.insert(args.begin(), Program);
        if (net_) return net_->Run([&] { return Bridge::Testing::RunProgram(args, "", Environment()); });
        return Bridge::Testing::RunProgram(args, "", Environment());
    }
    // A program in the background with its output in files of the data folder.
    std::unique_ptr<Started> Background(std::vector<std::string> args, const std::string& name) {
        args.insert(args.begin(), Program);
        // O_TRUNC lets a test use the same name twice: the second run starts with an empty file,
        // so waiting for output cannot be satisfied by text from the run before.
        const int out = ::open((data_ / (name + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open((data_ / (name + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto started = net_->Run([&] { return std::make_unique<Started>(args, Environment(), out, err); });
        ::close(out);
        ::close(err);
        return started;
    }
    // Reads whatever has been written so far, so it can be called while the program is still
    // running.
    std::string Output(const std::string& name, const char* stream = ".out") const {
        return Bridge::Testing::readFile(data_ / (name + stream));
    }
    void UseNamespace() {
        net_ = NetworkNamespace::TryCreate();
        if (!net_) GTEST_SKIP() << "no network namespaces here";
    }

    Bridge::Testing::TempFolder data_;
    std::unique_ptr<NetworkNamespace> net_;
};

TEST_F(CliProgram, UsageVersionAndAClosedOutput) {
    auto run = Cli({"help"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, TovraCli::UsageText() + "\n");
    EXPECT_EQ(run.Err, "");
    // The extra word makes the command invalid. The same usage text that help prints to standard
    // output with exit 0 now goes to the error stream with exit 1.
    run = Cli({"status", "now"});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, TovraCli::UsageText() + "\n");
    run = Cli({"version"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(std::regex_match(run.Out, std::regex("tovra-browser [^ \n]+( \\([0-9a-f]{1,7}\\))?\n"))) << run.Out;

    // Output to a pipe nobody reads any more: the write fails, the program is not killed by it.
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ::close(pipe[0]);
    const int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The read end is closed before the start, so the first write already finds no reader.
    // Unhandled, SIGPIPE would end the program with 128 + 13 = 141 instead of 0.
    Started help({Program, "help"}, Environment(), pipe[1], err);
    ::close(pipe[1]);
    ::close(err);
    EXPECT_EQ(help.Wait(), 0);
}

TEST_F(CliProgram, ASessionWithTheRealDaemonOnTheDefaultPorts) {
    UseNamespace();
    const std::string notRunning =
        "error: the daemon is not running (no admin token yet). Start it with `tovra-browser start`.\n";
    auto run = Cli({"status"});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Err, notRunning);
    run = Cli({"doctor"});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Out, "data dir: " + data_.Path().string() +
                           "\nadmin token: missing (the daemon creates it on first start)\ndaemon: not running\nport "
                           "47821: free\nport 47822: free\n");

    auto daemon = Background({"start"}, "daemon");
    const std::string banner =
        "Tovra bridge running: extensions ws://127.0.0.1:47821/, MCP http://127.0.0.1:47822/mcp. "
        "Ctrl+C or `tovra-browser stop` to stop.\n";
    // Comparing with the whole banner, rather than checking for any output, keeps a half-written
    // line from ending the wait.
    Bridge::Testing::waitUntil([&] { return Output("daemon") == banner; }, "the banner");

    run = Cli({"status"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, "Daemon running: protocol v19, extensions port 47821, MCP/admin port 47822.\n");
    EXPECT_EQ(run.Err, "");
    run = Cli({"doctor"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, "data dir: " + data_.Path().string() +
                           "\nadmin token: present\ndaemon: running (protocol v19)\nextension port 47821: listening\n"
                           "browsers connected: 0 (click \"Pair thu cong\" under \"Nang cao\" on the Tovra settings "
                           "page (click the Tovra icon, then add ?debug=true to the page's address), or check the "
                           "browser is running)\n");
    run = Cli({"browsers"});
    EXPECT_EQ(run.Out, "No browsers connected.\n");
    run = Cli({"relay", "list"});
    EXPECT_EQ(run.Out,
              "No relay targets. Pair a browser through a relay with `tovra-browser connect <connection code>`.\n");

    run = Cli({"token", "create", "ci"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(
        std::regex_match(run.Out, std::regex("Token 'ci' \\(shown once; store it now\\):\n[A-Za-z0-9_-]{43}\n")))
        << run.Out;
    // A name can be used once. Only the frame and the code of the message are checked here, so its
    // wording may change freely.
    run = Cli({"token", "create", "ci"});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(run.Err.starts_with("error: ") && run.Err.ends_with(" (PERMISSION_DENIED)\n")) << run.Err;
    run = Cli({"token", "list"});
    // The name and its padding fill 25 columns: two letters and 23 spaces. The eight characters
    // after the T are the time with its colons.
    EXPECT_TRUE(std::regex_match(run.Out, std::regex("ci {23}created \\d{4}-\\d\\d-\\d\\dT[0-9:]{8}Z\n"))) << run.Out;
    run = Cli({"token", "revoke", "ci"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, "Revoked token 'ci'.\n");
    run = Cli({"token", "revoke", "ci"});
    EXPECT_EQ(run.ExitCode, 3);
    EXPECT_TRUE(run.Err.starts_with("error: ") && run.Err.ends_with(" (UNSUPPORTED_COMMAND)\n")) << run.Err;

    run = Cli({"mcp-config", "--client", "claude-code"});
    EXPECT_EQ(run.ExitCode, 0);
    // The \1 near the end refers back to the token caught in the command line above, so both ways
    // of setting up the client must show the same token.
    const std::regex config(
        "Claude Code \\(run once\\):\n"
        "  claude mcp add --transport http tovra-browser http://127.0.0.1:47822/mcp --header \"Authorization: Bearer "
        "([A-Za-z0-9_-]{43})\"\n\n"
        "Or add to .mcp.json \\(keep this file out of version control \u2014 it holds the token\\):\n"
        "\\{\n  \"mcpServers\": \\{\n    \"tovra-browser\": \\{\n      \"type\": \"http\",\n"
        "      \"url\": \"http://127.0.0.1:47822/mcp\",\n      \"headers\": \\{\n"
        "        \"Authorization\": \"Bearer \\1\"\n      \\}\n    \\}\n  \\}\n\\}\n\n"
        "Note: a pasted `claude mcp add` line stays in your shell history. To keep the token out of files and\n"
        "history, put it in an environment variable and use \"Authorization\": \"Bearer \\$\\{TOVRA_TOKEN\\}\" in "
        "\\.mcp\\.json\\.\n");
    EXPECT_TRUE(std::regex_match(run.Out, config)) << run.Out;
    // The first call created a token under the client's name, so the second finds it taken and
    // changes nothing until --rotate is given.
    run = Cli({"mcp-config", "--client", "claude-code"});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Err, "A token named 'claude-code' already exists. Replacing it stops every config that uses the old "
                       "token. Run again with --rotate to replace it.\n");
    run = Cli({"mcp-config", "--client", "claude-code", "--rotate"});
    EXPECT_EQ(run.ExitCode, 0);

    const auto uploads = data_.Path().parent_path() / (data_.Path().filename().string() + "-uploads");
    std::filesystem::create_directory(uploads);
    // The folder `sub` does not exist, yet the path has to come out as the plain uploads folder,
    // so the setting is stored and shown in its shortened form.
    run = Cli({"upload-dir", "set", uploads.string() + "/sub/.."});
    // The folder lies beside the data folder, so it is removed by hand. The next command still
    // reports it, which shows that the setting outlives the folder.
    std::filesystem::remove(uploads);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out,
              "Upload folder: " + uploads.string() + ". Agents may upload files from it (on sites you allowed).\n");
    run = Cli({"upload-dir"});
    EXPECT_EQ(run.Out, "Upload folder: " + uploads.string() + "\n");
    run = Cli({"upload-dir", "clear"});
    EXPECT_EQ(run.Out, "Upload folder cleared; file upload is off.\n");

    // A second daemon finds the ports taken.
    run = Cli({"start"});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Err, "error: port 47821 or 47822 is already in use (another tovra-browser daemon?). Run "
                       "`tovra-browser doctor`.\n");

    // Ctrl+C while `pair` waits for the browser: exit 1, nothing more printed.
    auto pair = Background({"pair", "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ"}, "pair");
    // The signal may only be sent once the waiting line is out; sent earlier, it could arrive
    // before the program has got as far as waiting.
    Bridge::Testing::waitUntil([&] { return !Output("pair").empty(); }, "the waiting line");
    pair->Signal(SIGINT);
    EXPECT_EQ(pair->Wait(), 1);
    EXPECT_EQ(Output("pair"), "Waiting for the browser (keep the code on the Tovra settings page valid; up to 5 "
                              "minutes)\u2026\n");
    EXPECT_EQ(Output("pair", ".err"), "");

    run = Cli({"stop"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, "Daemon stopping.\n");
    // Waiting for the daemon to end comes before the last status call, which might otherwise still
    // get an answer.
    EXPECT_EQ(daemon->Wait(), 0);
    EXPECT_EQ(Output("daemon"), banner);
    EXPECT_EQ(Output("daemon", ".err"), "");
    run = Cli({"status"});
    EXPECT_EQ(run.ExitCode, 2);
    // The token file is still there from the daemon's run, so the text differs from the first
    // status call: the command now tries the port and finds nobody.
    EXPECT_EQ(run.Err, "error: the daemon is not running (nothing answered on 127.0.0.1:47822). Start it with "
                       "`tovra-browser start`.\n");
}

TEST_F(CliProgram, SigtermAndCtrlCEndTheDaemonWithExitZero) {
    UseNamespace();
    // The daemon of one round is waited for before the next starts, so the second finds the
    // default ports free again.
    for (const int signal : {SIGTERM, SIGINT}) {
        auto daemon = Background({"start"}, "daemon");
        Bridge::Testing::waitUntil([&] { return !Output("daemon").empty(); }, "the banner");
        daemon->Signal(signal);
        EXPECT_EQ(daemon->Wait(), 0) << signal;
        EXPECT_EQ(Output("daemon", ".err"), "");
    }
}

// Ctrl+C or SIGTERM at moments spread over a long export and a long check (the moments come from
// the length of an unstopped run, nothing is asserted about time): every run either ends with
// exit 1, prints nothing and leaves no file, or had printed its result before the signal came and
// then ends with exit 0 and a whole file.
TEST_F(CliProgram, ASignalEndsAnExportOrACheckAtAnyMomentLeavingNothingBehind) {
    // Over a megabyte: long enough for signals to land in different steps, short enough for a
    // sanitized build.
    constexpr std::size_t LineCount = 6000;
    // The moments 0 to 3 fall at 0, 1/4, 1/2 and 3/4 of an unstopped run, counted from when the
    // handlers are set.
    constexpr int Moments = 4;
    ActionLog::Testing::WriteLongLog(data_ / "actions", LineCount, 2);
    ASSERT_EQ(Cli({"actions", "key"}).ExitCode, 0);
    const auto whole = data_ / "whole.jsonl";
    // How long an unstopped run of the arguments takes; the signals are spread over that length.
    const auto lengthOf = [&](const std::vector<std::string>& args) {
        const auto begun = std::chrono::steady_clock::now();
        const auto run = Cli(args);
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        return std::chrono::steady_clock::now() - begun;
    };
    // The export has to run before the check, because it writes the file that the check reads.
    const auto exportLength = lengthOf({"actions", "export", whole.string()});
    const auto verifyLength = lengthOf({"actions", "verify", whole.string()});
    // The .out and .err files belong to the test itself and are left out; any other name that
    // appears in the folder was left by the program.
    const auto files = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(data_.Path()))
            if (entry.path().extension() != ".out" && entry.path().extension() != ".err")
                names.insert(entry.path().filename());
        return names;
    };
    // Taken after the key command and both unstopped runs, so that files they create do not count
    // as left behind later.
    const auto before = files();

    // Runs the program and signals it at the given share of an unstopped run's length.
    const auto signalled = [&](std::vector<std::string> args, std::chrono::nanoseconds length, int moment) {
        args.insert(args.begin(), Program);
        const int out = ::open((data_ / "run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open((data_ / "run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Started run(args, Environment(), out, err);
        ::close(out);
        ::close(err);
        // Before its handlers are set a signal would simply kill the program, giving 130 or 143
        // instead of the exit code 1 the test looks for.
        Bridge::Testing::waitUntil([&] { return run.CatchesStopSignals(); }, "the signal handlers");
        // If an unstopped run took 400 ms, moment 3 would wait 400 * 3 / 4 = 300 ms. Even moments
        // then send SIGINT and odd ones SIGTERM.
        std::this_thread::sleep_for(length * moment / Moments);
        run.Signal(moment % 2 == 0 ? SIGINT : SIGTERM);
        return run.Wait();
    };
    const auto expectStoppedSilently = [&](int code) {
        EXPECT_EQ(code, 1);
        EXPECT_EQ(Output("run"), "");
        EXPECT_EQ(Output("run", ".err"), "");
    };

    for (int moment = 0; moment < Moments; ++moment) {
        SCOPED_TRACE("export signalled at moment " + std::to_string(moment));
        const auto file = data_ / ("signalled-" + std::to_string(moment) + ".jsonl");
        const int code = signalled({"actions", "export", file.string()}, exportLength, moment);
        if (code == 0) {
            EXPECT_TRUE(Output("run").starts_with("Exported " + std::to_string(LineCount) + " lines to " +
                                                  file.string() + ", signed with key "))
                << Output("run");
            // Exit 0 claims a finished export, so the file is checked in full: its seal must hold
            // and it must count all 6000 lines.
            const auto check = ActionLog::ActionSeal::VerifyOrCancel(Bridge::Testing::readFile(file));
            EXPECT_TRUE(check.Ok) << check.Reason;
            EXPECT_EQ(check.Count, static_cast<std::int32_t>(LineCount));
            // A finished export rightly leaves its file, so it is removed here to let the
            // comparison of names below serve both cases.
            std::filesystem::remove(file);
        } else {
            expectStoppedSilently(code);
        }
        // Neither the file nor a temporary one is left behind.
        EXPECT_EQ(files(), before);
    }
    for (int moment = 0; moment < Moments; ++moment) {
        SCOPED_TRACE("verify signalled at moment " + std::to_string(moment));
        const int code = signalled({"actions", "verify", whole.string()}, verifyLength, moment);
        if (code == 0)
            EXPECT_TRUE(Output("run").starts_with(std::to_string(LineCount) + " lines (the whole log, exported "))
                << Output("run");
        else
            expectStoppedSilently(code);
    }
}

// Ctrl+C again and again, from the moment the program catches it until it has ended: a verb that
// has finished keeps its exit code while the process winds down, rather than dying by the signal.
TEST_F(CliProgram, ASignalWhileTheProgramEndsLeavesItsExitCode) {
    const int out = ::open((data_ / "version.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Started run({Program, "version"}, Environment(), out, out);
    ::close(out);
    Bridge::Testing::waitUntil([&] { return run.CatchesStopSignals(); }, "the signal handlers");
    std::optional<int> code;
    // Ended reaps the program and ends the loop before another signal is sent. Until then the
    // process number still belongs to this program, even if it has just ended, so no signal can
    // reach another process.
    while (!(code = run.Ended())) {
        run.Signal(SIGINT);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Death by one of the repeated signals would show as 130 here.
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(Output("version").starts_with("tovra-browser ")) << Output("version");
}

TEST_F(CliProgram, OfflineActionCommandsWithoutTheDaemon) {
    auto run = Cli({"actions"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, "No agent actions logged here.\n");
    run = Cli({"actions", "key"});
    EXPECT_EQ(run.ExitCode, 0);
    // The fingerprint is one group of four hex digits and 15 more, 64 digits in all.
    EXPECT_TRUE(std::regex_match(run.Out, std::regex("action log key fingerprint: [0-9a-f]{4}( [0-9a-f]{4}){15}\n")))
        << run.Out;
    // An empty log is no error when listed, but an export with nothing to write fails with exit 1.
    run = Cli({"actions", "export", (data_ / "x.jsonl").string()});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Err, "Nothing exported: no action-log line in this range.\n");
}

} // namespace
} // namespace Tovra::Bridge::Cli
