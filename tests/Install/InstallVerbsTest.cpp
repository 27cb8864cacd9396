/*
 * Runs the install and uninstall verbs against a folder tree of its own and checks the exit code,
 * the exact console text and the files left behind. Each test builds a VerbWorld, arranges files,
 * faults or the daemon's answers, and then calls Install or Uninstall, which hand the world's
 * environment, installer and daemon to the verb. The captured output and the count of stop
 * requests add up over the calls in one world, so a test that runs two verbs clears a stream or
 * counts on from the first.
 */
#include "Install/InstallVerbs.hpp"
#include "Cli/TovraCli.hpp"
#include "support/CliTestSupport.hpp"
#include "support/FaultyInstallFiles.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace Tovra::Bridge::Install {
namespace {

namespace fs = std::filesystem;
using Testing::InstallWorld;

// A daemon that answers the stop requests from a script (then NothingRunning) and whose admin
// port is open or not as the test says. OnStop runs at each stop request.
class ScriptedDaemon final : public IDaemonStop {
public:
    explicit ScriptedDaemon(std::deque<StopOutcome> outcomes = {}) : outcomes_(std::move(outcomes)) {}
    // OnStop runs before the answer is picked, so whatever it changes is in place when the verb
    // goes on. The script is used up front to back: with {StillRunning} the first request gets
    // StillRunning and the second gets NothingRunning.
    boost::asio::awaitable<StopOutcome> StopAsync() override {
        ++Stops;
        if (OnStop) OnStop();
        // An empty script has to be caught here, since front() on an empty deque is undefined.
        if (outcomes_.empty()) co_return StopOutcome::NothingRunning;
        const auto next = outcomes_.front();
        outcomes_.pop_front();
        co_return next;
    }
    boost::asio::awaitable<bool> AdminPortOpenAsync() override { co_return PortOpen; }
    // The wording comes from the CLI itself with a default environment, so the error texts spelled
    // out in the tests are checked against the real ones.
    std::string DidNotStop(StopOutcome outcome, std::string_view detail) const override {
        return Cli::TovraCli::DaemonDidNotStop(Config::CliEnvironment{}, outcome, detail);
    }

    // Counts the requests, not the successful stops: a refused one counts too.
    int Stops = 0;
    bool PortOpen = false;
    std::function<void()> OnStop;

private:
    std::deque<StopOutcome> outcomes_;
};

// The base class is built before the members, so Root is ready when Cli takes its data folder from
// it.
struct VerbWorld : InstallWorld {
    VerbWorld() : Cli(Root / "data") {
        fs::create_directories(Root / "data");
        // Stands for the user's own data: uninstall has to leave this file with exactly this
        // content.
        std::ofstream(Root / "data/pairings.json") << "{}";
        Cli.Env.InstallSource = Build;
        Cli.Env.Clock = Clock;
    }
    // The optional has three meanings: true asks for start at sign-in, false declines it, and
    // nullopt says nothing about it, which leaves the choice to the verb. Installer and Daemon are
    // read at the time of the call, so a test may replace either one before it.
    int Install(std::optional<bool> autostart) {
        return Run(InstallVerbs::InstallAsync(Cli.Env, autostart, Installer, Daemon));
    }
    int Uninstall() { return Run(InstallVerbs::UninstallAsync(Cli.Env, Installer, Daemon)); }
    std::string Out() const { return Cli.Out.str(); }
    std::string Err() const { return Cli.Err.str(); }
    fs::path Entry() const { return Installer->AutostartEntry(); }

