/*
 * Checks how the names a caller gives become final paths of files in the upload folder. Names meet
 * two stages: text rules that need no disk, then opening the files to judge their place, kind,
 * links and owner. ResolveAsync runs both, the second inside a time-limited gate, while Resolve
 * goes straight to the files. A refusal carries the zero-based position of the name, or none when
 * the whole upload is at fault.
 */
#include "Uploads/UploadPaths.hpp"
#include "support/UploadTestSupport.hpp"
#include "Platform/ManualClock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tovra::Bridge::Uploads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::RunToEnd;
using Testing::UploadWorld;
using Invalid = UploadCheck::Invalid;

const std::string Changed = "the upload folder changed or is gone; ask the user to set it again";

// TextRule gives no value for a name it accepts. A segment made of nothing but dots and spaces is
// refused unless it is a single dot, while a.. and ..a pass. An empty segment passes, as in
// sub//a.txt, and a backslash separates segments too.
TEST(UploadPathsTextTest, NameRules) {
    const struct {
        std::string Name;
        std::optional<std::string> Reason;
    } cases[] = {
        {"a.txt", std::nullopt},
        {"./a.txt", std::nullopt},
        {"sub/b.txt", std::nullopt},
        {"/home/me/Uploads/a.txt", std::nullopt},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80.txt", std::nullopt},
        // Ordinary names on this system.
        {"a:b.txt", std::nullopt},
        {"nul.txt", std::nullopt},
        {"CON", std::nullopt},
        {"what?*<>|\".txt", std::nullopt},
        {"..a", std::nullopt},
        {"a..", std::nullopt},
        {"", "is empty"},
        {std::string(1025, 'a'), "is longer than 1024 characters"},
        // 512 characters above U+FFFF are 1024 UTF-16 code units.
        {[] {
             std::string s;
             // Each character takes four bytes, so the name has 2048 bytes and passes only because
             // UTF-16 units are counted.
             for (int i = 0; i < 512; ++i) s += "\xF0\x9F\x98\x80";
             return s;
         }(),
         std::nullopt},
        {[] {
             std::string s = "a";
             for (int i = 0; i < 512; ++i) s += "\xF0\x9F\x98\x80";
             return s;
         }(),
         "is longer than 1024 characters"},
        {"a\tb.txt", "contains control characters"},
        {"a\x7F", "contains control characters"},
        {std::string("a\0b", 3), "contains control characters"},
        {"bad\xFF.txt", "is not valid Unicode text (a lone surrogate); rename the file"},
        {"\xED\xA0\x80.txt", "is not valid Unicode text (a lone surrogate); rename the file"},
        {"..", "has a '..' or blank segment"},
        {"../secret.txt", "has a '..' or blank segment"},
        {"sub/../a.txt", "has a '..' or blank segment"},
        {"sub\\..\\a.txt", "has a '..' or blank segment"},
        {"/home/me/Uploads/../.ssh/id_rsa", "has a '..' or blank segment"},
        {"...", "has a '..' or blank segment"},
        {"sub/ /a.txt", "has a '..' or blank segment"},
        {". .", "has a '..' or blank segment"},
        {"sub//a.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UploadPaths::TextRule(c.Name), c.Reason) << ::testing::PrintToString(c.Name);
    }
}

TEST(UploadPathsTextTest, CheckTextCountsTheNamesAndNamesTheFirstBadOne) {
    EXPECT_EQ(UploadPaths::CheckText({}), (Invalid{std::nullopt, "give 1 to 10 files"}));
    EXPECT_EQ(UploadPaths::CheckText(std::vector<std::string>(11, "a.txt")),
              (Invalid{std::nullopt, "give 1 to 10 files"}));
    EXPECT_EQ(UploadPaths::CheckText(std::vector<std::string>(10, "a.txt")), std::nullopt);
    // The empty third name is bad as well, but only the first bad one is reported, here at
    // position 1.
    EXPECT_EQ(UploadPaths::CheckText({"a.txt", "../b", ""}), (Invalid{1, "has a '..' or blank segment"}));
}

class UploadPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(World.Uploads / "sub");
        Testing::UploadWorld::Write(World.Uploads / "a.txt");
        Testing::UploadWorld::Write(World.Uploads / "sub" / "b.txt");
        Testing::UploadWorld::Write(World.Outside / "secret.txt");
        // Resolve wants the folder's final path; the plain temporary path could lead through a
        // link and be refused as changed.
        Folder = World.Final(World.Uploads);
    }

    UploadCheck resolve(const std::vector<std::string>& names) const { return Paths.Resolve(Folder, names); }

    // The refusal of a single name.
    UploadCheck refusal(const std::string& reason) const { return Invalid{0, reason}; }

    Testing::UploadWorld World;
    // Built from World.Options, so World must stay declared above it: members are initialized in
    // that order.
    UploadPaths Paths{World.Options, FinalPaths::Opener(), Testing::RoomyChecks()};
    std::string Folder;
};

