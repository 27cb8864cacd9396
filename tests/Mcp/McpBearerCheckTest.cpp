/*
 * Drives the bearer check on a request's Authorization values and raw query string, with no socket
 * involved. The fixture fills a token store with one plain token and one relay-scoped token, and
 * its cases look at two results of a check: the returned variant, and the query, which is edited
 * in place through the request reference. The last two tests leave the store aside and call
 * McpAuth directly, with hand-written lookups or bare query strings, so that stripping is seen
 * apart from token validity.
 */
#include "Mcp/McpBearerCheck.hpp"

#include "Mcp/TokenStore.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tovra::Bridge::Mcp {
namespace {

using Testing::TempFolder;

constexpr std::string_view RelayA = "AAAAAAAAAAAAAAAAAAAAAA";
// A relay-scoped token: the store learns only its digest.
const std::string ScopedToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

class McpBearerCheckTest : public ::testing::Test {
protected:
    // Both tokens go in through the mutable handle before it moves into Store, whose pointer to
    // const allows no later additions. A failed assertion here keeps the test body from running,
    // so no test meets a null Store.
    void SetUp() override {
        auto loaded = TokenStore::Load(folder_.Path());
        Token = loaded->Create("agent", false, Platform::Clock::UtcTime{}).Token;
        ASSERT_EQ(loaded->ReplaceScoped(RelayA, TokenStore::Hash(ScopedToken), Platform::Clock::UtcTime{}),
                  TokenStore::ReplaceOutcome::Done);
        Store = std::move(loaded);
    }

    // The request is taken by reference so that the caller can inspect the query after the check
    // has edited it.
    BearerResult check(BearerRequest& request, bool hosted = false) const {
        return McpBearerCheck(Store, hosted).Check(request);
    }

