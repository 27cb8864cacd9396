/*
 * Checks a token store that keeps its records in tokens.json and answers lookups from a snapshot
 * in memory. Tests that need a file work in a temporary folder of their own: they load a store,
 * change it, and compare what it answers with the bytes, mode or inode of the file. The text of a
 * created token appears only in the result of Create, while the file holds its SHA-256 digest, so
 * tests must keep that text to look the token up later. Records are either plain, known by name,
 * or scoped to a relay id, whose name is derived from that id. A change has to reach the file
 * before the snapshot shows it, which the failed write and the concurrent readers put to the test.
 */
#include "Mcp/TokenStore.hpp"

#include "Storage/InvalidDataError.hpp"
#include "Protocol/JsonError.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/StateFiles.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace Tovra::Bridge::Mcp {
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

// 2025-03-04T09:05:07.9Z: the stored form drops the fraction.
const UtcTime Now = UtcTime{std::chrono::sys_days{std::chrono::March / 4 / 2025}} + 9h + 5min + 7900ms;
// The text for Now, with .9 s cut off and not rounded up to :08. Expectations for Now + 1h spell
// out 10:05:07, so moving Now means changing those too.
constexpr std::string_view NowText = "2025-03-04T09:05:07Z";

// Relay ids are 22 base64url characters.
constexpr std::string_view StoredRelayA = "AAAAAAAAAAAAAAAAAAAAAA";
// 8 + 8 + 6 = 22 characters, using both - and _, the two base64url characters that are neither
// letters nor digits.
constexpr std::string_view RelayB = "relay_B-relay_B-relayB";

// Well-formed digests with no known token behind them: tests can store and compare them but cannot
// find a token by them. The parentheses matter, since braces would build a two-character string
// from 64 and '1'.
const std::string Digest1(64, '1');
const std::string Digest2(64, '2');

// Keeps the order List gives, because several tests check that order and not just which names are
// present.
std::vector<std::string> listedNames(const TokenStore& store) {
    std::vector<std::string> names;
    for (const auto& entry : store.List()) {
        names.push_back(entry.Name);
    }
    return names;
}

// Builds one token record as compact JSON. Nothing is escaped, so the arguments must not hold
// quotes or backslashes. An empty relay leaves the relayId member out altogether, which makes a
// plain record.
std::string record(std::string_view name, std::string_view sha, std::string_view relay = {}) {
    std::string text = R"({"name":")" + std::string(name) + R"(","sha256":")" + std::string(sha) +
                       R"(","createdAt":"2024-01-01T00:00:00Z")";
    if (!relay.empty()) {
        text += R"(,"relayId":")" + std::string(relay) + "\"";
    }
    return text + "}";
}