TEST_F(UploadPathsTest, NamesInsideTheFolderResolveToTheirFinalPathsInOrder) {
    fs::create_symlink("sub/b.txt", World.Uploads / "link-to-b");
    fs::create_symlink("../a.txt", World.Uploads / "sub" / "up-to-a");
    // Results keep the order and number of the names, so a file named three times appears three
    // times. Links are followed while they stay inside: up-to-a climbs out of sub with .. and
    // lands on a.txt, although the text rules refuse .. in a name.
    EXPECT_EQ(resolve({"sub/b.txt", "a.txt", Folder + "/a.txt", "./sub//b.txt", "link-to-b", "sub/up-to-a"}),
              UploadCheck(UploadCheck::Ok{{Folder + "/sub/b.txt", Folder + "/a.txt", Folder + "/a.txt",
                                           Folder + "/sub/b.txt", Folder + "/sub/b.txt", Folder + "/a.txt"}}));
}

TEST_F(UploadPathsTest, RefusesWhatIsNoSingleRegularFileInsideTheFolder) {
    fs::create_symlink(World.Outside / "secret.txt", World.Uploads / "abs-out");
    fs::create_symlink("../outside/secret.txt", World.Uploads / "rel-out");
    fs::create_symlink(World.Uploads / "a.txt", World.Uploads / "abs-in");
    fs::create_directory_symlink(World.Outside, World.Uploads / "dir-out");
    fs::create_symlink("loop", World.Uploads / "loop");
    // The path of twin.txt looks right, since the file really has a name inside the folder. Just
    // its link count of 2 shows that it has another name elsewhere.
    fs::create_hard_link(World.Outside / "secret.txt", World.Uploads / "twin.txt");
    ASSERT_EQ(::mkfifo((World.Uploads / "pipe").c_str(), 0600), 0);
    // Names the browser could not take, reached through links with harmless names.
    const int fd = ::open((World.Uploads / "bad\xFF").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    Testing::UploadWorld::Write(World.Uploads / "new\nline");
    // Both links have names that pass the text rules; only the names they lead to are bad, so the
    // rules must be applied again to the final path.
    fs::create_symlink("bad\xFF", World.Uploads / "to-bad");
    fs::create_symlink("new\nline", World.Uploads / "to-newline");

    // The name with .. is refused for its place and not its text, since Resolve skips the text
    // stage. The path with uploads-other begins like the folder's, yet the match must end at a
    // separator. A slash after a.txt asks for a folder, so opening it fails.
    const struct {
        std::string Name;
        std::string Reason;
    } cases[] = {
        {"abs-out", "is outside the upload folder"},
        {"rel-out", "is outside the upload folder"},
        // Where an absolute link leads cannot be followed without leaving the folder.
        {"abs-in", "is outside the upload folder"},
        {"dir-out/secret.txt", "is outside the upload folder"},
        {(World.Outside / "secret.txt").string(), "is outside the upload folder"},
        {World.Final(World.Root.Path()) + "/uploads-other/a.txt", "is outside the upload folder"},
        {Folder, "is outside the upload folder"},
        {".", "is outside the upload folder"},
        {"sub/../../outside/secret.txt", "is outside the upload folder"},
        {"missing.txt", "was not found or cannot be opened"},
        {"a.txt/", "was not found or cannot be opened"},
        {"loop", "was not found or cannot be opened"},
        {"pipe", "was not found or cannot be opened"},
        {"sub", "is a directory, not a file"},
        {"sub/", "is a directory, not a file"},
        {"twin.txt", "has more than one hard link (it may also name a file outside the folder)"},
        {"to-bad", "is not valid Unicode text (a lone surrogate); rename the file"},
        {"to-newline", "contains control characters"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve({c.Name}), refusal(c.Reason)) << ::testing::PrintToString(c.Name);
    }
    // The first bad name is named by its position.
    EXPECT_EQ(resolve({"a.txt", "sub/b.txt", "abs-out", "missing.txt"}),
              UploadCheck(Invalid{2, "is outside the upload folder"}));
}

TEST_F(UploadPathsTest, AbsoluteNamesCountOnlyByTheFoldersFinalPath) {
    fs::create_directory_symlink(World.Uploads, World.Root / "alias");
    EXPECT_EQ(resolve({Folder + "/sub/b.txt"}), UploadCheck(UploadCheck::Ok{{Folder + "/sub/b.txt"}}));
    // The alias leads to the same file, but an absolute name is compared as text with the folder's
    // final path, before links in it could count.
    EXPECT_EQ(resolve({(World.Root / "alias" / "a.txt").string()}), refusal("is outside the upload folder"));
    // Case matters here.
    std::string upper = Folder;
    upper.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(upper.back())));
    EXPECT_EQ(resolve({upper + "/a.txt"}), refusal("is outside the upload folder"));
}

