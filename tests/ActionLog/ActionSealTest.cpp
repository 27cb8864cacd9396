// The signing key, the signed export and its offline check, with tampering from outside.

#include "ActionLog/ActionSeal.hpp"

#include "ActionLog/ActionLogCore.hpp"
#include "ActionLog/ActionLogReader.hpp"
#include "ActionLog/ActionLogTestSupport.hpp"
#include "Platform/ManualClock.hpp"
#include "Protocol/RawJson.hpp"
#include "support/TempFolder.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace Tovra::Bridge::ActionLog {
namespace {

using namespace std::chrono_literals;
using Seal = ActionSeal::Seal;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("not found: " + from);
    return text.replace(at, from.size(), to);
}

class ActionSealTest : public ::testing::Test {
protected:
    ActionSealTest() {
        ActionLogCore core(folder / "actions", std::make_shared<DiskActionFiles>(DiskActionFiles::DefaultReadCap),
                           clock);
        core.Recover();
        for (int i = 0; i < 4; ++i) {
            if (!core.Write(Testing::MakeEntry(clock->UtcNow()), 0)) throw std::runtime_error("not written");
            clock->Advance(1h);
        }
        lines = ActionLogReader::ReadAll(DiskActionFiles(DiskActionFiles::DefaultReadCap), folder / "actions",
                                         std::nullopt, std::nullopt);
        key = ActionSeal::LoadOrCreateKey(folder.Path()).Key;
        from = ActionText::ParseDay("2025-01-01");
        exported = ActionSeal::Export(lines, from, std::nullopt, clock->UtcNow(), *key);
    }

    // The export's lines with the seal line last, and the seal itself.
    std::vector<std::string> Parts(const std::string& content) const { return ActionChain::Split(content).Items; }
    // `lines` sealed again with `signer`: what someone holding another key can make.
    std::string Resealed(const std::vector<std::string>& sealedLines, const ActionKey& signer) const {
        return ActionSeal::Export(sealedLines, from, std::nullopt, clock->UtcNow(), signer);
    }

    Bridge::Testing::TempFolder folder;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    std::vector<std::string> lines;
    std::optional<ActionKey> key;
    std::optional<ActionText::Day> from;
    std::string exported;
};

