/*
 * Drives the installer step by step, without the verbs around it. Prepare checks the source and
 * fills the staging folder bin.new; PlaceAsync takes its result, moves the old bin to an aside
 * named bin.old- plus a random part, and moves bin.new into its place. Registration and the
 * autostart entry are separate steps that change only what points to this install folder. The
 * tests inject faults by operation and path and count the pauses between retries, then check which
 * folders and files remain.
 */
#include "Install/InstallErrors.hpp"
#include "Install/NativeInstaller.hpp"
#include "support/FaultyInstallFiles.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace Tovra::Bridge::Install {
namespace {

namespace fs = std::filesystem;
using Testing::InstallWorld;

// Lists names only, and only one level deep. They are sorted because a directory iterator gives no
// fixed order, and the tests compare whole lists.
std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// What is beside the install folder: the names in its parent.
std::vector<fs::path> besideInstall(const InstallWorld& world) { return entriesOf(world.InstallDir.parent_path()); }

// The action is run for its message alone. When nothing is thrown, the returned text matches no
// expected message, so the comparison fails and shows why.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// Covers a complete update over an older install, from the staging folder to the final place.
TEST(NativeInstaller, StagesTheProgramsAndSwapsThemInWithAManifestNamingTheirFinalPlace) {
    InstallWorld world;
    // The previous program has other content, so reading the file after the swap tells which one
    // is there.
    InstallWorld::WriteProgram(world.InstallDir / "tovra-browser", "old");
    // A build folder holds much besides the programs; only the programs are installed.
    fs::create_directories(world.Build / "CMakeFiles");
    std::ofstream(world.Build / "CMakeFiles/big.o") << "object";
    // A link to a file outside the build: it must be neither copied nor followed.
    fs::create_symlink("/etc/passwd", world.Build / "passwd");

    const auto staged = world.Installer->Prepare(world.Build);
    // The source is another folder than the install folder, so a real swap is due.
    EXPECT_FALSE(staged.InPlace);
    // The manifest in the staging folder already names the program's place after the swap.
    const auto manifest = boost::json::parse(InstallWorld::Read(world.Installer->StagingDir() / "native-host.json"));
    EXPECT_EQ(manifest.at("path").as_string(), (world.InstallDir / "tovra-browser").string());
    world.Run(world.Installer->PlaceAsync(staged));

    // The exact list shows that CMakeFiles and the link stayed behind.
    EXPECT_EQ(entriesOf(world.InstallDir),
              (std::vector<fs::path>{"native-host.json", "tovra-browser", "tovra-browser-autostart"}));
    // The literal is split because the E after \x7f is itself a hex digit and would be read into
    // the escape.
    EXPECT_EQ(InstallWorld::Read(world.InstallDir / "tovra-browser"), "\x7f"
                                                                      "ELFprogram");
    // Permissions are a bit mask; the other bits are masked out so that only the owner's right to
    // run the file is compared.
    EXPECT_EQ(fs::status(world.InstallDir / "tovra-browser").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(besideInstall(world), std::vector<fs::path>{"bin"}) << "no staging or aside folder is left";
}

// Compares the text byte for byte: the member order, two blanks per level, CRLF between lines and
// no line end after the last brace.
TEST(NativeInstaller, TheManifestIsIndentedWithCrLfAndWritesNonAsciiAsEscapes) {
    Testing::TempFolder root;
    const fs::path installDir = root / "Zoë \"x\"/bin";
    NativeInstaller installer(std::make_shared<PosixInstallFiles>(), installDir, root / "config");
    const auto& ids = NativeInstaller::ExtensionIds();
    ASSERT_EQ(ids.size(), 3u);
    // The temporary root goes in unescaped, so the comparison needs a root path without characters
    // that JSON escapes.
    const std::string folder = root.Path().string() + "/Zo\\u00EB \\\"x\\\"/bin";
    EXPECT_EQ(installer.ManifestText(), "{\r\n"
                                        "  \"name\": \"com.tovra.browser\",\r\n"
                                        "  \"description\": \"Tovra Browser MCP Bridge\",\r\n"
                                        "  \"path\": \"" +
                                            folder +
                                            "/tovra-browser\",\r\n"
                                            "  \"type\": \"stdio\",\r\n"
                                            "  \"allowed_origins\": [\r\n"
                                            "    \"chrome-extension://" +
                                            ids[0] +
                                            "/\",\r\n"
                                            "    \"chrome-extension://" +
                                            ids[1] +
                                            "/\",\r\n"
                                            "    \"chrome-extension://" +
                                            ids[2] +
                                            "/\"\r\n"
                                            "  ]\r\n"
                                            "}");
}

// Each case spoils a good build in one way. The source is checked before anything is copied, so a
// refusal leaves no trace of an install.
TEST(NativeInstaller, RefusesASourceThatIsNoBuildOfThisBridge) {
    struct Case {
        const char* Name;
        std::function<void(InstallWorld&)> Arrange;
        // A function instead of a text, because the paths in the message belong to a world that is
        // created only when the case runs.
        std::function<std::string(const InstallWorld&)> Message;
    };
    // Gives back a function that remembers the program's name; the pointer stays valid because the
    // callers pass string literals.
    const auto notAProgram = [](const char* name) {
        return [name](const InstallWorld& w) {
            return (w.Build / name).string() + " is not a program file of this bridge (a link, or no built program); "
                                               "run install from the published bridge folder.";
        };
    };
    const std::vector<Case> cases = {
        {"no program", [](InstallWorld& w) { fs::remove(w.Build / "tovra-browser"); },
         [](const InstallWorld& w) {
             return "tovra-browser was not found in " + w.Build.string() +
                    "; run install from the published bridge folder.";
         }},
        {"the program is a link",
         [](InstallWorld& w) {
             // The real program is moved away and linked to, so the link leads to a good program
             // and the link itself is the reason for the refusal.
             fs::rename(w.Build / "tovra-browser", w.Root / "elsewhere");
             fs::create_symlink(w.Root / "elsewhere", w.Build / "tovra-browser");
         },
         notAProgram("tovra-browser")},
        {"the program is a text", [](InstallWorld& w) { std::ofstream(w.Build / "tovra-browser") << "#!/bin/sh\n"; },
         notAProgram("tovra-browser")},
        {"the autostart program is a link",
         [](InstallWorld& w) {
             fs::remove(w.Build / "tovra-browser-autostart");
             fs::create_symlink("/bin/sh", w.Build / "tovra-browser-autostart");
         },
         notAProgram("tovra-browser-autostart")},
        {"the install folder is inside the source",
         [](InstallWorld& w) {
             // Replaces the world's installer with one whose target lies below the source folder,
             // where copying would put the install into its own source.
             w.Installer = std::make_shared<NativeInstaller>(w.Files, w.Build / "sub/bin", w.Config, w.Clock);
         },
         [](const InstallWorld& w) {
             return "the install folder " + (w.Build / "sub/bin").string() + " is inside the source folder " +
                    w.Build.string() + ".";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        InstallWorld world;
        c.Arrange(world);
        // Prepare runs twice, once for the type of the exception and once for its text. This works
        // because a refused call leaves the source as it was.
        EXPECT_THROW(world.Installer->Prepare(world.Build), InvalidInstallOperation);
        EXPECT_EQ(messageOf([&] { world.Installer->Prepare(world.Build); }), c.Message(world));
        EXPECT_FALSE(fs::exists(world.InstallDir.parent_path())) << "nothing was copied";
    }
}

// When the bridge is installed from its own folder, moving the folder away would take the source
// along, so the programs stay where they are.
TEST(NativeInstaller, AnInstallFolderAsItsOwnSourceOnlyGetsItsManifestRewritten) {
    InstallWorld world;
    fs::create_directories(world.InstallDir);
    for (const char* name : {"tovra-browser", "tovra-browser-autostart"})
        InstallWorld::WriteProgram(world.InstallDir / name);
    // The slash at the end checks that the folder is still recognised as the same one.
    const auto staged = world.Installer->Prepare(world.InstallDir.string() + "/");
    EXPECT_TRUE(staged.InPlace);
    world.Run(world.Installer->PlaceAsync(staged));
    EXPECT_EQ(InstallWorld::Read(world.InstallDir / "native-host.json"), world.Installer->ManifestText());
    EXPECT_EQ(world.Files->Calls("Move"), 0);
    EXPECT_EQ(world.Files->Calls("CopyFile"), 0);
}

// Folders left by a run that broke off are cleared at the next Prepare; a staging folder that
// cannot be cleared ends the install.
TEST(NativeInstaller, ALeftoverStagingFolderIsSweptAndOneInUseStopsTheInstall) {
    InstallWorld world;
    const fs::path staging = world.Installer->StagingDir();
    fs::create_directories(staging / "half");
    // The name has the form of an aside: the install folder, ".old-" and 32 hex digits.
    fs::create_directories(world.InstallDir.string() + ".old-0123456789abcdef0123456789abcdef");
    world.Installer->Prepare(world.Build);
    EXPECT_EQ(entriesOf(staging),
              (std::vector<fs::path>{"native-host.json", "tovra-browser", "tovra-browser-autostart"}));
    // Nothing has been placed yet, so bin.new is the only folder here and bin does not exist.
    EXPECT_EQ(besideInstall(world), std::vector<fs::path>{"bin.new"}) << "the crashed run's aside is swept too";

    // The Prepare above left a staging folder behind, so there is something to remove and the
    // fault takes effect.
    world.Files->Fail("RemoveTree", staging);
    EXPECT_THROW(world.Installer->Prepare(world.Build), InstallIoError);
    EXPECT_EQ(messageOf([&] { world.Installer->Prepare(world.Build); }),
              "the staging folder " + staging.string() + " is in use.");
}

// The swap is two moves: the old install goes aside, then the staging folder goes into place. When
// the second one fails for good, the first is undone.
TEST(NativeInstaller, AFailedMoveIntoPlacePutsThePreviousInstallBack) {
    InstallWorld world;
    InstallWorld::WriteProgram(world.InstallDir / "tovra-browser", "old");
    const auto staged = world.Installer->Prepare(world.Build);
    // The fault goes by the path that is moved, so moving bin away and moving the aside back both
    // still work.
    world.Files->Fail("Move", world.Installer->StagingDir(), EACCES);

    try {
        world.Run(world.Installer->PlaceAsync(staged));
        FAIL() << "the swap succeeded";
    } catch (const std::system_error& e) {
        // The error of the last move reaches the caller with its errno once the old install is
        // back.
        EXPECT_EQ(e.code().value(), EACCES);
    }
    // 50 pauses lie between 51 tries, and 50 times 200 ms makes a wait of 10 seconds.
    EXPECT_EQ(world.Sleeps, 50) << "the move was retried for the whole wait, 200 ms apart";
    EXPECT_EQ(InstallWorld::Read(world.InstallDir / "tovra-browser"), "\x7f"
                                                                      "ELFold");
    // The staging folder and the aside are both gone after the undo.
    EXPECT_EQ(besideInstall(world), std::vector<fs::path>{"bin"});
}

// Here the undo fails as well. The old programs then exist only in the aside, so they must not be
// deleted and the message has to name that folder.
TEST(NativeInstaller, ASwapThatCannotBeUndoneSaysWhereThePreviousInstallIs) {
    InstallWorld world;
    InstallWorld::WriteProgram(world.InstallDir / "tovra-browser", "old");
    const auto staged = world.Installer->Prepare(world.Build);
    const auto asides = [&] { return world.Files->FoldersStartingWith(world.InstallDir.parent_path(), "bin.old-"); };
    world.Files->Fail("Move", world.Installer->StagingDir());
    // The aside's name is random: once the old install is there, its way back fails as well.
    world.OnPause = [&] {
        for (const auto& aside : asides()) world.Files->Fail("Move", aside);
    };
    try {
        world.Run(world.Installer->PlaceAsync(staged));
        FAIL() << "the swap succeeded";
    } catch (const InstallIoError& e) {
        ASSERT_EQ(asides().size(), 1u);
        EXPECT_EQ(std::string(e.what()), "the new files could not be moved into " + world.InstallDir.string() +
                                             " and the previous install could not be put back from " +
                                             asides().front().string() + "; run install again.");
        EXPECT_EQ(InstallWorld::Read(asides().front() / "tovra-browser"), "\x7f"
                                                                          "ELFold");
    }
    // The staged files are removed even so, since the next install makes them again from the
    // build.
    EXPECT_FALSE(fs::exists(world.Installer->StagingDir()));
}

// Three failures cost three pauses, and the fourth try succeeds.
TEST(NativeInstaller, AMoveThatFailsForAWhileIsRetried) {
    InstallWorld world;
    const auto staged = world.Installer->Prepare(world.Build);
    world.Files->Fail("Move", world.Installer->StagingDir(), EBUSY, 3);
    world.Run(world.Installer->PlaceAsync(staged));
    EXPECT_EQ(world.Sleeps, 3);
    EXPECT_TRUE(fs::exists(world.InstallDir / "tovra-browser"));
}

// A manifest counts as ours by the program it points to, not by its file name. Suspend takes ours
// away for the time of an update, Restore writes the given ones again, and Unregister removes ours
// for good.
TEST(NativeInstaller, ManifestsOfAnotherProgramSurviveSuspendAndUnregister) {
    InstallWorld world;
    const auto manifests = world.Installer->HostManifests();
    ASSERT_EQ(manifests.size(), 3u);
    // The order is Chrome, Chromium, Edge; the tests pick manifests by this index.
    EXPECT_EQ(manifests[0], world.Config / "google-chrome/NativeMessagingHosts/com.tovra.browser.json");
    EXPECT_EQ(manifests[1], world.Config / "chromium/NativeMessagingHosts/com.tovra.browser.json");
    EXPECT_EQ(manifests[2], world.Config / "microsoft-edge/NativeMessagingHosts/com.tovra.browser.json");

    world.Installer->Register();
    for (const auto& manifest : manifests) EXPECT_EQ(InstallWorld::Read(manifest), world.Installer->ManifestText());
    // Chrome's now belongs to another program; Edge's is a link, which is never read through.
    const std::string foreign = R"({"name":"com.tovra.browser","path":"/opt/other/tovra-browser"})";
    std::ofstream(manifests[0]) << foreign;
    fs::remove(manifests[2]);
    // Even a link to this install's own manifest path is not taken as ours.
    fs::create_symlink(world.InstallDir / "native-host.json", manifests[2]);

    // Returns what was removed, which is the list that RestoreRegistration needs.
    EXPECT_EQ(world.Installer->SuspendRegistration(), std::vector<fs::path>{manifests[1]});
    EXPECT_FALSE(fs::exists(manifests[1]));
    world.Installer->RestoreRegistration({manifests[1]});
    EXPECT_EQ(InstallWorld::Read(manifests[1]), world.Installer->ManifestText());

    // The result has the opposite sense of Suspend's: these are the manifests that were left
    // alone.
    EXPECT_EQ(world.Installer->Unregister(), (std::vector<fs::path>{manifests[0], manifests[2]}));
    EXPECT_EQ(InstallWorld::Read(manifests[0]), foreign);
    EXPECT_TRUE(fs::is_symlink(manifests[2]));
    EXPECT_FALSE(fs::exists(world.Config / "chromium")) << "the folders made only for the manifest go with it";
}

TEST(NativeInstaller, ASuspendThatFailsPutsBackWhatItRemoved) {
    InstallWorld world;
    world.Installer->Register();
    const auto manifests = world.Installer->HostManifests();
    // The fault sits on the middle one of three, so whichever end the work starts from, one
    // manifest is already gone when it strikes.
    world.Files->Fail("RemoveFile", manifests[1], EACCES);
    try {
        world.Installer->SuspendRegistration();
        FAIL() << "the suspend succeeded";
    } catch (const NativeRegistrationException& e) {
        EXPECT_EQ(std::string(e.what()), "the browsers' registration could not be changed before the update "
                                         "(AccessDenied); nothing was installed.");
    }
    // All three are back, the removed ones and the one that could not be removed.
    for (const auto& manifest : manifests) EXPECT_EQ(InstallWorld::Read(manifest), world.Installer->ManifestText());

    // Registering fails after the files are in place, so this message says that they are
    // installed, where the one above says that nothing was.
    world.Files->Fail("WriteFile", manifests[2], EROFS);
    EXPECT_EQ(messageOf([&] { world.Installer->Register(); }),
              "the files are installed in " + world.InstallDir.string() +
                  " but the browsers could not be registered (ReadOnlyFileSystem).");
}

TEST(NativeInstaller, TheAutostartEntryIsRemovedOnlyWhenItRunsThisInstall) {
    InstallWorld world;
    world.Installer->EnableAutostart();
    const fs::path entry = world.Config / "autostart/tovra-browser.desktop";
    EXPECT_EQ(world.Installer->AutostartEntry(), entry);
    const std::string text = InstallWorld::Read(entry);
    // The line break in front ties Exec to the start of a line, and the quotation mark and line
    // break behind it show that no arguments follow.
    EXPECT_NE(text.find("\nExec=\"" + (world.InstallDir / "tovra-browser-autostart").string() + "\"\n"),
              std::string::npos)
        << text;
    world.Installer->DisableAutostart();
    EXPECT_FALSE(fs::exists(entry));

    // The same program name in another folder, without quotation marks: the entry belongs to
    // another install and must stay as it is.
    const std::string other = "[Desktop Entry]\nType=Application\nExec=/opt/other/tovra-browser-autostart\n";
    std::ofstream(entry) << other;
    world.Installer->DisableAutostart();
    EXPECT_EQ(InstallWorld::Read(entry), other);
}

TEST(NativeInstaller, KnowsTheProgramsOfItsFolderInEveryFormOfCommand) {
    Testing::TempFolder root;
    NativeInstaller installer(std::make_shared<PosixInstallFiles>(), "/home/u/my \"apps\"/bin", root / "config");
    // Two rules of desktop entries apply one after the other: the quoted argument turns " into \",
    // and the string value then doubles the backslash, which gives \\".
    EXPECT_EQ(installer.AutostartCommand(), R"("/home/u/my \\"apps\\"/bin/tovra-browser-autostart")");
    NativeInstaller plain(std::make_shared<PosixInstallFiles>(), "/home/u/.local/share/Tovra/bin", root / "config");
    // The program is the first word, quoted or not, after any leading blanks; arguments do not
    // matter. The path is normalised, so bin/../bin counts as bin. The program must lie directly
    // in the folder: one in sub, one without a folder and an empty command do not count.
    const std::pair<const char*, bool> cases[] = {
        {R"("/home/u/.local/share/Tovra/bin/tovra-browser-autostart" --quiet)", true},
        {"  /home/u/.local/share/Tovra/bin/tovra-browser-autostart --quiet", true},
        {"/home/u/.local/share/Tovra/bin/tovra-browser-autostart", true},
        {"/home/u/.local/share/Tovra/bin/../bin/tovra-browser-autostart", true},
        {"/home/u/.local/share/Tovra/bin/sub/tovra-browser-autostart", false},
        {"/opt/tovra/bin/tovra-browser-autostart", false},
        {"tovra-browser-autostart", false},
        {"", false},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(plain.RunsFromInstallDir(command), expected) << command;
    // The entry's own escapes, as a desktop entry file holds them, read back to the folder.
    EXPECT_TRUE(installer.RunsFromInstallDir(R"("/home/u/my \"apps\"/bin/tovra-browser-autostart")"));
}

// Moving aside and deleting are separate steps. Both return an optional path: the first gives the
// new place of the old install, the second gives the folder it could not delete, or nullopt when
// all is gone.
TEST(NativeInstaller, AnAsideThatCannotBeDeletedIsReportedAsLeftOver) {
    InstallWorld world;
    EXPECT_EQ(world.Run(world.Installer->MoveAsideAsync()), std::nullopt) << "nothing installed, nothing moved";
    InstallWorld::WriteProgram(world.InstallDir / "tovra-browser");
    const auto aside = world.Run(world.Installer->MoveAsideAsync());
    ASSERT_TRUE(aside);
    EXPECT_FALSE(fs::exists(world.InstallDir));
    EXPECT_TRUE(aside->filename().string().starts_with("bin.old-"));
    // "bin.old-" has 8 characters, and the random part adds 32.
    EXPECT_EQ(aside->filename().string().size(), 8u + 32u);

    world.Files->Fail("RemoveTree", *aside, EBUSY);
    // A failed delete is reported through the result, not thrown, after the same 50 pauses as for
    // a move.
    EXPECT_EQ(world.Run(world.Installer->DeleteAsideAsync(aside)), aside);
    EXPECT_EQ(world.Sleeps, 50);

    // The fault in world.Files stays set, so the second try needs an installer with a fresh file
    // layer on the same folders.
    auto healthy = std::make_shared<NativeInstaller>(std::make_shared<Testing::FaultyInstallFiles>(), world.InstallDir,
                                                     world.Config, world.Clock);
    EXPECT_EQ(world.Run(healthy->DeleteAsideAsync(aside)), std::nullopt);
    EXPECT_FALSE(fs::exists(world.InstallDir.parent_path())) << "the empty Tovra folder goes too";
}

} // namespace
} // namespace Tovra::Bridge::Install
