/*
 * Checks AdminToken::FromFile against a real file in a temporary folder. A file that is user-only
 * and holds a canonical token is kept byte for byte; otherwise a fresh token is written over it.
 * The tests then read the file back and compare it with what Matches accepts, which shows that the
 * stored and the loaded token agree.
 */
#include <gtest/gtest.h>

#include "Protocol/AuthCrypto.hpp"
#include "Storage/AdminToken.hpp"
#include "Storage/SecureFile.hpp"
#include "support/TempFolder.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace Tovra::Bridge::Storage {
namespace {

using Testing::TempFolder;

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// 32 bytes are 256 bits, which unpadded Base64url spreads over 43 characters of 6 bits. The last
// character has two spare bits, zero here; ending in "B" sets one of them, which makes the "not
// canonical" row.
const std::string Token = Protocol::AuthCrypto::EncodeBase64Url(std::vector<std::uint8_t>(32, 9));

TEST(AdminTokenFile, ANewTokenIsFortyThreeCharactersOfThirtyTwoBytes) {
    TempFolder folder;
    const auto path = folder.Path() / "admin.token";
    const auto token = AdminToken::FromFile(path);
    const auto text = readText(path);
    ASSERT_EQ(text.size(), 43U);
    EXPECT_TRUE(Protocol::AuthCrypto::TryDecodeBase64Url(text, 32).has_value());
    EXPECT_TRUE(SecureFile::IsUserOnly(path));
    EXPECT_TRUE(token.Matches(text));
    // Whitespace around the token is tolerated in the file, but not in the value being matched.
    EXPECT_FALSE(token.Matches(text + " "));
    EXPECT_FALSE(token.Matches(std::nullopt));
    EXPECT_FALSE(token.Matches(""));
}

TEST(AdminTokenFile, AUsableFileIsKeptAndOthersReplaced) {
    struct Row {
        const char* Name;
        std::string Content;
        mode_t Mode;
        bool Kept;
    };
    const Row rows[] = {
        {"the token", Token, 0600, true},
        {"with a line break", Token + "\r\n", 0600, true},
        {"with a byte-order mark and spaces", "\xEF\xBB\xBF  " + Token + " \n", 0600, true},
        {"42 characters", Token.substr(0, 42), 0600, false},
        {"not canonical", Token.substr(0, 42) + "B", 0600, false},
        {"readable by the group", Token, 0640, false},
        {"empty", "", 0600, false},
    };
    for (const auto& row : rows) {
        TempFolder folder;
        const auto path = folder.Path() / "admin.token";
        SecureFile::WriteAllText(path, row.Content);
        // The mode is set after the write, because WriteAllText leaves 0600 and one row needs
        // 0640.
        ASSERT_EQ(::chmod(path.c_str(), row.Mode), 0) << row.Name;
        const auto token = AdminToken::FromFile(path);
        EXPECT_EQ(token.Matches(Token), row.Kept) << row.Name;
        if (row.Kept) {
            EXPECT_EQ(readText(path), row.Content) << row.Name;
        } else {
            const auto fresh = readText(path);
            EXPECT_EQ(fresh.size(), 43U) << row.Name;
            EXPECT_TRUE(token.Matches(fresh)) << row.Name;
            EXPECT_TRUE(SecureFile::IsUserOnly(path)) << row.Name;
        }
    }
}

} // namespace
} // namespace Tovra::Bridge::Storage