TEST_F(UploadPathsTest, RefusesTheDaemonsOwnFiles) {
    // Set-up refuses such a folder; a daemon whose data folder was moved in later still refuses
    // to hand out its files.
    fs::create_directory(World.Uploads / "state");
    Testing::UploadWorld::Write(World.Uploads / "state" / "tokens.json");
    // Paths holds the same options object, so the new data folder counts from the next call on.
    World.Options->DataDir = World.Uploads / "state";
    EXPECT_EQ(resolve({"a.txt", "state/tokens.json"}), UploadCheck(Invalid{1, "is one of Tovra's own files"}));

    // The data folder goes back first, so the second refusal can come from the install folder
    // alone, which is now the upload folder itself.
    World.Options->DataDir = World.Data;
    World.Options->AppDir = World.Uploads;
    EXPECT_EQ(resolve({"a.txt"}), refusal("is one of Tovra's own files"));
}

TEST_F(UploadPathsTest, AFolderThatIsGoneOrLeadsElsewhereRefusesEveryUpload) {
    const UploadCheck changed = Invalid{std::nullopt, Changed};
    // A trailing slash, a relative path and a path to a file: none is the final path of a folder,
    // so all three are answered like a folder that changed.
    EXPECT_EQ(Paths.Resolve(World.Final(World.Root.Path()) + "/uploads/", {"a.txt"}), changed);
    EXPECT_EQ(Paths.Resolve("uploads", {"a.txt"}), changed);
    EXPECT_EQ(Paths.Resolve(World.Final(World.Outside / "secret.txt"), {"a.txt"}), changed);

    fs::rename(World.Uploads, World.Root / "renamed");
    EXPECT_EQ(resolve({"a.txt"}), changed);

    // Replaced by a link to another folder that has a file of the same name.
    fs::create_directory_symlink(World.Root / "outside", World.Uploads);
    // Without this file a lookup through the link would fail for a missing name; with it, only a
    // check of where the folder leads can refuse.
    Testing::UploadWorld::Write(World.Outside / "a.txt");
    EXPECT_EQ(resolve({"a.txt"}), changed);

    fs::remove(World.Uploads);
    EXPECT_EQ(resolve({"a.txt"}), changed);
}