// Known SHA-256 vectors (FIPS 180-2): the digest and the scoped name derive from them.
TEST(TokenStoreTest, HashAndScopedNameFollowSha256) {
    EXPECT_EQ(TokenStore::Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(TokenStore::Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A scoped name is "r-" and the first 32 of the 64 hex digits, 34 characters in all, which
    // also fits the rule for ordinary names.
    EXPECT_EQ(TokenStore::ScopedName("abc"), "r-ba7816bf8f01cfea414140de5dae2223");
}

TEST(TokenStoreTest, NoFileMeansAnEmptyStoreAndNothingWritten) {
    TempFolder folder;
    auto store = TokenStore::Load(folder.Path());
    EXPECT_TRUE(store->List().empty());
    // 43 times 'A' has the form of a real token, so this lookup fails for want of a record and not
    // because of its shape.
    EXPECT_FALSE(store->Find(std::string(43, 'A'), false));
    EXPECT_TRUE(namesIn(folder.Path()).empty());
    EXPECT_EQ(store->Path(), folder / "tokens.json");
}

TEST(TokenStoreTest, BadFilesAreRefusedWithTheirTexts) {
    const std::string h1 = Digest1;
    const std::string h2 = Digest2;
    // The correct name for this relay, so the version 1 case that uses it can fail only because a
    // version 1 file may not carry a relay id. The version 2 case named "other" shows the reverse:
    // right version, wrong name.
    const std::string scopedA = TokenStore::ScopedName(StoredRelayA);
    const std::string shortRelay(21, 'A');
    const std::string NotValid = " is not a valid tokens file";
    const std::string Invalid = ": invalid tokens file";
    struct Case {
        std::string Text;
        std::string Suffix;
    };
    // The suffix tells the two kinds of refusal apart. 4294967297 is 2^32 + 1 and would turn into
    // a valid 1 if it were cut to 32 bits, and 1.0 is refused although it equals 1. A bare null
    // document or a null list entry counts as wrong content, while a null member counts as wrong
    // shape. The last two cases share a name and a digest in turn, since both must be unique in a
    // file.
    const std::vector<Case> cases{
        // Not JSON, or not of the file's shape.
        {"", NotValid},
        {"tokens", NotValid},
        {R"({"version":1,"tokens":[],})", NotValid},
        {R"({"version":1,"tokens":[]} // note)", NotValid},
        {R"({"version":1,"tokens":[]} {})", NotValid},
        {"[]", NotValid},
        {R"({"tokens":[]})", NotValid},
        {R"({"version":1})", NotValid},
        {R"({"version":1,"tokens":[],"extra":0})", NotValid},
        {R"({"version":null,"tokens":[]})", NotValid},
        {R"({"version":"1","tokens":[]})", NotValid},
        {R"({"version":1.0,"tokens":[]})", NotValid},
        {R"({"version":4294967297,"tokens":[]})", NotValid},
        {R"({"version":1,"tokens":null})", NotValid},
        {R"({"version":1,"tokens":[1]})", NotValid},
        {R"({"version":1,"tokens":[{"name":"a","sha256":")" + h1 + R"(","createdAt":"x","note":1}]})", NotValid},
        {R"({"version":1,"tokens":[{"name":"a","sha256":")" + h1 + R"("}]})", NotValid},
        {R"({"version":1,"tokens":[{"name":null,"sha256":")" + h1 + R"(","createdAt":"x"}]})", NotValid},
        // A null in a shadowed occurrence is still a null.
        {R"({"version":1,"tokens":[{"name":null,"name":"a","sha256":")" + h1 + R"(","createdAt":"x"}]})", NotValid},
        {R"({"version":1,"tokens":[{"name":"a","sha256":")" + h1 + R"(","createdAt":"x","relayId":7}]})", NotValid},
        // Right shape, wrong content.
        {"null", Invalid},
        {R"({"version":0,"tokens":[]})", Invalid},
        {R"({"version":3,"tokens":[]})", Invalid},
        {R"({"version":1,"tokens":[null]})", Invalid},
        {R"({"version":1,"tokens":[)" + record("Upper", h1) + "]}", Invalid},
        {R"({"version":1,"tokens":[)" + record(std::string(65, 'a'), h1) + "]}", Invalid},
        {R"({"version":1,"tokens":[)" + record("a", std::string(64, 'A')) + "]}", Invalid},
        {R"({"version":1,"tokens":[)" + record("a", h1.substr(1)) + "]}", Invalid},
        {R"({"version":1,"tokens":[)" + record(scopedA, h1, StoredRelayA) + "]}", Invalid},
        {R"({"version":2,"tokens":[)" + record("other", h1, StoredRelayA) + "]}", Invalid},
        {R"({"version":2,"tokens":[)" + record(TokenStore::ScopedName(shortRelay), h1, shortRelay) + "]}", Invalid},
        {R"({"version":1,"tokens":[)" + record("a", h1) + "," + record("a", h2) + "]}", Invalid},
        {R"({"version":1,"tokens":[)" + record("a", h1) + "," + record("b", h1) + "]}", Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        TempFolder folder;
        const fs::path path = folder / "tokens.json";
        writeFile(path, c.Text);
        const auto refusal = Testing::refusalOf([&] { TokenStore::Load(folder.Path()); });
        EXPECT_TRUE(refusal) << "loaded";
        // The check above does not end the test, so the details are read only when there is a
        // refusal; the file comparison below runs either way.
        if (refusal) {
            EXPECT_EQ(refusal->What, path.string() + c.Suffix);
            // A JSON fault travels along as the cause.
            EXPECT_EQ(refusal->NestedJsonFault, c.Suffix == NotValid);
        }
        // A broken file is never rewritten or dropped.
        EXPECT_EQ(readFile(path), c.Text);
    }
}

TEST(TokenStoreTest, LenientCornersOfTheFileAreAccepted) {
    // In the second text the version read is 1, since the later member wins over the 3, which
    // would be refused. The third is the counterpart of the refused scoped records: version 2, a
    // 22-character relay id and the name derived from it.
    const std::vector<std::string> texts{
        // A null relay id is an absent one, even in a version 1 file.
        R"({"version":1,"tokens":[{"name":"a","sha256":")" + Digest1 + R"(","createdAt":"x","relayId":null}]})",
        // The last of a repeated member counts; a byte-order mark is skipped; members in any order.
        "\xEF\xBB\xBF"
        R"({"tokens":[],"version":3,"version":1})",
        R"({"version":2,"tokens":[)" + record(TokenStore::ScopedName(StoredRelayA), Digest1, StoredRelayA) + "]}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        TempFolder folder;
        writeFile(folder / "tokens.json", text);
        EXPECT_NO_THROW(TokenStore::Load(folder.Path()));
    }
}

TEST(TokenStoreTest, FileBytesAreExact) {
    TempFolder folder;
    auto store = TokenStore::Load(folder.Path());
    // Created in reverse order of name, so the expected bytes show that a change writes the
    // records sorted by name and not by age.
    const auto b = store->Create("bot-b", false, Now);
    const auto a = store->Create("agent_a", false, Now + 1h);
    ASSERT_EQ(b.Outcome, TokenStore::CreateOutcome::Created);
    ASSERT_EQ(a.Outcome, TokenStore::CreateOutcome::Created);
    // The layout is fixed down to the byte: CRLF line ends, two-space steps and no line end after
    // the last brace. A plain record has no relayId member, not even a null one.
    EXPECT_EQ(readFile(folder / "tokens.json"), "{\r\n"
                                                "  \"version\": 1,\r\n"
                                                "  \"tokens\": [\r\n"
                                                "    {\r\n"
                                                "      \"name\": \"agent_a\",\r\n"
                                                "      \"sha256\": \"" +
                                                    TokenStore::Hash(a.Token) +
                                                    "\",\r\n"
                                                    "      \"createdAt\": \"2025-03-04T10:05:07Z\"\r\n"
                                                    "    },\r\n"
                                                    "    {\r\n"
                                                    "      \"name\": \"bot-b\",\r\n"
                                                    "      \"sha256\": \"" +
                                                    TokenStore::Hash(b.Token) +
                                                    "\",\r\n"
                                                    "      \"createdAt\": \"" +
                                                    std::string(NowText) +
                                                    "\"\r\n"
                                                    "    }\r\n"
                                                    "  ]\r\n"
                                                    "}");
    EXPECT_EQ(modeOf(folder / "tokens.json"), 0600u);

    ASSERT_TRUE(store->Revoke("agent_a"));
    ASSERT_TRUE(store->Revoke("bot-b"));
    // Revoking the last token leaves a file with an empty list instead of removing the file.
    EXPECT_EQ(readFile(folder / "tokens.json"), "{\r\n  \"version\": 1,\r\n  \"tokens\": []\r\n}");

    // A relay id makes it a version 2 file.
    ASSERT_EQ(store->ReplaceScoped(StoredRelayA, Digest1, Now), TokenStore::ReplaceOutcome::Done);
    // The version is chosen anew at each write from the records present: the empty file just
    // before was version 1, and one scoped record makes it 2. Its relayId comes last.
    EXPECT_EQ(readFile(folder / "tokens.json"), "{\r\n"
                                                "  \"version\": 2,\r\n"
                                                "  \"tokens\": [\r\n"
                                                "    {\r\n"
                                                "      \"name\": \"r-" +
                                                    TokenStore::Hash(StoredRelayA).substr(0, 32) +
                                                    "\",\r\n"
                                                    "      \"sha256\": \"" +
                                                    Digest1 +
                                                    "\",\r\n"
                                                    "      \"createdAt\": \"2025-03-04T09:05:07Z\",\r\n"
                                                    "      \"relayId\": \"AAAAAAAAAAAAAAAAAAAAAA\"\r\n"
                                                    "    }\r\n"
                                                    "  ]\r\n"
                                                    "}");
}

TEST(TokenStoreTest, CreateRotateAndNames) {
    TempFolder folder;
    auto store = TokenStore::Load(folder.Path());

    // A name has 1 to 64 characters and does not start with _ or -, though both are accepted
    // further in, as in "agent_a" and "bot-b". "a\n" guards against a pattern match that lets a
    // final line break through, and 65 is one over the limit that the 64 times 'z' below just
    // meets.
    for (const std::string& name :
         std::vector<std::string>{"", "Agent", "_a", "-a", "a b", "é", "a\n", std::string(65, 'a')}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(store->Create(name, false, Now).Outcome, TokenStore::CreateOutcome::InvalidName);
    }
    // A refused name must not cause a write, so the file does not exist yet.
    EXPECT_FALSE(fs::exists(folder / "tokens.json"));
    EXPECT_EQ(store->Create(std::string(64, 'z'), false, Now).Outcome, TokenStore::CreateOutcome::Created);

    const auto first = store->Create("agent", false, Now);
    ASSERT_EQ(first.Outcome, TokenStore::CreateOutcome::Created);
    // 43 base64url characters carry 43 * 6 = 258 bits: 32 bytes and two spare bits, without
    // padding.
    EXPECT_EQ(first.Token.size(), 43u);
    EXPECT_EQ(store->Find(first.Token, false), (TokenStore::Match{"agent", std::nullopt}));

    // Taken without rotate: the old token keeps working.
    const auto again = store->Create("agent", false, Now);
    EXPECT_EQ(again.Outcome, TokenStore::CreateOutcome::NameTaken);
    // No token text comes back with a refusal, so a caller has to look at Outcome before using
    // Token.
    EXPECT_TRUE(again.Token.empty());
    EXPECT_TRUE(store->Find(first.Token, false));

    // Rotate: the old token stops working at once.
    const auto rotated = store->Create("agent", true, Now + 1h);
    ASSERT_EQ(rotated.Outcome, TokenStore::CreateOutcome::Created);
    EXPECT_FALSE(store->Find(first.Token, false));
    EXPECT_EQ(store->Find(rotated.Token, false), (TokenStore::Match{"agent", std::nullopt}));
    // "agent" sorts before the name of 64 times 'z', so it is in front. Rotation also moves
    // createdAt to the time of the rotation.
    EXPECT_EQ(store->List().front(), (TokenStore::ListEntry{"agent", "2025-03-04T10:05:07Z"}));

    // A relay-scoped token cannot be rotated by name.
    ASSERT_EQ(store->ReplaceScoped(StoredRelayA, Digest1, Now), TokenStore::ReplaceOutcome::Done);
    EXPECT_EQ(store->Create(TokenStore::ScopedName(StoredRelayA), true, Now).Outcome, TokenStore::CreateOutcome::NameTaken);
}

TEST(TokenStoreTest, FindTakesOnlyCanonicalTokensAndHonoursRelayOnly) {
    TempFolder folder;
    auto store = TokenStore::Load(folder.Path());
    const std::string token = store->Create("agent", false, Now).Token;
    // The scoped token's text is known here only through its digest.
    const std::string scopedToken = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA";
    // The store gets only the digest, so finding this token below means that Find hashes the text
    // it is given and compares digests. The text ends in 'A', whose six bits are zero, which
    // leaves the two spare bits clear as the canonical form demands.
    ASSERT_EQ(store->ReplaceScoped(StoredRelayA, TokenStore::Hash(scopedToken), Now), TokenStore::ReplaceOutcome::Done);

    EXPECT_TRUE(store->Find(token, false));
    // With true, Find answers only for relay-scoped tokens, so a valid plain token is a miss. With
    // false both kinds are found, and the match carries the relay id of a scoped one.
    EXPECT_FALSE(store->Find(token, true));
    EXPECT_EQ(store->Find(scopedToken, true), (TokenStore::Match{TokenStore::ScopedName(StoredRelayA), std::string(StoredRelayA)}));
    EXPECT_EQ(store->Find(scopedToken, false),
              (TokenStore::Match{TokenStore::ScopedName(StoredRelayA), std::string(StoredRelayA)}));

    // A missing token is a plain miss and no error. Nothing is trimmed or repaired either: one
    // character short, padding and a leading space all miss.
    EXPECT_FALSE(store->Find(std::nullopt, false));
    EXPECT_FALSE(store->Find(token.substr(1), false));
    EXPECT_FALSE(store->Find(token + "=", false));
    EXPECT_FALSE(store->Find(" " + token, false));
    // "BB...BB" + "B" is the same length but not canonical (unused low bits set).
    EXPECT_FALSE(store->Find("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", false));
    // A presented digest is not a token.
    EXPECT_FALSE(store->Find(TokenStore::Hash(token), false));
}

TEST(TokenStoreTest, ReplaceScopedConflictsAndReplacement) {
    TempFolder folder;
    auto store = TokenStore::Load(folder.Path());
    const std::string unscoped = store->Create("agent", false, Now).Token;
    const std::string unscopedDigest = TokenStore::Hash(unscoped);

    // The inner catch checks the message and throws again so that EXPECT_THROW can check the type;
    // without the second throw the test would fail. Each of the two calls has just one bad
    // argument, so the message shows which check refused it.
    EXPECT_THROW(
        {
            try {
                store->ReplaceScoped("short", Digest1, Now);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "not a relayId");
                throw;
            }
        },
        std::invalid_argument);
    EXPECT_THROW(
        {
            try {
                // 64 times 'F' has the right length and is valid hex, so only its upper case is at
                // fault.
                store->ReplaceScoped(StoredRelayA, std::string(64, 'F'), Now);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "not a lower-case hex SHA-256");
                throw;
            }
        },
        std::invalid_argument);

    ASSERT_EQ(store->ReplaceScoped(StoredRelayA, Digest1, Now), TokenStore::ReplaceOutcome::Done);

    // The same digest for the same relay: nothing is written.
    const ino_t before = inodeOf(folder / "tokens.json");
    EXPECT_FALSE(store->WouldConflict(StoredRelayA, Digest1));
    EXPECT_EQ(store->ReplaceScoped(StoredRelayA, Digest1, Now + 1h), TokenStore::ReplaceOutcome::Done);
    // This relies on a write putting a new file in place of the old one, which changes the inode.
    // Comparing bytes would not notice a rewrite with the same content.
    EXPECT_EQ(inodeOf(folder / "tokens.json"), before);
    // The time is still Now and not Now + 1h, so repeating a digest does not refresh the record.
    // The scoped record is last because "agent" sorts before "r-".
    EXPECT_EQ(store->List().back().CreatedAt, NowText);

    // A digest held by another relay or by an unscoped token conflicts.
    for (const std::string& digest : {Digest1, unscopedDigest}) {
        // WouldConflict asks the same question as ReplaceScoped without changing anything, so the
        // two are checked in pairs and have to agree.
        EXPECT_TRUE(store->WouldConflict(RelayB, digest));
        EXPECT_EQ(store->ReplaceScoped(RelayB, digest, Now), TokenStore::ReplaceOutcome::Conflict);
    }
    // So does the relay's scoped name held by a token that is not scoped to it.
    ASSERT_EQ(store->Create(TokenStore::ScopedName(RelayB), false, Now).Outcome, TokenStore::CreateOutcome::Created);
    EXPECT_TRUE(store->WouldConflict(RelayB, Digest2));
    EXPECT_EQ(store->ReplaceScoped(RelayB, Digest2, Now), TokenStore::ReplaceOutcome::Conflict);

    // A new digest for the relay replaces its earlier token.
    EXPECT_FALSE(store->WouldConflict(StoredRelayA, Digest2));
    EXPECT_EQ(store->ReplaceScoped(StoredRelayA, Digest2, Now + 1h), TokenStore::ReplaceOutcome::Done);
    // Loading again reads the file, so the count below shows that the earlier record is gone from
    // disk as well as from the snapshot.
    const auto reloaded = TokenStore::Load(folder.Path());
    std::size_t scopedToA = 0;
    for (const auto& entry : reloaded->List()) {
        scopedToA += entry.Name == TokenStore::ScopedName(StoredRelayA) ? 1 : 0;
    }
    EXPECT_EQ(scopedToA, 1u);
    EXPECT_FALSE(store->WouldConflict("CCCCCCCCCCCCCCCCCCCCCC", Digest1)); // Digest1 is free again
    // Replacing a scoped token, and the refused attempts to take its digest, leave the plain token
    // working.
    EXPECT_TRUE(store->Find(unscoped, false));
}

TEST(TokenStoreTest, RevocationsReportAndWriteOnlyOnChange) {
    TempFolder folder;
    auto store = TokenStore::Load(folder.Path());
    const std::string agent = store->Create("agent", false, Now).Token;
    ASSERT_EQ(store->ReplaceScoped(StoredRelayA, Digest1, Now), TokenStore::ReplaceOutcome::Done);
    ASSERT_EQ(store->ReplaceScoped(RelayB, Digest2, Now), TokenStore::ReplaceOutcome::Done);
    const ino_t before = inodeOf(folder / "tokens.json");

    // A name that could not be created is simply not found, and "AGENT" does not match "agent".
    EXPECT_FALSE(store->Revoke("nobody"));
    EXPECT_FALSE(store->Revoke("AGENT"));
    EXPECT_FALSE(store->RevokeByRelayId("CCCCCCCCCCCCCCCCCCCCCC"));
    std::vector<std::string> asked;
    // The callback returns true for a relay that still exists, and its token is kept. The result
    // is the number of tokens removed, here 0.
    EXPECT_EQ(store->RevokeOrphans([&](std::string_view relay) {
        asked.emplace_back(relay);
        return true;
    }),
              0u);
    EXPECT_EQ(asked.size(), 2u); // only relay-scoped tokens are asked about
    // Three revocations that matched nothing and one that kept everything must not have written
    // the file.
    EXPECT_EQ(inodeOf(folder / "tokens.json"), before);

    // Only StoredRelayA is reported as existing, so the token of RelayB goes and the count is 1.
    // "agent" has no relay id and stays.
    EXPECT_EQ(store->RevokeOrphans([](std::string_view relay) { return relay == StoredRelayA; }), 1u);
    EXPECT_EQ(listedNames(*store), (std::vector<std::string>{"agent", TokenStore::ScopedName(StoredRelayA)}));
    EXPECT_TRUE(store->RevokeByRelayId(StoredRelayA));
    EXPECT_TRUE(store->Revoke("agent"));
    EXPECT_FALSE(store->Find(agent, false));
    EXPECT_TRUE(TokenStore::Load(folder.Path())->List().empty());

    try {
        // The store is empty by now, so there is no record to call the empty function for: the
        // argument has to be checked up front. ADD_FAILURE covers a call that returns, which the
        // catch alone would let pass.
        store->RevokeOrphans({});
        ADD_FAILURE() << "an empty test was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "hasTarget is required");
    }
}

TEST(TokenStoreTest, ListKeepsFileOrderUntilTheFirstChange) {
    TempFolder folder;
    writeFile(folder / "tokens.json",
              R"({"version":1,"tokens":[)" + record("zeta", Digest1) + "," + record("alpha", Digest2) + "]}");
    auto store = TokenStore::Load(folder.Path());
    // Loading does not sort, so "zeta" stays ahead of "alpha" until a change is written.
    EXPECT_EQ(listedNames(*store), (std::vector<std::string>{"zeta", "alpha"}));
    // A user-only file is used as it is.
    EXPECT_EQ(readFile(folder / "tokens.json"),
              R"({"version":1,"tokens":[)" + record("zeta", Digest1) + "," + record("alpha", Digest2) + "]}");

    // Adding one name reorders the whole list, including the records that were loaded.
    ASSERT_EQ(store->Create("mid", false, Now).Outcome, TokenStore::CreateOutcome::Created);
    EXPECT_EQ(listedNames(*store), (std::vector<std::string>{"alpha", "mid", "zeta"}));
}

TEST(TokenStoreTest, AFileOthersCanReadIsWrittenAgainUserOnlyInFileOrder) {
    TempFolder folder;
    const fs::path path = folder / "tokens.json";
    // Version 2 without any relay id: the rewrite follows the writing rule (version 1).
    writeFile(path, R"({"version":2,"tokens":[)" + record("zeta", Digest1) + "," + record("alpha", Digest2) + "]}",
              0644);

    // Load itself writes here, because the mode 0644 lets others read the digests. The rewrite is
    // no change to the records: their order and createdAt stay, unlike a Create, which sorts.
    auto store = TokenStore::Load(folder.Path());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readFile(path), "{\r\n"
                              "  \"version\": 1,\r\n"
                              "  \"tokens\": [\r\n"
                              "    {\r\n"
                              "      \"name\": \"zeta\",\r\n"
                              "      \"sha256\": \"" +
                                  Digest1 +
                                  "\",\r\n"
                                  "      \"createdAt\": \"2024-01-01T00:00:00Z\"\r\n"
                                  "    },\r\n"
                                  "    {\r\n"
                                  "      \"name\": \"alpha\",\r\n"
                                  "      \"sha256\": \"" +
                                  Digest2 +
                                  "\",\r\n"
                                  "      \"createdAt\": \"2024-01-01T00:00:00Z\"\r\n"
                                  "    }\r\n"
                                  "  ]\r\n"
                                  "}");
    EXPECT_EQ(listedNames(*store), (std::vector<std::string>{"zeta", "alpha"}));
}

