/*
 * Checks how names are resolved below an open folder and what a handle reports about the object it
 * holds. The fixture builds a small tree of files and links for each test and opens its in folder
 * as the starting point. Each name is resolved twice, by OpenBeneath and by OpenBeneathByWalk, and
 * the two must give the same final path or the same errno value. The remaining tests look at
 * status, at paths after a rename or removal, and at a FIFO.
 */
#include "Platform/PathHandle.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <variant>

namespace Tovra::Bridge::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::TempFolder;

// root/
//   in/            the folder that names are resolved below
//     a.txt
//     sub/b.txt
//     up -> ../in/a.txt        climbs out and back in
//     sib -> sub/../a.txt      stays inside
//     esc -> ../out/secret.txt
//     abs -> <root>/in/a.txt   absolute, even though it points inside
//     loop -> loop
//     dangling -> nothing
//     subdir -> sub
//   out/secret.txt
class PathHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(In / "sub");
        fs::create_directories(Root / "out");
        std::ofstream(In / "a.txt") << "a";
        std::ofstream(In / "sub" / "b.txt") << "b";
        std::ofstream(Root / "out" / "secret.txt") << "s";
        fs::create_symlink("../in/a.txt", In / "up");
        fs::create_symlink("sub/../a.txt", In / "sib");
        fs::create_symlink("../out/secret.txt", In / "esc");
        fs::create_symlink(In / "a.txt", In / "abs");
        fs::create_symlink("loop", In / "loop");
        fs::create_symlink("nothing", In / "dangling");
        fs::create_symlink("sub", In / "subdir");
        // Opened after the tree is complete. If this fails, the fatal assertion keeps the test
        // body from running with an unusable Folder.
        auto folder = PathHandle::Open(In.string());
        ASSERT_TRUE(folder);
        Folder = std::move(*folder);
    }

    // Resolves links in the path, since the temporary folder may itself be reached through one.
    // The path must exist at the time of the call.
    std::string finalOf(const fs::path& path) const { return fs::canonical(path).string(); }

    TempFolder Root;
    // Built from Root, so it must be declared after it.
    fs::path In = Root / "in";
    PathHandle Folder;
};

// What a resolution ended with: the final path, or the errno value.
using Outcome = std::variant<std::string, int>;

// Folds both steps, opening and asking for the path, into one value, so a failure in either
// compares directly with an expected errno.
Outcome outcomeOf(const PathHandle::Result<PathHandle>& handle) {
    if (!handle) {
        return handle.error().value();
    }
    const auto path = handle->FinalPath();
    if (!path) {
        return path.error().value();
    }
    return *path;
}

// Leaving the folder gives EXDEV even when the path comes back in: sub/../../in/a.txt and the link
// up both end at a.txt, yet they pass through the parent. An absolute path or link target is
// refused in the same way.
TEST_F(PathHandleTest, KernelAndWalkResolveBelowAFolderAlike) {
    const auto in = finalOf(In);
    const struct {
        const char* Name;
        Outcome Expected;
    } cases[] = {
        {"a.txt", in + "/a.txt"},
        {"./sub//b.txt", in + "/sub/b.txt"},
        {"sub/../a.txt", in + "/a.txt"},
        {"sib", in + "/a.txt"},
        {"subdir/b.txt", in + "/sub/b.txt"},
        {"sub", in + "/sub"},
        {"", in},
        {"..", EXDEV},
        {"sub/../../in/a.txt", EXDEV},
        {"up", EXDEV},
        {"esc", EXDEV},
        {"abs", EXDEV},
        {"/etc/hostname", EXDEV},
        {"loop", ELOOP},
        {"dangling", ENOENT},
        {"missing.txt", ENOENT},
        {"a.txt/", ENOTDIR},
        {"a.txt/x", ENOTDIR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf(PathHandle::OpenBeneath(Folder, c.Name)), c.Expected) << "kernel: " << c.Name;
        EXPECT_EQ(outcomeOf(PathHandle::OpenBeneathByWalk(Folder, c.Name)), c.Expected) << "walk: " << c.Name;
    }
}

TEST_F(PathHandleTest, StatusReportsKindIdentityAndLinks) {
    // A second name for the same inode raises the link count to 2.
    fs::create_hard_link(In / "a.txt", In / "twin.txt");
    const auto file = PathHandle::Open((In / "a.txt").string());
    const auto twin = PathHandle::Open((In / "twin.txt").string());
    const auto folder = Folder.GetStatus();
    ASSERT_TRUE(file && twin && folder);
    const auto fileStatus = file->GetStatus();
    const auto twinStatus = twin->GetStatus();
    ASSERT_TRUE(fileStatus && twinStatus);
    EXPECT_TRUE(fileStatus->IsRegularFile);
    EXPECT_FALSE(fileStatus->IsDirectory);
    EXPECT_EQ(fileStatus->Links, 2u);
    EXPECT_EQ(fileStatus->Inode, twinStatus->Inode);
    EXPECT_EQ(fileStatus->Device, twinStatus->Device);
    EXPECT_TRUE(folder->IsDirectory);
}

TEST_F(PathHandleTest, FinalPathFollowsTheObjectAndRefusesOneThatIsGone) {
    auto handle = PathHandle::Open((In / "a.txt").string());
    ASSERT_TRUE(handle);
    // The handle holds the object and not its name, so the path it reports must follow the rename.
    fs::rename(In / "a.txt", In / "moved.txt");
    EXPECT_EQ(handle->FinalPath(), finalOf(In / "moved.txt"));

    fs::remove(In / "moved.txt");
    const auto gone = handle->FinalPath();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().value(), ENOENT);
}

TEST_F(PathHandleTest, ANameThatLooksLikeTheKernelsDeletedMarkIsStillFound) {
    // Linux appends this ending to the shown path of an open file that was removed, so the ending
    // alone must not make a live file count as gone.
    const auto odd = In / "x (deleted)";
    std::ofstream(odd) << "x";
    const auto handle = PathHandle::Open(odd.string());
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->FinalPath(), finalOf(odd));
}

TEST_F(PathHandleTest, AFifoOpensWithoutBlocking) {
    // A plain blocking open of a FIFO for reading waits for a writer; there is none here, so such
    // an open would hang the test.
    ASSERT_EQ(::mkfifo((In / "pipe").c_str(), 0600), 0);
    const auto handle = PathHandle::OpenBeneath(Folder, "pipe");
    ASSERT_TRUE(handle);
    const auto status = handle->GetStatus();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->IsRegularFile);
    EXPECT_FALSE(status->IsDirectory);
}

} // namespace
} // namespace Tovra::Bridge::Platform