    Testing::CapturedCli Cli;
    std::shared_ptr<ScriptedDaemon> Daemon = std::make_shared<ScriptedDaemon>();
};

// The ids come from the installer, so a changed id needs no edit here. The text names three of
// them, and the list must hold at least that many.
std::string registeredLine() {
    const auto& ids = NativeInstaller::ExtensionIds();
    return "Registered the native messaging host com.tovra.browser for Chrome, Chromium and Edge (extensions " +
           ids[0] + ", " + ids[1] + ", " + ids[2] + ").\n";
}

const std::string NextLine =
    "Next: load (or reload) the Tovra extension in the browser and click the Tovra icon (it opens the settings page). "
    "A browser that was open during the install starts the bridge again only after that reload (or the settings "
    "page's retry).\n";

// Compares the whole output, so the order of the messages is checked too: files, browsers,
// autostart, the port note, then the next step.
TEST(InstallVerbs, InstallWithAutostartInstallsRegistersAndTurnsStartAtSignInOn) {
    VerbWorld world;
    // The port stays open although the stop requests report NothingRunning; this is what brings up
    // the note about port 47822.
    world.Daemon->PortOpen = true;
    EXPECT_EQ(world.Install(true), 0) << world.Err();
    EXPECT_EQ(world.Out(), "Installed the Tovra bridge to " + world.InstallDir.string() + ".\n" + registeredLine() +
                               "The Tovra daemon starts (without a window) when you sign in.\n"
                               "Note: something still listens on port 47822 (a daemon of the previous version?). Run "
                               "`tovra-browser stop`; the browser starts the new one when needed.\n" +
                               NextLine);
    EXPECT_EQ(world.Err(), "");
    // An install that meets no trouble asks the daemon to stop twice; the later tests count from
    // this number.
    EXPECT_EQ(world.Daemon->Stops, 2);
    EXPECT_TRUE(fs::exists(world.InstallDir / "tovra-browser-autostart"));
    EXPECT_TRUE(fs::exists(world.Entry()));
    for (const auto& manifest : world.Installer->HostManifests())
        EXPECT_EQ(InstallWorld::Read(manifest), world.Installer->ManifestText());

    EXPECT_EQ(world.Uninstall(), 0) << world.Err();
    EXPECT_FALSE(fs::exists(world.Entry()));
    // Not only bin goes but also the folder around it, which is empty by then.
    EXPECT_FALSE(fs::exists(world.InstallDir.parent_path()));
    for (const auto& manifest : world.Installer->HostManifests()) EXPECT_FALSE(fs::exists(manifest));
    EXPECT_EQ(InstallWorld::Read(world.Root / "data/pairings.json"), "{}") << "the data folder is never touched";
}

// An explicit request for autostart makes the missing program an error, where a plain install goes
// on without it.
TEST(InstallVerbs, AutostartWithoutTheAutostartProgramTouchesNothing) {
    VerbWorld world;
    fs::remove(world.Build / "tovra-browser-autostart");
    EXPECT_EQ(world.Install(true), 1);
    EXPECT_EQ(world.Err(), "error: --autostart needs tovra-browser-autostart beside tovra-browser in " +
                               world.Build.string() + " (the complete published build). Nothing was installed.\n");
    // Neither the install folder nor a browser folder was created, and the daemon got no stop
    // request: the check comes before the first step that changes anything.
    EXPECT_FALSE(fs::exists(world.Root / "home"));
    EXPECT_EQ(world.Daemon->Stops, 0);
}

// Without a stated wish, an entry that would start a program this build does not bring is removed,
// but only when its Exec line points into this install folder.
TEST(InstallVerbs, APlainInstallFromABuildWithoutTheAutostartProgramTurnsOnlyOurEntryOff) {
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "our entry" : "another install's entry");
        VerbWorld world;
        fs::remove(world.Build / "tovra-browser-autostart");
        fs::create_directories(world.Entry().parent_path());
        // Both rounds use the same program name; only the folder in front of it tells our entry
        // from the foreign one.
        const std::string entry = "[Desktop Entry]\nExec=\"" +
                                  (ours ? world.InstallDir : fs::path("/opt/tovra")).string() +
                                  "/tovra-browser-autostart\"\n";
        std::ofstream(world.Entry()) << entry;
        EXPECT_EQ(world.Install(std::nullopt), 0) << world.Err();
        EXPECT_EQ(fs::exists(world.Entry()), !ours);
        // The output is the same in both rounds, so the file on disk is what shows the difference.
        EXPECT_EQ(world.Out(), "Installed the Tovra bridge to " + world.InstallDir.string() + ".\n" + registeredLine() +
                                   "Start at sign-in is off: this build has no tovra-browser-autostart.\n" + NextLine);
    }
}

// The registration is taken away before the daemon is asked to stop, so a failed stop has to put
// it back. The old program and the three manifests are set up first to show that both survive.
TEST(InstallVerbs, ADaemonThatDoesNotStopLeavesThePreviousInstallAndRegistration) {
    struct Case {
        StopOutcome Outcome;
        std::optional<bool> Autostart;
        std::string Error;
    };
    const std::string tail = " Nothing was installed. Stop it (`tovra-browser stop`, or end the tovra-browser process) "
                             "and run install again.\n";
    const std::string note = "Note: start at sign-in was turned off before this failure (";
    for (const auto& c :
         {Case{StopOutcome::StillRunning, std::nullopt,
               "error: the running Tovra daemon did not stop within the wait." + tail},
          Case{StopOutcome::Refused, false,
               "error: something holds port 47822 and did not accept a stop request (see above)." + tail}}) {
        VerbWorld world;
        fs::remove(world.Build / "tovra-browser-autostart");
        InstallWorld::WriteProgram(world.InstallDir / "tovra-browser", "old");
        world.Installer->Register();
        // The script holds a single answer. A second request would get NothingRunning, so exit
        // code 1 shows that the verb gave up after the first.
        world.Daemon = std::make_shared<ScriptedDaemon>(std::deque<StopOutcome>{c.Outcome});

        EXPECT_EQ(world.Install(c.Autostart), 1);
        std::string expected = c.Error;
        // Tests whether a value is present, not whether it is true: an optional holding false
        // passes as set and adds no note. Only the nullopt case had start at sign-in turned off on
        // its own.
        if (!c.Autostart)
            expected += note + world.Build.string() +
                        " has no tovra-browser-autostart); install with --autostart from a build that has it to turn "
                        "it on again.\n";
        EXPECT_EQ(world.Err(), expected);
        // The literal is split because a hex escape takes in every hex digit that follows:
        // "\x7fELF" in one piece would read the E as part of the number.
        EXPECT_EQ(InstallWorld::Read(world.InstallDir / "tovra-browser"), "\x7f"
                                                                          "ELFold");
        for (const auto& manifest : world.Installer->HostManifests())
            EXPECT_EQ(InstallWorld::Read(manifest), world.Installer->ManifestText()) << "the manifests are back";
    }
}

