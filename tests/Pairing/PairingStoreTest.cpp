/*
 * Checks how the pairing store reads, changes and writes pairings.json, each time in a fresh
 * temporary folder. Some tests write a file by hand with entry and fileOf and then load it; others
 * start from an empty folder and go through TryAdd, Remove and RemoveIf. Results are read back in
 * memory through TryGet, Contains and Entries, and on disk through the bytes, the mode and the
 * inode, because the map and the file must agree after each call, including calls that fail.
 */
#include "Pairing/PairingStore.hpp"

#include "Storage/InvalidDataError.hpp"
#include "Protocol/JsonError.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/StateFiles.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace Tovra::Bridge::Pairing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::FileSizeLimit;
using Testing::inodeOf;
using Testing::modeOf;
using Testing::namesIn;
using Testing::readFile;
using Testing::TempFolder;
using Testing::writeFile;
using UtcTime = Platform::Clock::UtcTime;

// Works out to 2025-03-04 09:05:07.9 UTC. The fraction is over half a second, so rounding would
// show as second 08 in the stored text.
const UtcTime Now = UtcTime{std::chrono::sys_days{std::chrono::March / 4 / 2025}} + 9h + 5min + 7900ms;

// Secrets with known base64url forms.
std::vector<std::uint8_t> secretOf(std::uint8_t first) {
    // TryAdd demands exactly 32 bytes. They count up from the first one: secretOf(0) holds 0 to 31
    // and secretOf(1) holds 1 to 32.
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}
const std::vector<std::uint8_t> Secret0 = secretOf(0);
// 32 bytes are 256 bits, which take 43 characters of 6 bits without padding. Those carry 258 bits,
// so the last character has two spare bits that must be zero.
constexpr std::string_view Secret0Text = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
const std::vector<std::uint8_t> Secret1 = secretOf(1);
constexpr std::string_view Secret1Text = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";

// ExtB is ExtA reversed. The failed-write test relies on their equal length: swapping one for the
// other keeps the file's size.
constexpr std::string_view ExtA = "abcdefghijklmnopabcdefghijklmnop";
constexpr std::string_view ExtB = "ponmlkjihgfedcbaponmlkjihgfedcba";
constexpr std::string_view RelayExt = "relay:AAAAAAAAAAAAAAAAAAAAAA";

// Pastes its arguments into the JSON unescaped, so they must hold no quote or backslash. The
// defaults make a valid pairing from an id alone, and a case overrides just the part it is about.
std::string entry(std::string_view id, std::string_view secret = Secret0Text, std::string_view ext = ExtA) {
    return R"({"browserInstanceId":")" + std::string(id) + R"(","secret":")" + std::string(secret) +
           R"(","extensionId":")" + std::string(ext) + R"(","pairedAt":"2024-01-01T00:00:00Z"})";
}

// Keeps the entries in the order given and does not check them, so callers can build unsorted
// files and duplicates on purpose. No entries give an empty pairings array.
std::string fileOf(const std::vector<std::string>& entries, int version = 1) {
    std::string text = R"({"version":)" + std::to_string(version) + R"(,"pairings":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        text += (i == 0 ? "" : ",") + entries[i];
    }
    return text + "]}";
}

const PairingStore::Allow Always = [](std::optional<std::string_view>) { return true; };

// Sorts a copy, so that comparisons do not depend on the order in which Entries returns the
// pairings.
std::vector<PairingStore::Entry> sortedEntries(const PairingStore& store) {
    auto entries = store.Entries();
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.BrowserInstanceId < b.BrowserInstanceId; });
    return entries;
}

TEST(PairingStoreTest, NoFileMeansAnEmptyStoreAndNothingWritten) {
    TempFolder folder;
    auto store = PairingStore::Load(folder.Path());
    EXPECT_TRUE(store->Entries().empty());
    EXPECT_FALSE(store->Contains("chrome-abcdefgh"));
    EXPECT_FALSE(store->TryGet("chrome-abcdefgh"));
    EXPECT_TRUE(namesIn(folder.Path()).empty());
}