TEST_F(UploadPathsTest, OwnFoldersThatCannotBeOpenedRefuseEveryUpload) {
    // The upload folder is intact, but with the data folder gone no file can be shown to lie
    // outside it, so the whole upload is refused, without a position.
    fs::remove_all(World.Data);
    EXPECT_EQ(resolve({"a.txt"}),
              UploadCheck(Invalid{std::nullopt, "the files could not be checked against Tovra's own folders"}));
}

TEST_F(UploadPathsTest, ResolveAsyncChecksTheTextFirstAndTheFilesInTheGate) {
    // Atomic because the gate may run the opener on another thread than the test's.
    std::atomic<int> opened{0};
    FinalPathOpener counting = FinalPaths::Opener();
    counting.Open = [&](const std::string& path) {
        ++opened;
        return FinalPaths::Open(path);
    };
    UploadPaths paths(World.Options, counting, Testing::RoomyChecks());

    EXPECT_EQ(Testing::RunToEnd(paths.ResolveAsync(Folder, {"a.txt", "../x"})),
              UploadCheck(Invalid{1, "has a '..' or blank segment"}));
    // The good name a.txt comes first, yet nothing was opened: all names pass the text rules
    // before the first file is touched.
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(Testing::RunToEnd(paths.ResolveAsync(Folder, {"a.txt"})),
              UploadCheck(UploadCheck::Ok{{Folder + "/a.txt"}}));
    EXPECT_GT(opened, 0);
}

TEST_F(UploadPathsTest, ACheckThatOutlastsTheLimitAnswersTryAgain) {
    // Made before the checks, so that they outlive the check thread, which runs on after the limit.
    std::promise<void> started;
    std::once_flag once;
    std::promise<void> release;
    auto released = release.get_future().share();
    Testing::BackgroundIo io;
    auto clock = std::make_shared<Platform::ManualClock>();
    auto checks = std::make_shared<Async::BoundedChecks>(2s, clock);
    FinalPathOpener slow = FinalPaths::Opener();
    // Open runs more than once and a promise set twice throws, so call_once guards started. The
    // future is shared because each call waits on it; once release is set, later calls pass
    // straight through.
    slow.Open = [&, released](const std::string& path) {
        std::call_once(once, [&] { started.set_value(); });
        released.wait();
        return FinalPaths::Open(path);
    };
    UploadPaths paths(World.Options, slow, checks);

    auto result = io.Start(paths.ResolveAsync(Folder, {"a.txt"}));
    started.get_future().wait();
    clock->Advance(2s);
    EXPECT_EQ(result.get(), UploadCheck(Invalid{std::nullopt, "the files could not be checked in time; try again"}));
    release.set_value();
    // The late check still ends and gives the gate back.
    EXPECT_EQ(Testing::RunToEnd(paths.ResolveAsync(Folder, {"a.txt"})),
              UploadCheck(UploadCheck::Ok{{Folder + "/a.txt"}}));
}

TEST_F(UploadPathsTest, ACancelledCallRaisesTheCancellationError) {
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    Testing::BackgroundIo io;
    // Long enough that the second call ends by its cancellation and not by the limit.
    auto checks = std::make_shared<Async::BoundedChecks>(10s);
    FinalPathOpener slow = FinalPaths::Opener();
    slow.Open = [&, released](const std::string& path) {
        released.wait();
        return FinalPaths::Open(path);
    };
    UploadPaths paths(World.Options, slow, checks);
    // The first call holds the gate; the second waits behind it and is cancelled.
    auto first = io.Start(paths.ResolveAsync(Folder, {"a.txt"}));
    boost::asio::cancellation_signal cancel;
    auto second = io.Start(paths.ResolveAsync(Folder, {"a.txt"}), cancel.slot());
    io.Cancel(cancel);
    // This throws while release is still unset, so a cancelled waiter does not wait for its turn.
    // Cancellation comes out as an exception, not as an Invalid answer.
    EXPECT_THROW(second.get(), boost::system::system_error);
    release.set_value();
    EXPECT_EQ(first.get(), UploadCheck(UploadCheck::Ok{{Folder + "/a.txt"}}));
}

} // namespace
} // namespace Tovra::Bridge::Uploads