TEST_F(ActionSealTest, AnExportVerifiesWithItsRangeAndTheKeysFingerprint) {
    const auto check = ActionSeal::VerifyOrCancel(exported);
    EXPECT_TRUE(check.Ok) << check.Reason;
    EXPECT_EQ(check.Reason, "valid");
    EXPECT_EQ(check.Count, 4);
    EXPECT_EQ(check.From, "2025-01-01");
    EXPECT_EQ(check.To, std::nullopt);
    EXPECT_EQ(check.Made, "2025-01-01T04:00:00Z");
    EXPECT_EQ(check.Fingerprint, key->Fingerprint());
    EXPECT_TRUE(std::regex_match(*check.Fingerprint, std::regex("([0-9a-f]{4} ){15}[0-9a-f]{4}")));

    // The seal line: members in order, "+" of the base64 texts escaped, "/" and "=" as they are.
    const auto sealLine = Parts(exported).back();
    EXPECT_TRUE(sealLine.starts_with(R"({"seal":{"v":1,"made":"2025-01-01T04:00:00Z","from":"2025-01-01","to":null,)"
                                     R"("anchor":")"))
        << sealLine;
    EXPECT_EQ(sealLine.find('+'), std::string::npos);
    const auto seal = ActionSeal::TryReadSeal(sealLine);
    ASSERT_TRUE(seal);
    EXPECT_EQ(ActionSeal::SealLine(*seal), sealLine);
    EXPECT_EQ(ActionSeal::TryDecodeBase64(seal->Key), key->PublicKeyInfo());

    // No line feed after the seal: still valid.
    EXPECT_TRUE(ActionSeal::VerifyOrCancel(exported.substr(0, exported.size() - 1)).Ok);
}

TEST_F(ActionSealTest, TamperingFailsAtItsOwnStep) {
    auto parts = Parts(exported);
    const auto sealLine = parts.back();
    const auto joined = [](const std::vector<std::string>& items) {
        std::string out;
        for (const auto& item : items) out += item + "\n";
        return out;
    };
    const auto without = [&](std::size_t index) {
        auto copy = parts;
        copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(index));
        return joined(copy);
    };
    // One more valid chain line before the seal.
    ActionLogCore more(folder / "actions", std::make_shared<DiskActionFiles>(DiskActionFiles::DefaultReadCap), clock);
    more.Recover();
    ASSERT_TRUE(more.Write(Testing::MakeEntry(clock->UtcNow()), 0));
    auto longer = parts;
    longer.insert(longer.end() - 1, ActionLogReader::ReadAll(DiskActionFiles(DiskActionFiles::DefaultReadCap),
                                                             folder / "actions", std::nullopt, std::nullopt)
                                        .back());
    auto otherSig = parts;
    otherSig.back() = replaced(sealLine, R"("to":null)", R"("to":"2025-03-01")");
    auto changedLine = parts;
    changedLine.back() = sealLine;
    changedLine[3] = replaced(changedLine[3], "\"ms\":12", "\"ms\":13");
    auto badBase64 = parts;
    badBase64.back() = std::regex_replace(sealLine, std::regex(R"("sig":"[^"]*")"), R"("sig":"not base64!")");
    auto badKey = parts;
    badKey.back() = std::regex_replace(sealLine, std::regex(R"("key":"[^"]*")"), R"("key":"AAAA")");
    auto noFrom = parts;
    noFrom.back() = replaced(sealLine, R"("from":"2025-01-01",)", "");
    std::string crlf;
    for (const auto& part : parts) crlf += part + "\r\n";

    const struct {
        const char* Name;
        std::string Content;
        std::string Reason;
        std::optional<std::int32_t> Line;
    } cases[] = {
        {"empty", "", "no seal line at the end of the file", std::nullopt},
        {"no seal", joined({parts[0], parts[1]}), "no seal line at the end of the file", std::nullopt},
        {"seal alone", sealLine + "\n", "no lines before the seal", std::nullopt},
        {"from absent", joined(noFrom), "no seal line at the end of the file", std::nullopt},
        {"CRLF", crlf, "the line ends with a carriage return: the file's line ends were converted (CRLF)", 1},
        {"first line removed", without(0), "prev is not the hash of the line before", 1},
        {"middle line removed", without(1), "prev is not the hash of the line before", 2},
        {"line appended", joined(longer), "the file has 5 lines, the seal says 4", std::nullopt},
        {"last line removed", without(3), "the file has 3 lines, the seal says 4", std::nullopt},
        {"last line changed", joined(changedLine), "the last line is not the one the seal ends with", 4},
        {"range changed", joined(otherSig), "the seal's signature is not valid", std::nullopt},
        {"signature not base64", joined(badBase64), "the seal's key or signature is not base64", std::nullopt},
        {"key unreadable", joined(badKey), "the seal's key is unreadable", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto check = ActionSeal::VerifyOrCancel(c.Content);
        EXPECT_FALSE(check.Ok) << c.Name;
        EXPECT_EQ(check.Reason, c.Reason) << c.Name;
        EXPECT_EQ(check.Line, c.Line) << c.Name;
        EXPECT_EQ(check.Count, 0) << c.Name;
    }
}

TEST_F(ActionSealTest, ATamperedExportResignedVerifiesOnlyUnderAnotherFingerprint) {
    auto changed = lines;
    changed[3] = replaced(changed[3], "\"ms\":12", "\"ms\":99");
    // The changed last line breaks nothing in the chain (no line follows it); only the key tells.
    const auto other = ActionKey::Generate();
    const auto check = ActionSeal::VerifyOrCancel(Resealed(changed, other));
    EXPECT_TRUE(check.Ok) << check.Reason;
    EXPECT_NE(check.Fingerprint, key->Fingerprint());
    EXPECT_EQ(check.Fingerprint, other.Fingerprint());
}

TEST_F(ActionSealTest, ExportRefusesARangeWithoutChainLines) {
    EXPECT_THROW(
        {
            try {
                ActionSeal::Export({"fragment", "{}"}, std::nullopt, std::nullopt, clock->UtcNow(), *key);
            } catch (const ExportError& error) {
                EXPECT_STREQ(error.what(), "no action-log line in this range");
                throw;
            }
        },
        ExportError);
    EXPECT_FALSE(ActionSeal::HasChainLine({"fragment"}));
    EXPECT_TRUE(ActionSeal::HasChainLine(lines));
}

TEST_F(ActionSealTest, OversizedFilesAreRefusedBeforeSplitting) {
    const std::string feeds(ActionSeal::MaxLines + 2, '\n');
    EXPECT_EQ(ActionSeal::VerifyOrCancel(feeds).Reason, "the file is too large to be an export");
}

TEST_F(ActionSealTest, TheKeyFileIsMadeOnceAndRepairedWhenOthersCanReadIt) {
    const auto path = folder / "actions.key";
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto again = ActionSeal::LoadOrCreateKey(folder.Path());
    EXPECT_EQ(again.Repair, ActionSeal::KeyRepair::None);
    EXPECT_EQ(again.Key.Fingerprint(), key->Fingerprint());
    EXPECT_EQ(again.Key.Fingerprint().size(), 79u);

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const auto repaired = ActionSeal::LoadOrCreateKey(folder.Path());
    EXPECT_EQ(repaired.Repair, ActionSeal::KeyRepair::Repaired);
    EXPECT_EQ(repaired.Key.Fingerprint(), key->Fingerprint());
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::vector<std::uint8_t> pkcs8Of(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

TEST_F(ActionSealTest, KeyFilesThatAreNoP256KeyAreRefused) {
    Bridge::Testing::TempFolder other;
    const auto expectRefused = [&](const std::vector<std::uint8_t>& bytes, const char* text) {
        std::ofstream(other / "actions.key", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ::chmod((other / "actions.key").c_str(), 0600);
        try {
            ActionSeal::LoadOrCreateKey(other.Path());
            ADD_FAILURE() << "accepted: " << text;
        } catch (const CryptoError& error) {
            EXPECT_STREQ(error.what(), text);
        }
    };
    expectRefused(std::vector<std::uint8_t>(65537, 0x30), "the action-log key file is not a key");
    EVP_PKEY* p384 = EVP_EC_gen("P-384");
    expectRefused(pkcs8Of(p384), "the action-log key is not a P-256 key");
    EVP_PKEY_free(p384);
    auto trailing = key->Pkcs8();
    trailing.push_back(0);
    expectRefused(trailing, "the action-log key is not a P-256 key");
}

TEST(ActionSealBase64Test, OnlyTheCanonicalSpellingDecodes) {
    EXPECT_EQ(ActionSeal::Base64(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
    EXPECT_EQ(ActionSeal::TryDecodeBase64("+/8="), (std::vector<std::uint8_t>{0xfb, 0xff}));
    EXPECT_EQ(ActionSeal::TryDecodeBase64(""), std::vector<std::uint8_t>{});
    for (const std::string_view bad : {"+/8", "+/9=", "+/8= ", "-_8=", "====", "A===", "+/=8"}) {
        EXPECT_FALSE(ActionSeal::TryDecodeBase64(bad)) << bad;
    }
}

} // namespace
} // namespace Tovra::Bridge::ActionLog