// Each block breaks a later step than the one before, and the message tells how far the install
// came: nothing placed, files placed, or files and registration done. The last block recovers.
TEST(InstallVerbs, FailuresOfTheFilesEndWithOneErrorLine) {
    {
        VerbWorld world;
        world.Files->Fail("RemoveTree", world.Installer->StagingDir());
        // The leftover folder gives the sweep something to remove, and that removal is the call
        // that fails.
        fs::create_directories(world.Installer->StagingDir());
        EXPECT_EQ(world.Install(false), 1);
        EXPECT_EQ(world.Err(), "error: could not install to " + world.InstallDir.string() + ": the staging folder " +
                                   world.Installer->StagingDir().string() +
                                   " is in use. Close every program running from that folder (`tovra-browser stop`) "
                                   "and run install again.\n");
    }
    {
        VerbWorld world;
        // The second of the three manifests fails. The errno appears in the message as a name:
        // EACCES as AccessDenied, and EROFS below as ReadOnlyFileSystem.
        world.Files->Fail("WriteFile", world.Installer->HostManifests()[1], EACCES);
        EXPECT_EQ(world.Install(false), 1);
        EXPECT_EQ(world.Err(), "error: the files are installed in " + world.InstallDir.string() +
                                   " but the browsers could not be registered (AccessDenied). Run install again.\n");
    }
    {
        VerbWorld world;
        world.Files->Fail("WriteFile", world.Entry(), EROFS);
        EXPECT_EQ(world.Install(true), 1);
        EXPECT_EQ(world.Err(), "error: the autostart entry " + world.Entry().string() +
                                   " (start at sign-in) could not be written (ReadOnlyFileSystem). The bridge itself "
                                   "is installed and registered. Run install again.\n");
    }
    {
        // The move into place fails once: the daemon is asked again and the install is staged anew.
        VerbWorld world;
        // One wait is 51 tries with 50 pauses between them. 51 failures use up exactly the first
        // wait, so the first move of the second round succeeds.
        world.Files->Fail("Move", world.Installer->StagingDir(), EBUSY, 51);
        EXPECT_EQ(world.Install(false), 0) << world.Err();
        // The usual two requests and one more before the second round.
        EXPECT_EQ(world.Daemon->Stops, 3);
    }
}

// Finding a foreign manifest is no failure: it is named and left, the rest is removed, and the
// exit code stays 0.
TEST(InstallVerbs, UninstallLeavesAnotherProgramsManifestAndNamesIt) {
    VerbWorld world;
    ASSERT_EQ(world.Install(true), 0);
    const auto chrome = world.Installer->HostManifests()[0];
    std::ofstream(chrome) << R"({"path":"/opt/other/tovra-browser"})";
    // Drops the install's messages so that the comparison below sees the uninstall's alone.
    world.Cli.Out.str("");
    EXPECT_EQ(world.Uninstall(), 0) << world.Err();
    EXPECT_EQ(world.Out(), "Left " + chrome.string() +
                               ": it points to another program's manifest.\n"
                               "Removed the Tovra native host registration for Chrome, Chromium and Edge.\n"
                               "Removed " +
                               world.InstallDir.string() + ". Your pairings and tokens in " +
                               (world.Root / "data").string() + " were kept.\n");
    EXPECT_TRUE(fs::exists(chrome));
}

// Registration and autostart are set up through the installer directly, so there are entries to
// remove but no installed programs.
TEST(InstallVerbs, UninstallWithoutAnInstallFolderStillRemovesTheRest) {
    VerbWorld world;
    world.Installer->Register();
    world.Installer->EnableAutostart();
    EXPECT_EQ(world.Uninstall(), 0);
    EXPECT_FALSE(fs::exists(world.Entry()));
    for (const auto& manifest : world.Installer->HostManifests()) EXPECT_FALSE(fs::exists(manifest));
    // Only the end is compared; the closing sentence is the same as after a full uninstall.
    EXPECT_TRUE(world.Out().ends_with("Removed " + world.InstallDir.string() + ". Your pairings and tokens in " +
                                      (world.Root / "data").string() + " were kept.\n"));
}