TEST(TokenStoreTest, AFailedWriteKeepsTheOldFileAndSnapshot) {
    TempFolder folder;
    const fs::path path = folder / "tokens.json";
    auto store = TokenStore::Load(folder.Path());
    const std::string agent = store->Create("agent", false, Now).Token;
    const std::string before = readFile(path);

    {
        // One byte less than the present file. That stops even the rotation of "agent", whose new
        // file has the same size as the old: the digest is again 64 characters and the time is the
        // same. The limit must end with this block, since the Create at the end has to succeed.
        FileSizeLimit limit(before.size() - 1);
        EXPECT_THROW(store->Create("bigger", false, Now), fs::filesystem_error);
        EXPECT_THROW(store->Create("agent", true, Now), fs::filesystem_error);
        EXPECT_THROW(store->ReplaceScoped(StoredRelayA, Digest1, Now), fs::filesystem_error);
    }
    EXPECT_EQ(readFile(path), before);
    // A failed write leaves no partial or temporary file beside the old one.
    EXPECT_EQ(namesIn(folder.Path()), std::set<std::string>{"tokens.json"});
    // The snapshot must match the untouched file: "bigger" is absent, the old "agent" token still
    // works although its rotation was tried, and Digest1 is not taken.
    EXPECT_EQ(listedNames(*store), std::vector<std::string>{"agent"});
    EXPECT_EQ(store->Find(agent, false), (TokenStore::Match{"agent", std::nullopt}));
    EXPECT_FALSE(store->WouldConflict(StoredRelayA, Digest1));

    // The store is not wedged by the failure.
    EXPECT_EQ(store->Create("bigger", false, Now).Outcome, TokenStore::CreateOutcome::Created);
}

