/*
 * Checks how a path is opened and reduced to its final name, using real files, links and a pipe in
 * a temporary folder. Expected paths come from fs::canonical, since that folder may itself lie
 * behind a link. The last test needs no files and judges text alone: local absolute paths,
 * containment and UTF-8.
 */
#include "Uploads/FinalPaths.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace Tovra::Bridge::Uploads {
namespace {

namespace fs = std::filesystem;
using Testing::TempFolder;

// A file below `root` whose final path is exactly `length` bytes long (ASCII names).
fs::path fileWithFinalLength(const fs::path& root, std::size_t length) {
    fs::path path = fs::canonical(root);
    std::size_t used = path.string().size();
    // Each round uses up a separator and 200 bytes, so no name passes 200 bytes, below the usual
    // limit of 255. With a root of 20 bytes and a length of 1024, 1004 bytes remain; four folders
    // leave 200, and the file name gets 199. The subtraction is unsigned, so length must be larger
    // than the root's size.
    while (length - used > 201) {
        path /= std::string(200, 'd');
        fs::create_directory(path);
        used += 201;
    }
    path /= std::string(length - used - 1, 'f');
    std::ofstream(path) << "x";
    return path;
}

TEST(FinalPathsTest, OpenReportsTheFinalPathKindAndLinks) {
    TempFolder root;
    fs::create_directory(root / "real");
    std::ofstream(root / "real" / "a.txt") << "a";
    fs::create_hard_link(root / "real" / "a.txt", root / "real" / "b.txt");
    fs::create_directory_symlink(root / "real", root / "link");
    const auto real = fs::canonical(root / "real").string();

    const auto folder = FinalPaths::Open((root / "link").string());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->Path, real);
    EXPECT_TRUE(folder->IsDirectory);
    // The link in the middle of the path gives way to the real folder, and 2 counts both names of
    // the one file, a.txt and b.txt.
    EXPECT_EQ(FinalPaths::Open((root / "link" / "a.txt").string()), (FinalPath{real + "/a.txt", false, 2}));
    EXPECT_EQ(FinalPaths::Open((root / "missing").string()), std::unexpected(FinalPathFault::NotFound));
    EXPECT_EQ(FinalPaths::Open(""), std::unexpected(FinalPathFault::NotFound));
    // Opening a pipe to read normally blocks until a writer comes, and none does here, so Open
    // must answer without waiting.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(FinalPaths::Open((root / "pipe").string()), std::unexpected(FinalPathFault::NotFound));
}

TEST(FinalPathsTest, AFinalPathOf1024CharactersPassesAnd1025IsTooLong) {
    TempFolder root;
    fs::create_directory(root / "a");
    fs::create_directory(root / "b");
    const auto fits = fileWithFinalLength(root / "a", 1024);
    const auto over = fileWithFinalLength(root / "b", 1025);
    ASSERT_EQ(fits.string().size(), 1024u);

    const auto opened = FinalPaths::Open(fits.string());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Path, fits.string());
    EXPECT_EQ(FinalPaths::Open(over.string()), std::unexpected(FinalPathFault::TooLong));
}

TEST(FinalPathsTest, OpenInsideStaysInsideTheFolderItWasGiven) {
    TempFolder root;
    fs::create_directory(root / "in");
    fs::create_directory(root / "other");
    std::ofstream(root / "in" / "a.txt") << "a";
    std::ofstream(root / "other" / "a.txt") << "o";
    fs::create_symlink("../other/a.txt", root / "in" / "out.txt");
    const auto in = fs::canonical(root / "in").string();

    EXPECT_EQ(FinalPaths::OpenInside(in, "a.txt"), (FinalPath{in + "/a.txt", false, 1}));
    EXPECT_EQ(FinalPaths::OpenInside(in, "out.txt"), std::unexpected(FinalPathFault::Outside));

    // The folder's name now leads elsewhere: nothing is opened through it.
    fs::rename(root / "in", root / "old");
    // The other folder has an a.txt too, so NotFound cannot come from a missing file.
    fs::create_directory_symlink(root / "other", root / "in");
    EXPECT_EQ(FinalPaths::OpenInside(in, "a.txt"), std::unexpected(FinalPathFault::NotFound));
}

TEST(FinalPathsTest, PathTests) {
    EXPECT_TRUE(FinalPaths::IsLocalFinal("/home/me/Uploads"));
    EXPECT_TRUE(FinalPaths::IsLocalFinal("/"));
    EXPECT_TRUE(FinalPaths::IsLocalFinal("/a:b/c. /*?"));
    EXPECT_FALSE(FinalPaths::IsLocalFinal(""));
    EXPECT_FALSE(FinalPaths::IsLocalFinal("home/me"));
    EXPECT_FALSE(FinalPaths::IsLocalFinal("\\\\?\\C:\\Uploads"));
    EXPECT_FALSE(FinalPaths::IsLocalFinal("/home/me\n"));
    // The length is given because a plain literal would end at the zero byte and leave the valid
    // path /a.
    EXPECT_FALSE(FinalPaths::IsLocalFinal(std::string("/a\0b", 4)));
    EXPECT_FALSE(FinalPaths::IsLocalFinal("/a\x7f"));

    // A shared prefix is not enough: /upload starts with /up, but no separator follows. Trailing
    // slashes on the folder do not count.
    const struct {
        const char* Path;
        const char* Folder;
        bool Inside;
    } containment[] = {
        {"/up", "/up", true},      {"/up", "/up/", true},   {"/up/a", "/up", true}, {"/up/a/b", "/up//", true},
        {"/upload", "/up", false}, {"/Up/a", "/up", false}, {"/u", "/up", false},   {"/", "/up", false},
        {"/up/a", "/", true},      {"/", "/", true},
    };
    for (const auto& c : containment) {
        EXPECT_EQ(FinalPaths::IsSameOrInside(c.Path, c.Folder), c.Inside) << c.Path << " in " << c.Folder;
    }

    EXPECT_TRUE(FinalPaths::IsWellFormedUtf8("plain \xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"));
    // Stray and cut-off sequences, overlong forms, a surrogate and a value above U+10FFFF.
    for (const char* bad :
         {"\xFF", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x80"}) {
        EXPECT_FALSE(FinalPaths::IsWellFormedUtf8(bad)) << ::testing::PrintToString(bad);
    }
}

} // namespace
} // namespace Tovra::Bridge::Uploads