TEST(InstallVerbs, AnInstallFolderReachedThroughALinkIsLeftAloneWhole) {
    // "Tovra" (the parent) or "bin" itself is a link to a folder that holds what an install would
    // sweep, move or delete: nothing of it is touched, and uninstall removes nothing else either.
    for (const bool parentIsLink : {true, false}) {
        SCOPED_TRACE(parentIsLink ? "the parent is a link" : "the install folder is a link");
        VerbWorld world;
        const fs::path target = world.Root / "elsewhere";
        const fs::path linked = parentIsLink ? world.InstallDir.parent_path() : world.InstallDir;
        // Paths below the link's target. With the parent linked they carry the names of the
        // install, staging and aside folders, which an install would otherwise replace or sweep.
        const std::vector<fs::path> inside =
            parentIsLink ? std::vector<fs::path>{"bin/tovra-browser", "bin.new/keep", "bin.old-0123456789abcdef0123456789abcdef/keep"}
                         : std::vector<fs::path>{"tovra-browser", "native-host.json"};
        for (const auto& file : inside) InstallWorld::WriteProgram(target / file);
        fs::create_directories(linked.parent_path());
        fs::create_symlink(target, linked);
        // Registration and autostart are present beforehand, so that their survival shows that
        // uninstall stopped before its first step.
        world.Installer->Register();
        world.Installer->EnableAutostart();
        const std::string refused = "error: the install folder " + world.InstallDir.string() +
                                    " and its parent must be plain folders, but " + linked.string() +
                                    " is a symbolic link or no folder; nothing in it was changed.\n";

        EXPECT_EQ(world.Install(true), 1);
        EXPECT_EQ(world.Err(), refused);
        // The stream still holds the install's error, and uninstall must print the same text once.
        world.Cli.Err.str("");
        EXPECT_EQ(world.Uninstall(), 1);
        EXPECT_EQ(world.Err(), refused);
        EXPECT_EQ(world.Out(), "");

        for (const auto& file : inside)
            EXPECT_EQ(InstallWorld::Read(target / file), "\x7f"
                                                          "ELFprogram")
                << file;
        EXPECT_TRUE(fs::is_symlink(linked));
        // The refusal comes before the daemon is disturbed, in both verbs.
        EXPECT_EQ(world.Daemon->Stops, 0);
        EXPECT_TRUE(fs::exists(world.Entry()));
        for (const auto& manifest : world.Installer->HostManifests()) EXPECT_TRUE(fs::exists(manifest));
    }
}

// The folder named depends on where the programs ended up: still in the install folder when the
// move failed, in the aside when only the delete failed.
TEST(InstallVerbs, UninstallNamesTheFolderThatStayedBusy) {
    const auto stillInUse = [](const fs::path& folder) {
        return "error: " + folder.string() +
               " is still in use (a tovra-browser running from it?) and was not deleted. Close it and delete the "
               "folder, or run uninstall again from another folder.\n";
    };
    {
        VerbWorld world;
        ASSERT_EQ(world.Install(false), 0);
        // No count is given, so the fault outlasts the retries of both attempts.
        world.Files->Fail("Move", world.InstallDir);
        EXPECT_EQ(world.Uninstall(), 1);
        EXPECT_EQ(world.Err(), stillInUse(world.InstallDir));
        EXPECT_EQ(world.Daemon->Stops, 2 + 2) << "stopped once more before the second attempt";
    }
    {
        VerbWorld world;
        ASSERT_EQ(world.Install(false), 0);
        // Whatever aside the install folder is moved to cannot be deleted (the daemon is asked to
        // stop between the move and the delete).
        auto& files = *world.Files;
        const auto parent = world.InstallDir.parent_path();
        // The aside's name is not known in advance, so the fault can only be set once the folder
        // exists. The hook is attached after the install and so acts on the uninstall's stop
        // requests alone.
        world.Daemon->OnStop = [&] {
            for (const auto& aside : files.FoldersStartingWith(parent, "bin.old-")) files.Fail("RemoveTree", aside);
        };
        EXPECT_EQ(world.Uninstall(), 1);
        const auto asides = files.FoldersStartingWith(parent, "bin.old-");
        // ASSERT rather than EXPECT, since front() below needs an element.
        ASSERT_EQ(asides.size(), 1u);
        EXPECT_EQ(world.Err(), stillInUse(asides.front()));
    }
}

} // namespace
} // namespace Tovra::Bridge::Install
