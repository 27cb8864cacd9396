/*
 * Tests SecureFile on a real file system: replacing a file, creating one only if its name is free,
 * creating user-only folders, and judging whether a path is user-only. The helpers look at the
 * results through system calls such as lstat and lgetxattr, so modes, inodes and ACLs are checked
 * independently of SecureFile. Tests work in a TempFolder of their own and often list it
 * afterwards to show that no temporary file is left. Some change the umask of the whole process,
 * which UmaskScope puts back. Those that need root or ACL support skip themselves where it is
 * absent.
 */
#include "Storage/SecureFile.hpp"
#include "Platform/ErrorKind.hpp"
#include "support/TempFolder.hpp"
#include "support/StateFiles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tovra::Bridge::Storage {
namespace {

namespace fs = std::filesystem;
using Testing::TempFolder;

// Stands for some user other than the one running the tests, both as a file's owner and as the
// named user in an ACL.
constexpr std::uint32_t NobodyUid = 65534;

using Testing::readFile;

// The stream is a temporary, so the file is flushed and closed by the end of this statement.
// Setting the mode afterwards makes it exact, since the umask applies only at creation.
void writePlain(const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

// lstat reports on a link itself and not on its target. The mask drops the file type but keeps the
// setuid, setgid and sticky bits, so an unexpected one of these fails a comparison with 0600. If
// lstat fails, the zeroed struct yields 0 along with the recorded failure.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// A set makes the comparison independent of the order in which the folder is listed.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// A size of 0 asks only for the length of the attribute, so no buffer is needed. A missing
// attribute gives -1, an empty one gives 0 and counts as present.
bool hasXattr(const fs::path& path, const char* name) { return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0; }

// A POSIX ACL in the kernel's extended-attribute form: version 2, then (tag, perm, id) entries
// sorted by tag.
std::vector<std::uint8_t> aclBlob(std::uint16_t ownerPerm, std::uint16_t namedPerm, std::uint16_t groupPerm,
                                  std::uint16_t maskPerm, std::uint16_t otherPerm) {
    std::vector<std::uint8_t> blob;
    // Low byte first, as the attribute format demands on any machine: the version 2 becomes 02 00
    // 00 00. With 4 bytes for the version and 8 for each of the five entries, the blob is 44 bytes
    // long.
    auto put16 = [&](std::uint16_t v) {
        blob.push_back(static_cast<std::uint8_t>(v));
        blob.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto put32 = [&](std::uint32_t v) {
        put16(static_cast<std::uint16_t>(v));
        put16(static_cast<std::uint16_t>(v >> 16));
    };
    auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        put16(tag);
        put16(perm);
        put32(id);
    };
    // Only the named-user entry refers to an id; the others carry this filler.
    constexpr std::uint32_t NoId = 0xffffffff;
    put32(2);
    entry(0x01, ownerPerm, NoId);      // owner
    entry(0x02, namedPerm, NobodyUid); // a named user
    entry(0x04, groupPerm, NoId);      // owning group
    entry(0x10, maskPerm, NoId);       // mask
    entry(0x20, otherPerm, NoId);      // others
    return blob;
}

// Sets an ACL attribute; false when the file system keeps no ACLs.
bool setAcl(const fs::path& path, const char* name, const std::vector<std::uint8_t>& blob) {
    if (::setxattr(path.c_str(), name, blob.data(), blob.size(), 0) == 0) {
        return true;
    }
    // Lack of support lets the caller skip its test. Other errors are recorded as a failure first,
    // so the skip that follows doesn't hide them.
    if (errno == ENOTSUP || errno == EOPNOTSUPP) {
        return false;
    }
    ADD_FAILURE() << "setxattr " << name << " on " << path << ": errno " << errno;
    return false;
}

// umask returns the previous mask, which the destructor restores even when an assertion leaves the
// test early. The mask belongs to the process, so other threads creating files meanwhile would be
// affected too. Declared after the TempFolder, the scope ends before the folder is removed.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(SecureFileTest, WriteReplacesTheWholeFileAtomicallyAndLeavesNoTemporary) {
    TempFolder folder;
    const auto target = folder / "tokens.json";
    writePlain(target, "old content that is longer than the new one", 0644);
    // The old file still exists while its replacement is written, so the two can't share an inode
    // number. Truncating and rewriting in place would keep this one.
    const ino_t before = inodeOf(target);

    SecureFile::WriteAllText(target, "new");

    EXPECT_EQ(readFile(target), "new");
    // A new file was renamed into place: the old one was not truncated and written in place,
    // and its broad rights did not survive.
    EXPECT_NE(inodeOf(target), before);
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_TRUE(SecureFile::IsUserOnly(target));
    EXPECT_EQ(namesIn(folder.Path()), std::set<std::string>{"tokens.json"});

    // Nulls, a byte above 0x7f and a CR LF pair show that the bytes are written unchanged. The
    // expected string below needs its explicit length of 5, as it starts with a null.
    const std::vector<std::uint8_t> binary{0x00, 0xff, 0x0d, 0x0a, 0x00};
    SecureFile::WriteAllBytes(target, binary);
    EXPECT_EQ(readFile(target), std::string("\0\xff\r\n\0", 5));
    // Writing nothing must leave an empty file, not remove the target or keep the old content.
    SecureFile::WriteAllBytes(target, {});
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(namesIn(folder.Path()), std::set<std::string>{"tokens.json"});
}

TEST(SecureFileTest, WriteCreatesMissingFoldersWithOrdinaryRights) {
    TempFolder folder;
    // Fixes the umask so that the expected folder mode doesn't depend on the environment: 0777
    // without 022 is 0755.
    UmaskScope mask(022);
    const auto target = folder / "data" / "Tovra" / "tokens.json";

    SecureFile::WriteAllText(target, "{}");

    EXPECT_EQ(readFile(target), "{}");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(modeOf(folder / "data" / "Tovra"), 0755u);
}

TEST(SecureFileTest, FailedRenameKeepsTheTargetAndReportsTheRenameError) {
    TempFolder folder;
    const auto target = folder / "state.json";
    // A regular file can't be renamed over a folder, so the write gets as far as its last step and
    // fails there. The error must be the one from the rename, not one from the cleanup after it.
    fs::create_directory(target);
    writePlain(target / "inside", "kept", 0644);

    try {
        SecureFile::WriteAllText(target, "new");
        FAIL() << "writing over a folder succeeded";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::is_a_directory) << e.what();
        EXPECT_EQ(Platform::errorKindName(e.code()), "IsADirectory");
    }
    EXPECT_EQ(readFile(target / "inside"), "kept");
    // The temporary file did not outlive the failure.
    EXPECT_EQ(namesIn(folder.Path()), std::set<std::string>{"state.json"});
}

