/*
 * Follows the stored choice of upload folder as it is set, read back, refused and cleared. A set
 * call normally runs to its end before the stored file is examined. Refused means the path itself
 * is wrong, Retry that it could not be judged now, and in both cases nothing new may be stored.
 * The gate test alone runs calls side by side, with a clock moved by hand.
 */
#include "Uploads/UploadFolder.hpp"
#include "Storage/SecureFile.hpp"
#include "support/UploadTestSupport.hpp"
#include "support/StateFiles.hpp"
#include "Platform/ManualClock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace Tovra::Bridge::Uploads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Protocol::ErrorCode;
using Testing::RunToEnd;
using Testing::UploadWorld;
using SetResult = UploadFolder::SetResult;

const std::string OwnFolderReason =
    "is, is inside or contains one of Tovra's own folders (data or install); pick another folder";

using Testing::readFile;

// The folder under test shares World.Options, so a test can change the daemon's folders after
// make() and the next SetAsync sees it.
class UploadFolderTest : public ::testing::Test {
protected:
    std::unique_ptr<UploadFolder> make(std::shared_ptr<Async::BoundedChecks> checks = Testing::RoomyChecks()) {
        return std::make_unique<UploadFolder>(World.Options, FinalPaths::Opener(), std::move(checks));
    }

    SetResult set(UploadFolder& folder, const std::string& path) { return Testing::RunToEnd(folder.SetAsync(path)); }

    Testing::UploadWorld World;
};

TEST_F(UploadFolderTest, StoresTheFinalPathOfTheFolderCompactAndUserOnly) {
    const auto real = World.Root / "we\"ird\\na\xC3\xA9me";
    fs::create_directory(real);
    fs::create_directory_symlink(real, World.Root / "link");
    const auto final = World.Final(real);
    auto folder = make();

    // The link and the trailing dot both vanish: what is stored is where the path leads at that
    // moment.
    EXPECT_EQ(set(*folder, (World.Root / "link" / ".").string()), SetResult(SetResult::Ok{final}));

    // Compact, with the file's plain-ASCII escaping: quote and non-ASCII as \uXXXX, backslash doubled.
    std::string escaped = final;
    const auto replace = [&](std::string_view from, std::string_view to) {
        escaped.replace(escaped.find(from), from.size(), to);
    };
    // The backslash goes first. The quote's escape brings a backslash of its own, which would
    // stand earlier in the name and be doubled instead.
    replace("\\", "\\\\");
    replace("\"", "\\u0022");
    replace("\xC3\xA9", "\\u00E9");
    EXPECT_EQ(readFile(folder->FilePath()), "{\"path\":\"" + escaped + "\"}");
    EXPECT_EQ(folder->FilePath(), World.Data / "upload.json");
    EXPECT_TRUE(Storage::SecureFile::IsUserOnly(folder->FilePath()));
    EXPECT_EQ(folder->Read(), final);
    // Another daemon run finds it.
    EXPECT_EQ(make()->Read(), final);
}