TEST(PairingStoreTest, BadFilesAreRefusedWithTheirTexts) {
    const std::string NotValid = " is not a valid pairings file";
    const std::string Version = ": unsupported pairings file version";
    const std::string Entry = ": invalid or duplicate pairing entry";
    const std::string secret31 = "AAOZOkFBMzfKZZdNMG2GVpDILoCIAWHOJVkeMnafVg"; // 31 bytes
    struct Case {
        std::string Text;
        std::string Suffix;
    };
    // The shape of the whole file is checked before the version: version 2 with an extra member in
    // a pairing gives NotValid, while version 2 with no pairings gives the version text. A null
    // root counts as an unsupported version, and a null pairing as a bad entry. In the secret that
    // is not canonical the last character is 9, value 61 or binary 111101, where the proper 8 is
    // 60 or 111100; the extra bit falls into the two spare ones.
    const std::vector<Case> cases{
        {"", NotValid},
        {"{", NotValid},
        {"[]", NotValid},
        {R"({"version":1,"pairings":[]} x)", NotValid},
        {R"({"version":1})", NotValid},
        {R"({"pairings":[]})", NotValid},
        {R"({"version":1,"pairings":[],"more":[]})", NotValid},
        {R"({"version":"1","pairings":[]})", NotValid},
        {R"({"version":1e0,"pairings":[]})", NotValid},
        {R"({"version":null,"pairings":[]})", NotValid},
        {R"({"version":1,"pairings":null})", NotValid},
        {R"({"version":1,"pairings":[7]})", NotValid},
        // An extra member in a pairing is a reading fault, also next to an unsupported version.
        {R"({"version":2,"pairings":[{"browserInstanceId":"a-abcdefgh","secret":"x","extensionId":"e","pairedAt":"t","x":1}]})",
         NotValid},
        {R"({"version":1,"pairings":[{"browserInstanceId":"a-abcdefgh","secret":"x","extensionId":"e"}]})", NotValid},
        {R"({"version":1,"pairings":[{"browserInstanceId":"a-abcdefgh","secret":null,"extensionId":"e","pairedAt":"t"}]})",
         NotValid},
        {R"({"version":1,"pairings":[{"browserInstanceId":"a-abcdefgh","secret":"x","extensionId":null,"extensionId":"e","pairedAt":"t"}]})",
         NotValid},
        {"null", Version},
        {fileOf({}, 2), Version},
        {fileOf({}, 0), Version},
        {R"({"version":1,"pairings":[null]})", Entry},
        {fileOf({entry("")}), Entry},
        {fileOf({entry("a-abcdefgh", secret31)}), Entry},
        {fileOf({entry("a-abcdefgh", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9")}), Entry}, // not canonical
        {fileOf({entry("a-abcdefgh", std::string(Secret0Text) + "=")}), Entry},
        {fileOf({entry("a-abcdefgh"), entry("a-abcdefgh", Secret1Text, ExtB)}), Entry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        TempFolder folder;
        const fs::path path = folder / "pairings.json";
        writeFile(path, c.Text, 0644);
        const auto refusal = Testing::refusalOf([&] { PairingStore::Load(folder.Path()); });
        // EXPECT and not ASSERT, so that one file that loads by mistake does not stop the
        // remaining cases.
        EXPECT_TRUE(refusal) << "loaded";
        if (refusal) {
            EXPECT_EQ(refusal->What, path.string() + c.Suffix);
            EXPECT_EQ(refusal->NestedJsonFault, c.Suffix == NotValid);
        }
        // The file is left untouched, even though others can read it.
        EXPECT_EQ(readFile(path), c.Text);
        // Load tightens the mode of a file it accepts, as a later test shows, but a refused file
        // keeps its own.
        EXPECT_EQ(modeOf(path), 0644u);
    }
}

TEST(PairingStoreTest, FileBytesAreExactAndOrderedByInstanceId) {
    TempFolder folder;
    auto store = PairingStore::Load(folder.Path());
    // zeta goes in first, so finding alpha first in the file shows that insertion order is not
    // kept.
    ASSERT_TRUE(store->TryAdd("zeta-abcdefgh", Secret1, ExtB, Now + 1h, Always, false).Added);
    // 09:05:07.9 is stored as 09:05:07: fractions are dropped, not rounded.
    ASSERT_TRUE(store->TryAdd("alpha-abcdefgh", Secret0, ExtA, Now, Always, false).Added);
    // Lines end in CRLF, the indent is two spaces, and nothing follows the last brace. The whole
    // text is compared, so a change in member order or spacing fails here.
    const std::string expected = "{\r\n"
                                 "  \"version\": 1,\r\n"
                                 "  \"pairings\": [\r\n"
                                 "    {\r\n"
                                 "      \"browserInstanceId\": \"alpha-abcdefgh\",\r\n"
                                 "      \"secret\": \"AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3\",\r\n"
                                 "      \"extensionId\": \"abcdefghijklmnopabcdefghijklmnop\",\r\n"
                                 "      \"pairedAt\": \"2025-03-04T09:05:07Z\"\r\n"
                                 "    },\r\n"
                                 "    {\r\n"
                                 "      \"browserInstanceId\": \"zeta-abcdefgh\",\r\n"
                                 "      \"secret\": \"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA\",\r\n"
                                 "      \"extensionId\": \"ponmlkjihgfedcbaponmlkjihgfedcba\",\r\n"
                                 "      \"pairedAt\": \"2025-03-04T10:05:07Z\"\r\n"
                                 "    }\r\n"
                                 "  ]\r\n"
                                 "}";
    EXPECT_EQ(readFile(folder / "pairings.json"), expected);
    EXPECT_EQ(modeOf(folder / "pairings.json"), 0600u);

    ASSERT_TRUE(store->Remove("alpha-abcdefgh"));
    ASSERT_TRUE(store->Remove("zeta-abcdefgh"));
    // Removing the last pairing leaves a file with an empty list; the file is not deleted.
    EXPECT_EQ(readFile(folder / "pairings.json"), "{\r\n  \"version\": 1,\r\n  \"pairings\": []\r\n}");
}

TEST(PairingStoreTest, AFileOthersCanReadIsWrittenAgainUserOnlyAndOrdered) {
    TempFolder folder;
    const fs::path path = folder / "pairings.json";
    // A byte-order mark and repeated members are fine; the last one counts.
    writeFile(path, "\xEF\xBB\xBF" + fileOf({entry("zeta-abcdefgh", Secret1Text, ExtB), entry("alpha-abcdefgh")}, 1),
              0640);
    // Mode 0640 lets the group read the secrets, so Load writes the file again with 0600. The
    // one-line input comes out indented, without the byte-order mark and with alpha moved before
    // zeta, while the pairedAt values stay as they were.
    auto store = PairingStore::Load(folder.Path());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readFile(path), "{\r\n"
                              "  \"version\": 1,\r\n"
                              "  \"pairings\": [\r\n"
                              "    {\r\n"
                              "      \"browserInstanceId\": \"alpha-abcdefgh\",\r\n"
                              "      \"secret\": \"AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3\",\r\n"
                              "      \"extensionId\": \"abcdefghijklmnopabcdefghijklmnop\",\r\n"
                              "      \"pairedAt\": \"2024-01-01T00:00:00Z\"\r\n"
                              "    },\r\n"
                              "    {\r\n"
                              "      \"browserInstanceId\": \"zeta-abcdefgh\",\r\n"
                              "      \"secret\": \"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA\",\r\n"
                              "      \"extensionId\": \"ponmlkjihgfedcbaponmlkjihgfedcba\",\r\n"
                              "      \"pairedAt\": \"2024-01-01T00:00:00Z\"\r\n"
                              "    }\r\n"
                              "  ]\r\n"
                              "}");
    const auto pairing = store->TryGet("zeta-abcdefgh");
    ASSERT_TRUE(pairing);
    EXPECT_TRUE(std::ranges::equal(pairing->Secret.Bytes(), Secret1));
    EXPECT_EQ(pairing->ExtensionId, ExtB);

    // A user-only file is read as it is and not written again.
    TempFolder other;
    const std::string text = R"({"version":1,"version":1,"pairings":[)" + entry("b-abcdefgh") + "]}";
    writeFile(other / "pairings.json", text);
    // A file replaced through a rename would show another inode even with equal bytes, and a write
    // in place would show in the text, so both are compared.
    const ino_t before = inodeOf(other / "pairings.json");
    EXPECT_TRUE(PairingStore::Load(other.Path())->Contains("b-abcdefgh"));
    EXPECT_EQ(inodeOf(other / "pairings.json"), before);
    EXPECT_EQ(readFile(other / "pairings.json"), text);
}

TEST(PairingStoreTest, TryAddAsksAllowAndReportsThePreviousPairing) {
    TempFolder folder;
    auto store = PairingStore::Load(folder.Path());
    std::vector<std::optional<std::string>> asked;
    // Copies the view into a string of its own, so the list stays valid whatever the store does
    // with its text after the call.
    const PairingStore::Allow record = [&](std::optional<std::string_view> existing) {
        asked.emplace_back(existing ? std::optional<std::string>(std::string(*existing)) : std::nullopt);
        return true;
    };

    // Allow is asked even when the id is new; it then gets nullopt, and no previous extension is
    // reported.
    auto first = store->TryAdd("chrome-abcdefgh", Secret0, ExtA, Now, record, false);
    EXPECT_TRUE(first.Added);
    EXPECT_FALSE(first.PreviousExtensionId);

    // Another local extension replaces it when allowed, and the old one is reported.
    auto second = store->TryAdd("chrome-abcdefgh", Secret1, ExtB, Now, record, false);
    EXPECT_TRUE(second.Added);
    EXPECT_EQ(second.PreviousExtensionId, std::string(ExtA));
    EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{std::nullopt, std::string(ExtA)}));
    auto pairing = store->TryGet("chrome-abcdefgh");
    ASSERT_TRUE(pairing);
    EXPECT_TRUE(std::ranges::equal(pairing->Secret.Bytes(), Secret1));
    EXPECT_EQ(pairing->ExtensionId, ExtB);

    // Refused: nothing changes and nothing is written, the previous pairing is still reported.
    const ino_t before = inodeOf(folder / "pairings.json");
    auto refused = store->TryAdd(
        "chrome-abcdefgh", Secret0, ExtA, Now, [](auto) { return false; }, false);
    EXPECT_FALSE(refused.Added);
    EXPECT_EQ(refused.PreviousExtensionId, std::string(ExtB));
    EXPECT_EQ(inodeOf(folder / "pairings.json"), before);
    EXPECT_EQ(store->TryGet("chrome-abcdefgh")->ExtensionId, ExtB);
}

TEST(PairingStoreTest, ExclusiveAddDropsOtherBrowsersOfTheSameExtensionIdInOneWrite) {
    TempFolder folder;
    auto store = PairingStore::Load(folder.Path());
    ASSERT_TRUE(store->TryAdd("old-abcdefgh", Secret0, RelayExt, Now, Always, false).Added);
    ASSERT_TRUE(store->TryAdd("local-abcdefgh", Secret0, ExtA, Now, Always, false).Added);
    // The last argument makes this add exclusive: old-abcdefgh has the same extension id and goes,
    // while local-abcdefgh has another one and stays.
    ASSERT_TRUE(store->TryAdd("new-abcdefgh", Secret1, RelayExt, Now, Always, true).Added);

    const std::vector<PairingStore::Entry> expected{{"local-abcdefgh", std::string(ExtA)},
                                                    {"new-abcdefgh", std::string(RelayExt)}};
    EXPECT_EQ(sortedEntries(*store), expected);
    EXPECT_EQ(sortedEntries(*PairingStore::Load(folder.Path())), expected);
}

TEST(PairingStoreTest, RemoveAndRemoveIf) {
    TempFolder folder;
    auto store = PairingStore::Load(folder.Path());
    ASSERT_TRUE(store->TryAdd("relayed-abcdefgh", Secret0, RelayExt, Now, Always, false).Added);
    ASSERT_TRUE(store->TryAdd("local-abcdefgh", Secret1, ExtA, Now, Always, false).Added);
    const ino_t before = inodeOf(folder / "pairings.json");

    // RemoveIf needs both ids to match exactly. The first call differs in the tail of the
    // extension id, the second only in the case of its prefix, and the third names an instance
    // that is not stored. None of them may write the file.
    EXPECT_FALSE(store->RemoveIf("relayed-abcdefgh", "relay:BBBBBBBBBBBBBBBBBBBBBB"));
    EXPECT_FALSE(store->RemoveIf("relayed-abcdefgh", "RELAY:AAAAAAAAAAAAAAAAAAAAAA"));
    EXPECT_FALSE(store->RemoveIf("nobody-abcdefgh", RelayExt));
    EXPECT_FALSE(store->Remove("nobody-abcdefgh"));
    EXPECT_FALSE(store->Remove("LOCAL-abcdefgh"));
    EXPECT_EQ(inodeOf(folder / "pairings.json"), before);

    EXPECT_TRUE(store->RemoveIf("relayed-abcdefgh", RelayExt));
    EXPECT_FALSE(store->Contains("relayed-abcdefgh"));
    EXPECT_TRUE(store->Remove("local-abcdefgh"));
    EXPECT_TRUE(store->Entries().empty());
    EXPECT_TRUE(PairingStore::Load(folder.Path())->Entries().empty());
}

TEST(PairingStoreTest, ArgumentErrorsAreRaisedWithTheirTexts) {
    TempFolder folder;
    auto store = PairingStore::Load(folder.Path());
    const std::vector<std::uint8_t> short31(31);
    // Gives the message of an invalid_argument, or a fixed text when the call goes through. An
    // exception of another type is not caught and fails the test.
    const auto textOf = [&](auto call) -> std::string {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "no error";
    };
    // The braces make an empty Allow. Each of these calls spoils one argument only, so the message
    // can come from no other.
    EXPECT_EQ(textOf([&] { store->TryAdd("a-abcdefgh", Secret0, ExtA, Now, {}, false); }), "allow is required");
    EXPECT_EQ(textOf([&] { store->TryAdd("", Secret0, ExtA, Now, Always, false); }), "browserInstanceId is required");
    EXPECT_EQ(textOf([&] { store->TryAdd("a-abcdefgh", short31, ExtA, Now, Always, false); }),
              "secret must be 32 bytes");
    EXPECT_TRUE(namesIn(folder.Path()).empty());
}

TEST(PairingStoreTest, AFailedWriteKeepsTheOldFileAndMap) {
    TempFolder folder;
    const fs::path path = folder / "pairings.json";
    auto store = PairingStore::Load(folder.Path());
    ASSERT_TRUE(store->TryAdd("a-abcdefgh", Secret0, ExtA, Now, Always, false).Added);
    const std::string before = readFile(path);
    {
        // One byte less than the current file fails both adds. Adding b makes the text longer.
        // Replacing a keeps its length, since the secrets, the extension ids and the times are
        // equally long, so that text is exactly one byte over the limit.
        FileSizeLimit limit(before.size() - 1);
        EXPECT_THROW(store->TryAdd("b-abcdefgh", Secret1, ExtB, Now, Always, false), fs::filesystem_error);
        EXPECT_THROW(store->TryAdd("a-abcdefgh", Secret1, ExtB, Now, Always, false), fs::filesystem_error);
    }
    EXPECT_EQ(readFile(path), before);
    // A failed write may leave no helper file behind.
    EXPECT_EQ(namesIn(folder.Path()), std::set<std::string>{"pairings.json"});
    // The map must not run ahead of the disk: b is absent, and a keeps its first secret and
    // extension id although a replacement was tried.
    EXPECT_FALSE(store->Contains("b-abcdefgh"));
    const auto pairing = store->TryGet("a-abcdefgh");
    ASSERT_TRUE(pairing);
    EXPECT_TRUE(std::ranges::equal(pairing->Secret.Bytes(), Secret0));
    EXPECT_EQ(pairing->ExtensionId, ExtA);
}

} // namespace
} // namespace Tovra::Bridge::Pairing