TEST(SecureFileTest, ModesAreExactWhateverTheUmask) {
    // A mask of 0777 strips all rights from a newly created file, so passing 0600 at creation
    // isn't enough: the mode has to be set explicitly afterwards. The TempFolder comes before the
    // mask, because a folder created under 0777 could end up without rights.
    for (const mode_t umaskValue : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        SCOPED_TRACE(umaskValue);
        TempFolder folder;
        UmaskScope mask(umaskValue);

        SecureFile::WriteAllText(folder / "written.json", "x");
        EXPECT_EQ(modeOf(folder / "written.json"), 0600u);

        EXPECT_TRUE(SecureFile::TryCreate(folder / "created.key", bytesOf("k")));
        EXPECT_EQ(modeOf(folder / "created.key"), 0600u);

        SecureFile::CreateUserOnly(folder / "opened").Close();
        EXPECT_EQ(modeOf(folder / "opened"), 0600u);

        SecureFile::CreateUserOnlyDirectory(folder / "actions");
        EXPECT_EQ(modeOf(folder / "actions"), 0700u);
        EXPECT_TRUE(SecureFile::IsUserOnly(folder / "actions"));
    }
}

TEST(SecureFileTest, IsUserOnlyByTypeAndMode) {
    TempFolder folder;
    SecureFile::WriteAllText(folder / "private", "x");
    writePlain(folder / "group-readable", "x", 0640);
    writePlain(folder / "other-readable", "x", 0604);
    writePlain(folder / "group-writable", "x", 0620);
    // The link points to a file that passes the check, so a false result shows that the link
    // itself was judged. The fifo has mode 0600 and is refused for its type alone.
    fs::create_symlink(folder / "private", folder / "link-to-private");
    fs::create_directory(folder / "open-folder");
    fs::permissions(folder / "open-folder", static_cast<fs::perms>(0755));
    SecureFile::CreateUserOnlyDirectory(folder / "private-folder");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);

    const struct {
        const char* name;
        bool userOnly;
    } cases[] = {
        {"private", true},          {"group-readable", false}, {"other-readable", false}, {"group-writable", false},
        {"link-to-private", false}, {"open-folder", false},    {"private-folder", true},  {"fifo", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SecureFile::IsUserOnly(folder / c.name), c.userOnly) << c.name;
    }

    // A missing path throws instead of returning false, so callers can tell absence from rights
    // that are too broad.
    try {
        SecureFile::IsUserOnly(folder / "missing");
        FAIL() << "a missing file was checked";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(SecureFileTest, IsUserOnlyRequiresTheCurrentUserAsOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a file of another owner needs root";
    }
    TempFolder folder;
    const auto path = folder / "foreign";
    SecureFile::WriteAllText(path, "x");
    // A group of -1 leaves the group unchanged. The mode check that follows makes sure that only
    // the owner can explain the refusal.
    ASSERT_EQ(::chown(path.c_str(), NobodyUid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(modeOf(path), 0600u);

    EXPECT_FALSE(SecureFile::IsUserOnly(path));

    // Writing again puts a file of the current user in its place.
    SecureFile::WriteAllText(path, "y");
    EXPECT_TRUE(SecureFile::IsUserOnly(path));
}

TEST(SecureFileTest, IsUserOnlyRefusesAnExtendedAcl) {
    TempFolder folder;
    const auto path = folder / "shared";
    SecureFile::WriteAllText(path, "x");
    // A named user with read access but a mask of nothing keeps the mode at 0600: only the ACL
    // itself shows that the file is not user-only.
    if (!setAcl(path, "system.posix_acl_access", aclBlob(6, 4, 0, 0, 0))) {
        GTEST_SKIP() << "this file system keeps no ACLs";
    }
    // With a mask entry present, the group digit of the mode shows the mask and not the owning
    // group: owner 6, mask 0 and others 0 read as 0600.
    ASSERT_EQ(modeOf(path), 0600u);

    EXPECT_FALSE(SecureFile::IsUserOnly(path));

    SecureFile::WriteAllText(path, "y");
    EXPECT_TRUE(SecureFile::IsUserOnly(path));
}

// A default ACL on a folder is passed on to what is created in it, here giving a named user
// access. A new file inherits it as an access ACL; a new folder also gets it as its own default
// and would pass it further down, so both attributes are checked there.
TEST(SecureFileTest, NewFilesAndFoldersDropTheFoldersDefaultAcl) {
    TempFolder folder;
    if (!setAcl(folder.Path(), "system.posix_acl_default", aclBlob(7, 7, 5, 7, 5))) {
        GTEST_SKIP() << "this file system keeps no ACLs";
    }

    SecureFile::WriteAllText(folder / "tokens.json", "x");
    EXPECT_FALSE(hasXattr(folder / "tokens.json", "system.posix_acl_access"));
    EXPECT_TRUE(SecureFile::IsUserOnly(folder / "tokens.json"));

    SecureFile::CreateUserOnlyDirectory(folder / "recordings");
    EXPECT_FALSE(hasXattr(folder / "recordings", "system.posix_acl_access"));
    EXPECT_FALSE(hasXattr(folder / "recordings", "system.posix_acl_default"));
    EXPECT_TRUE(SecureFile::IsUserOnly(folder / "recordings"));
}

TEST(SecureFileTest, SymbolicLinksAreNeverFollowed) {
    TempFolder folder;
    const auto victim = folder / "victim";
    const auto link = folder / "link";
    fs::create_symlink(victim, link);

    // A dangling link: creating through it must not create the file it points to.
    EXPECT_THROW(SecureFile::CreateUserOnly(link), fs::filesystem_error);
    // symlink_status doesn't follow links, so anything at all under the victim's name would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    // A link occupies the name even when its target is missing, so TryCreate reports false, as it
    // does for an existing file.
    EXPECT_FALSE(SecureFile::TryCreate(link, bytesOf("x")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));

    // A link to an existing file: the write replaces the link, the file behind it is untouched.
    writePlain(victim, "victim's content", 0644);
    EXPECT_THROW(SecureFile::CreateUserOnly(link), fs::filesystem_error);
    SecureFile::WriteAllText(link, "new");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    EXPECT_EQ(readFile(link), "new");
    EXPECT_EQ(readFile(victim), "victim's content");
    EXPECT_EQ(modeOf(victim), 0644u);
}

TEST(SecureFileTest, TryCreateOnlyCreatesAMissingFile) {
    TempFolder folder;
    // The folder "sub" doesn't exist yet; TryCreate has to make it.
    const auto path = folder / "sub" / "actions.key";

    EXPECT_TRUE(SecureFile::TryCreate(path, bytesOf("first")));
    EXPECT_EQ(readFile(path), "first");
    EXPECT_TRUE(SecureFile::IsUserOnly(path));

    // Losing to an existing file is an ordinary result, reported as false, with the first content
    // intact and no temporary file left beside it.
    EXPECT_FALSE(SecureFile::TryCreate(path, bytesOf("second")));
    EXPECT_EQ(readFile(path), "first");
    EXPECT_EQ(namesIn(folder / "sub"), std::set<std::string>{"actions.key"});

    // A folder in the way is a failure, not "a file is already there".
    fs::create_directory(folder / "taken");
    EXPECT_THROW(SecureFile::TryCreate(folder / "taken", bytesOf("x")), fs::filesystem_error);
    EXPECT_EQ(namesIn(folder.Path()), (std::set<std::string>{"sub", "taken"}));
}

TEST(SecureFileTest, RacingTryCreateHasExactlyOneWinner) {
    TempFolder folder;
    const auto path = folder / "actions.key";
    constexpr int Writers = 8;
    std::atomic<int> winners{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < Writers; ++i) {
        // i is captured by value because the loop changes it while threads run; the rest is shared
        // by reference and outlives them, as they are joined below.
        threads.emplace_back([&, i] {
            if (SecureFile::TryCreate(path, bytesOf("writer " + std::to_string(i)))) {
                ++winners;
                winner = i;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(winners.load(), 1);
    // The content must come whole from the thread that was told it won: if winner is 3, the file
    // reads "writer 3". A loser that overwrote or mixed in its text would show here.
    EXPECT_EQ(readFile(path), "writer " + std::to_string(winner.load()));
    EXPECT_EQ(namesIn(folder.Path()), std::set<std::string>{"actions.key"});
}

TEST(SecureFileTest, CreateUserOnlyDirectoryLeavesAnExistingFolderAlone) {
    TempFolder folder;
    UmaskScope mask(022);
    const auto existing = folder / "existing";
    fs::create_directory(existing);
    fs::permissions(existing, static_cast<fs::perms>(0755));

    // The call succeeds without tightening the rights, so success alone doesn't mean that the
    // folder is user-only. A caller that depends on it has to ask IsUserOnly.
    SecureFile::CreateUserOnlyDirectory(existing);
    EXPECT_EQ(modeOf(existing), 0755u);

    // Missing parents get ordinary rights, the folder itself is user-only.
    SecureFile::CreateUserOnlyDirectory(folder / "a" / "b" / "recordings/");
    // The path ended in a slash, which leaves its last component empty. "recordings" must still
    // count as the folder itself and get 0700, not as a parent with 0755.
    EXPECT_EQ(modeOf(folder / "a" / "b"), 0755u);
    EXPECT_EQ(modeOf(folder / "a" / "b" / "recordings"), 0700u);

    // A file of that name is not a folder.
    writePlain(folder / "file", "x", 0600);
    EXPECT_THROW(SecureFile::CreateUserOnlyDirectory(folder / "file"), fs::filesystem_error);
}

TEST(SecureFileTest, CreateUserOnlyRefusesAnExistingFile) {
    TempFolder folder;
    const auto path = folder / "admin.token";
    {
        // The returned object is the open file. It is closed, and its scope ended, before the
        // content is read back.
        auto file = SecureFile::CreateUserOnly(path);
        file.Write(bytesOf("token"));
        file.Close();
    }
    EXPECT_EQ(readFile(path), "token");
    try {
        SecureFile::CreateUserOnly(path);
        FAIL() << "an existing file was created again";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    // The refused call must not have truncated the file on its way to the error.
    EXPECT_EQ(readFile(path), "token");
}

} // namespace
} // namespace Tovra::Bridge::Storage