TEST_F(UploadFolderTest, RefusesWhatIsNoExistingFolderAndKeepsTheStoredOne) {
    auto folder = make();
    const auto stored = World.Final(World.Uploads);
    ASSERT_EQ(set(*folder, World.Uploads.string()), SetResult(SetResult::Ok{stored}));
    // The exact bytes are kept, so the end of the test shows that no refusal rewrote or removed
    // the file.
    const auto before = readFile(folder->FilePath());
    Testing::UploadWorld::Write(World.Root / "file.txt");
    fs::create_directory(World.Root / "bad\nname");
    fs::create_directory_symlink(World.Root / "bad\nname", World.Root / "nice");

    // Text rules come before the disk: a path with 0x7F need not exist to be refused for it. A
    // slash and 1024 letters make 1025 characters, one too many. Going up from / stays at /, so
    // the chain of .. ends there. The world's root is refused because it contains the daemon's
    // folders.
    const struct {
        std::string Path;
        std::string Reason;
    } cases[] = {
        {"", "is not fully qualified; give the full path, e.g. C:\\Users\\me\\Uploads"},
        {"uploads", "is not fully qualified; give the full path, e.g. C:\\Users\\me\\Uploads"},
        {"~/uploads", "is not fully qualified; give the full path, e.g. C:\\Users\\me\\Uploads"},
        {"//server/share",
         "is a network or device path (\\\\server\\share, \\\\?\\, \\\\.\\, NUL, CON, \xE2\x80\xA6); pick a folder on a "
         "local drive"},
        {"/" + std::string(1024, 'a'), "is longer than 1024 characters"},
        {(World.Root / "bad\nname").string(), "contains control characters"},
        {"/tmp/\x7F", "contains control characters"},
        {"/tmp/\xFF", "is not valid Unicode text (a lone surrogate)"},
        {"/", "is a drive root; pick a folder"},
        {(World.Uploads / "..").string() + "/../../..", "is a drive root; pick a folder"},
        {(World.Root / "missing").string(), "is not an existing folder"},
        {(World.Root / "file.txt").string(), "is not an existing folder"},
        // A link may lead to a folder whose final path the browser would not take.
        {(World.Root / "nice").string(), "contains control characters"},
        {World.Data.string(), OwnFolderReason},
        {(World.Data / ".").string(), OwnFolderReason},
        {World.App.string(), OwnFolderReason},
        {World.Root.Path().string(), OwnFolderReason},
    };
    fs::create_directory(World.Data / "inside");
    fs::create_directory_symlink(World.App, World.Root / "to-app");
    for (const auto& c : cases) {
        EXPECT_EQ(set(*folder, c.Path), SetResult(SetResult::Refused{c.Reason})) << c.Path;
    }
    // One lies inside an own folder, the other is a link with a harmless name; both are judged by
    // where they lead.
    for (const auto& own : {World.Data / "inside", World.Root / "to-app"}) {
        EXPECT_EQ(set(*folder, own.string()), SetResult(SetResult::Refused{OwnFolderReason})) << own;
    }
    EXPECT_EQ(readFile(folder->FilePath()), before);
    EXPECT_EQ(folder->Read(), stored);
}

TEST_F(UploadFolderTest, AcceptsFolderNamesThatAreOrdinaryHere) {
    auto folder = make();
    // Windows would reserve, trim or reject such names; here each must come back unchanged, even
    // with a dot or space at its end.
    for (const char* name : {"a:b", "ends with dot.", "ends with space ", "con", "nul.txt", "*?<>|"}) {
        const auto path = World.Root / name;
        fs::create_directory(path);
        EXPECT_EQ(set(*folder, path.string()), SetResult(SetResult::Ok{World.Final(path)})) << name;
    }
}

TEST_F(UploadFolderTest, OwnFoldersThatCannotBeOpenedAskToTryAgain) {
    const SetResult retry =
        SetResult::Retry{ErrorCode::InternalError, "could not be checked against Tovra's own folders; try again"};
    auto folder = make();
    fs::remove(World.App);
    // While an own folder cannot be opened, nobody can tell whether the two overlap, so the answer
    // is Retry, neither Ok nor a refusal.
    EXPECT_EQ(set(*folder, World.Uploads.string()), retry);

    // The install folder is back, so the relative data path alone causes the second Retry.
    fs::create_directory(World.App);
    World.Options->DataDir = "relative/data";
    EXPECT_EQ(set(*folder, World.Uploads.string()), retry);
    EXPECT_FALSE(fs::exists(World.Data / "upload.json"));
}