    TempFolder folder_;
    std::shared_ptr<const TokenStore> Store;
    std::string Token;
};

TEST_F(McpBearerCheckTest, PresentedTokenSources) {
    const std::string bearer = "Bearer " + Token;
    struct Case {
        std::string Name;
        std::vector<std::string> Authorization;
        std::string Query;
        bool Accepted;
        std::string QueryAfter; // the query the MCP endpoint sees (unchanged when refused)
    };
    // An Authorization value, even an empty one or one with another scheme, decides alone: a good
    // query token does not rescue it. The scheme must be exactly "Bearer" and one space. In the
    // query the name is matched after decoding and without regard to case, so %74oken counts as
    // token, but two tokens are refused even when equal. A token has 43 characters: the 42 A's
    // plus one have the right length yet match no entry, and substr(0, 42) drops the last
    // character of a real one.
    const std::vector<Case> cases{
        {"header", {bearer}, "x=1", true, "x=1"},
        {"header wins even with a token in the query", {bearer}, "token=" + Token + "&y=2", true, "y=2"},
        {"lower-case scheme, valid query token", {"bearer " + Token}, "token=" + Token, false, "token=" + Token},
        {"scheme without the space", {"Bearer" + Token}, "", false, ""},
        {"two spaces", {"Bearer  " + Token}, "", false, ""},
        {"other scheme", {"Basic " + Token}, "", false, ""},
        {"bare scheme", {"Bearer "}, "", false, ""},
        {"empty header, query token", {""}, "token=" + Token, false, "token=" + Token},
        {"two headers, both valid", {bearer, bearer}, "", false, ""},
        {"unknown token", {"Bearer " + std::string(42, 'A') + "A"}, "", false, ""},
        {"one character removed", {"Bearer " + Token.substr(0, 42)}, "", false, ""},
        {"query, name in any case, between others", {}, "x=1&Token=" + Token + "&y=%20z", true, "x=1&y=%20z"},
        {"query, escaped name", {}, "%74oken=" + Token, true, ""},
        {"query twice", {}, "token=" + Token + "&TOKEN=" + Token, false, "token=" + Token + "&TOKEN=" + Token},
        {"query empty value", {}, "token=&x=1", false, "token=&x=1"},
        {"query without value", {}, "token", false, "token"},
        {"no token anywhere", {}, "x=1", false, "x=1"},
        {"a parameter that only starts like it", {}, "tokens=" + Token, false, "tokens=" + Token},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        BearerRequest request;
        for (const std::string& value : c.Authorization) {
            request.Authorization.emplace_back(value);
        }
        request.Query = c.Query;
        const BearerResult result = check(request);
        if (c.Accepted) {
            EXPECT_EQ(result, BearerResult(BearerAccepted{"agent", std::nullopt}));
        } else {
            EXPECT_TRUE(std::holds_alternative<BearerRefused>(result));
        }
        // Checked for both outcomes, because a refusal must leave the query as it came, while
        // acceptance removes the token even when the header supplied the accepted one.
        EXPECT_EQ(request.Query, c.QueryAfter);
    }
}

TEST_F(McpBearerCheckTest, RefusalCarriesTheFixedAnswer) {
    BearerRequest request;
    const BearerResult result = check(request);
    ASSERT_TRUE(std::holds_alternative<BearerRefused>(result));
    const auto& refused = std::get<BearerRefused>(result);
    EXPECT_EQ(refused.Status, 401);
    EXPECT_EQ(refused.Code, Protocol::ErrorCode::AuthFailed);
    EXPECT_EQ(refused.Message, "valid Bearer token required");
    EXPECT_EQ(refused.WwwAuthenticate, "Bearer");
}

TEST_F(McpBearerCheckTest, RelayScopedTokensAndHostedMode) {
    const std::string bearer = "Bearer " + Token;
    const std::string scopedBearer = "Bearer " + ScopedToken;
    // A scoped token is accepted under a name derived from its relay, and the result also carries
    // the relay's id, where a plain token has nullopt.
    const BearerAccepted scoped{TokenStore::ScopedName(RelayA), std::string(RelayA)};

    BearerRequest local{{scopedBearer}, ""};
    EXPECT_EQ(check(local), BearerResult(scoped));

    // Hosted mode takes relay-scoped tokens only.
    BearerRequest unscopedHosted{{bearer}, ""};
    EXPECT_TRUE(std::holds_alternative<BearerRefused>(check(unscopedHosted, true)));
    BearerRequest scopedHosted{{}, "token=" + ScopedToken};
    EXPECT_EQ(check(scopedHosted, true), BearerResult(scoped));
    EXPECT_EQ(scopedHosted.Query, "");
}

TEST_F(McpBearerCheckTest, AuthenticateStripsOnlyWhenANameIsReturned) {
    std::vector<std::optional<std::string>> presented;
    // The lookup records what it was asked, copying the view into an owned string so that the
    // record does not depend on the request's query.
    const McpAuth::Lookup refuse = [&](std::optional<std::string_view> token) -> std::optional<std::string> {
        presented.emplace_back(token ? std::optional<std::string>(std::string(*token)) : std::nullopt);
        return std::nullopt;
    };
    BearerRequest request{{}, "a=1&token=secret"};
    EXPECT_FALSE(McpAuth::Authenticate(request, refuse));
    EXPECT_EQ(request.Query, "a=1&token=secret");
    BearerRequest none{{}, "a=1"};
    EXPECT_FALSE(McpAuth::Authenticate(none, refuse));
    // The lookup is asked also when nothing was presented, with nothing.
    EXPECT_EQ(presented, (std::vector<std::optional<std::string>>{"secret", std::nullopt}));

    // The earlier refusal left the token in this request, so a lookup that returns a name now
    // finds it and the query shrinks from a=1&token=secret to a=1.
    EXPECT_EQ(
        McpAuth::Authenticate(request, [](std::optional<std::string_view>) { return std::optional<std::string>("n"); }),
        "n");
    EXPECT_EQ(request.Query, "a=1");

    EXPECT_THROW(McpAuth::Authenticate(request, McpAuth::Lookup{}), std::invalid_argument);
}

TEST(McpAuthTest, StripKeepsEveryOtherParameterAsEncoded) {
    EXPECT_EQ(McpAuth::Strip(""), "");
    EXPECT_EQ(McpAuth::Strip("token=a"), "");
    EXPECT_EQ(McpAuth::Strip("TOKEN=a&tOkEn=b"), "");
    // The remaining text is not decoded and encoded again: %2F stays as written, and the repeated
    // a keeps both its values and its place.
    EXPECT_EQ(McpAuth::Strip("a=%2F&token=x&b=1&a=2"), "a=%2F&b=1&a=2");
    EXPECT_EQ(McpAuth::Strip("x&token"), "x");
    EXPECT_EQ(McpAuth::Strip("a=1&&b=2"), "a=1&&b=2"); // nothing to strip: untouched
}

} // namespace
} // namespace Tovra::Bridge::Mcp