// Readers never see a half-made change while a writer keeps swapping snapshots.
TEST(TokenStoreTest, ReadersRunWhileAWriterSwaps) {
    TempFolder folder;
    auto store = TokenStore::Load(folder.Path());
    const std::string stable = store->Create("stable", false, Now).Token;
    // Only the writing thread uses this string; the readers share just the store, the atomics and
    // the constant `stable`, so it needs no lock.
    std::string rotating = store->Create("rotating", false, Now).Token;

    std::atomic<bool> stop{false};
    std::atomic<int> faults{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // "stable" is not touched by the writer, so a single miss means that a reader saw
                // a store in the middle of a change.
                if (store->Find(stable, false) != TokenStore::Match{"stable", std::nullopt}) {
                    ++faults;
                }
                // The names come from one List call and so from one snapshot. The Find above may
                // have used an earlier one, so the two results are not compared with each other.
                const auto names = listedNames(*store);
                // Every snapshot after a change is sorted, holds "stable" and at most one scoped token.
                if (!std::is_sorted(names.begin(), names.end()) ||
                    std::count(names.begin(), names.end(), "stable") != 1 ||
                    std::count(names.begin(), names.end(), TokenStore::ScopedName(StoredRelayA)) > 1) {
                    ++faults;
                }
                ++reads;
            }
        });
    }
    // No ASSERT while the readers run: the threads must be joined whatever happens.
    for (int round = 0; round < 60; ++round) {
        // Each round rotates the token of the round before, so the old text must miss as soon as
        // Create returns, even with readers running.
        const auto next = store->Create("rotating", true, Now);
        EXPECT_EQ(next.Outcome, TokenStore::CreateOutcome::Created);
        EXPECT_FALSE(store->Find(rotating, false));
        rotating = next.Token;
        // The digest alternates, so no round hits the case where the same digest writes nothing.
        EXPECT_EQ(store->ReplaceScoped(StoredRelayA, round % 2 == 0 ? Digest1 : Digest2, Now),
                  TokenStore::ReplaceOutcome::Done);
        // Revokes in rounds 0, 3 and so on up to 57, so the next round adds the scoped record
        // afresh. The last round is 59, and 59 % 3 = 2, so the record is still there for the final
        // comparison.
        if (round % 3 == 0) {
            EXPECT_TRUE(store->RevokeByRelayId(StoredRelayA));
        }
    }
    stop = true;
    for (auto& reader : readers) {
        // The readers hold references to the locals of this test, so they must have ended before
        // it returns.
        reader.join();
    }
    EXPECT_EQ(faults.load(), 0);
    // Without a single completed read, zero faults would prove nothing.
    EXPECT_GT(reads.load(), 0);
    // The file agrees with the last snapshot.
    EXPECT_EQ(TokenStore::Load(folder.Path())->List(), store->List());
    EXPECT_EQ(store->Find(rotating, false), (TokenStore::Match{"rotating", std::nullopt}));
}

} // namespace
} // namespace Tovra::Bridge::Mcp