TEST_F(UploadFolderTest, ReadsOnlyAnObjectWithAnAbsolutePathString) {
    auto folder = make();
    const auto file = folder->FilePath();
    const struct {
        std::string Text;
        std::optional<std::string> Folder;
    } cases[] = {
        {R"({"path":"/srv/uploads"})", "/srv/uploads"},
        {R"( {"other":1,"path":"\/srv\/up\u006coads","more":[null]} )", "/srv/uploads"},
        {R"({"path":"/first","path":"/last"})", "/last"},
        {"{\"path\":\"/" + std::string(1023, 'a') + "\"}", "/" + std::string(1023, 'a')},
        {"{\"path\":\"/" + std::string(1024, 'a') + "\"}", std::nullopt},
        {R"({"path":"srv/uploads"})", std::nullopt},
        {R"({"path":"\\\\?\\C:\\Uploads"})", std::nullopt},
        {R"({"path":"C:\\Uploads"})", std::nullopt},
        {R"({"path":"/srv/a\u0001b"})", std::nullopt},
        {R"({"path":"/srv/\ud800"})", std::nullopt},
        {R"({"path":7})", std::nullopt},
        {R"({"path":null})", std::nullopt},
        {R"({"Path":"/srv/uploads"})", std::nullopt},
        {R"(["/srv/uploads"])", std::nullopt},
        {R"("/srv/uploads")", std::nullopt},
        {R"({"path":"/srv/uploads")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.Text;
        EXPECT_EQ(folder->Read(), c.Folder) << c.Text;
    }
    fs::remove(file);
    EXPECT_EQ(folder->Read(), std::nullopt);
}

TEST_F(UploadFolderTest, ClearTurnsUploadsOff) {
    auto folder = make();
    ASSERT_TRUE(set(*folder, World.Uploads.string()).AsOk());
    folder->Clear();
    EXPECT_FALSE(fs::exists(folder->FilePath()));
    EXPECT_EQ(folder->Read(), std::nullopt);
    // The file is already gone, so this call has nothing to remove and must not throw.
    EXPECT_NO_THROW(folder->Clear());
}

TEST_F(UploadFolderTest, ABusyGateAnswersRetryWhenTheLimitEnds) {
    // Made before the checks, so that they outlive the check thread, which runs on after the limit.
    std::promise<void> started;
    std::promise<void> release;
    Testing::BackgroundIo io;
    auto clock = std::make_shared<Platform::ManualClock>();
    auto checks = std::make_shared<Async::BoundedChecks>(2s, clock);
    auto folder = make(checks);
    // Occupies the gate until release is set. Waiting for started makes sure it got there before
    // SetAsync is called.
    auto held = io.Start(checks->RunAsync<int>([&] {
        started.set_value();
        release.get_future().wait();
        return 0;
    }));
    started.get_future().wait();

    auto result = io.Start(folder->SetAsync(World.Uploads.string()));
    // Both calls must have set their timers before the clock moves. A timer set after the advance
    // would wait for a time that never comes, and result.get() would hang.
    while (clock->PendingWakes() < 2) {
        std::this_thread::yield();
    }
    clock->Advance(2s);
    EXPECT_EQ(result.get(),
              SetResult(SetResult::Retry{ErrorCode::CommandTimeout, "could not be checked in time; try again"}));
    EXPECT_FALSE(fs::exists(folder->FilePath()));
    EXPECT_EQ(held.get(), std::nullopt);
    // Once the held check ends, the gate serves again.
    release.set_value();
    // The clock stands still from here, so this call cannot time out and waits for the gate as
    // long as needed.
    EXPECT_TRUE(Testing::RunToEnd(folder->SetAsync(World.Uploads.string())).AsOk());
}

TEST_F(UploadFolderTest, EveryArgumentIsRequired) {
    const auto checks = Testing::RoomyChecks();
    const auto message = [](auto make) -> std::string {
        try {
            make();
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return "no error";
    };
    // All three arguments are bad here and each following line mends one more, which also fixes
    // the order of the checks: options, open, checks. A default-made opener counts as missing.
    EXPECT_EQ(message([&] { UploadFolder(nullptr, FinalPathOpener{}, nullptr); }), "options is required");
    EXPECT_EQ(message([&] { UploadFolder(World.Options, FinalPathOpener{}, nullptr); }), "open is required");
    EXPECT_EQ(message([&] { UploadFolder(World.Options, FinalPaths::Opener(), nullptr); }), "checks is required");
}

} // namespace
} // namespace Tovra::Bridge::Uploads
