/*
 * Checks how BridgeIdentity::LoadOrCreate makes, reads and refuses the bridge.json file in a data
 * folder. Each case works in a fresh TempFolder, loads through the public call and then looks at
 * the file itself, since an existing file must stay untouched whether it is accepted or refused.
 * Refusals are caught by refusalOf and compared by their text and by whether a JSON fault is
 * nested inside.
 */
#include "Pairing/BridgeIdentity.hpp"

#include "Storage/IdentifierPatterns.hpp"
#include "Storage/InvalidDataError.hpp"
#include "Protocol/JsonError.hpp"
#include "support/StateFiles.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace Tovra::Bridge::Pairing {
namespace {

namespace fs = std::filesystem;
using Testing::readFile;
using Testing::TempFolder;
using Testing::writeFile;

// A failed stat is recorded but doesn't stop the test, as ASSERT can't be used in a function that
// returns a value. The zeroed struct then gives the caller defined contents.
struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
}

TEST(BridgeIdentityTest, AMissingFileMakesANewIdWrittenCompact) {
    TempFolder folder;
    const auto identity = BridgeIdentity::LoadOrCreate(folder.Path());
    const std::string& id = identity.BridgeId();
    // "bridge-" takes 7 characters and the random part 16.
    EXPECT_EQ(id.size(), 23u);
    EXPECT_TRUE(Storage::IdentifierPatterns::BridgeIdPattern.IsMatch(id)) << id;
    const fs::path path = folder / "bridge.json";
    // The exact text, with no spaces and no final newline.
    EXPECT_EQ(readFile(path), R"({"bridgeId":")" + id + R"("})");
    // The mask drops the file type bits and keeps the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);

    // Read back ever after; another data folder gets another id.
    EXPECT_EQ(BridgeIdentity::LoadOrCreate(folder.Path()), identity);
    TempFolder other;
    EXPECT_NE(BridgeIdentity::LoadOrCreate(other.Path()).BridgeId(), id);
}

TEST(BridgeIdentityTest, BadFilesAreRefusedWithTheirTexts) {
    const std::string NotValid = " is not a valid bridge identity file";
    const std::string Invalid = ": invalid bridgeId";
    struct Case {
        std::string Text;
        std::string Suffix;
    };
    // NotValid covers text that isn't JSON or has the wrong shape, even where a later duplicate
    // would be good. Invalid covers readable JSON whose final id is missing, null or off the
    // pattern: 15 or 17 characters instead of 16, capitals, the digits 0, 1, 8 and 9, or a
    // trailing newline.
    const std::vector<Case> cases{
        {"", NotValid},
        {"bridge-abcdefghijklmnop", NotValid},
        {R"({"bridgeId":"bridge-abcdefghijklmnop",})", NotValid},
        {R"(["bridge-abcdefghijklmnop"])", NotValid},
        {R"({"bridgeId":5})", NotValid},
        {R"({"bridgeId":7,"bridgeId":"bridge-abcdefghijklmnop"})", NotValid},
        {"null", Invalid},
        {"{}", Invalid},
        {R"({"bridgeId":null})", Invalid},
        {R"({"bridgeId":"bridge-abcdefghijklmnop","bridgeId":null})", Invalid},
        {R"({"bridgeId":"bridge-Abcdefghijklmnop"})", Invalid},
        {R"({"bridgeId":"bridge-abcdefghijklmno"})", Invalid},
        {R"({"bridgeId":"bridge-abcdefghijklmnopq"})", Invalid},
        {R"({"bridgeId":"bridge-abcdefghijklmn01"})", Invalid},
        {R"({"bridgeId":"bridge-abcdefghijklmn89"})", Invalid},
        {R"({"bridgeId":"bridge-abcdefghijklmnop\n"})", Invalid},
        {R"({"bridgeId":"Bridge-abcdefghijklmnop"})", Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        TempFolder folder;
        const fs::path path = folder / "bridge.json";
        writeFile(path, c.Text);
        const auto refusal = Testing::refusalOf([&] { BridgeIdentity::LoadOrCreate(folder.Path()); });
        EXPECT_TRUE(refusal) << "loaded";
        // EXPECT_TRUE doesn't stop the test, so the guard avoids reading an empty result and lets
        // the other cases run.
        if (refusal) {
            EXPECT_EQ(refusal->What, path.string() + c.Suffix);
            // Only the NotValid refusals carry a nested JSON fault; a bad id in good JSON has
            // none.
            EXPECT_EQ(refusal->NestedJsonFault, c.Suffix == NotValid);
        }
        EXPECT_EQ(readFile(path), c.Text);
    }
}

TEST(BridgeIdentityTest, ReadingIsLenientAndNeverRewrites) {
    TempFolder folder;
    const fs::path path = folder / "bridge.json";
    // Other members of any kind are ignored; the last "bridgeId" counts; a byte-order mark is fine.
    const std::string text = "\xEF\xBB\xBF"
                             R"({"note":[1,{"x":null}],"bridgeId":null,"bridgeId":"bridge-abcdefghijklmn27"})";
    // 0644 is wider than the 0600 of a new file, so any tightening of the rights would show.
    writeFile(path, text, 0644);
    const auto before = statOf(path);
    EXPECT_EQ(BridgeIdentity::LoadOrCreate(folder.Path()).BridgeId(), "bridge-abcdefghijklmn27");
    // Too wide rights are left as they are: the file holds no secret.
    const auto after = statOf(path);
    // The same inode means the file wasn't replaced by a new one, which equal contents alone
    // couldn't show.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(readFile(path), text);
}

} // namespace
} // namespace Tovra::Bridge::Pairing
