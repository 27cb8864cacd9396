// Relay-scoped MCP tokens never outlive their relay target: revoked when the target goes, swept
// at start when a revocation failed before.

#include "support/AsyncTestSupport.hpp"
#include "support/StateFiles.hpp"
#include "support/TempFolder.hpp"

#include "Mcp/TokenStore.hpp"
#include "Relay/RelayTargets.hpp"
#include "Relay/TokenRevocation.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace Tovra::Bridge::Relay {
namespace {

using namespace Testing;

// The same id names a relay target and the token scoped to it, which is how a removed target leads
// to its token.
constexpr std::string_view RevokedIdA = "AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view RevokedIdB = "BBBBBBBBBBBBBBBBBBBBBB";
const Platform::Clock::UtcTime Now{std::chrono::sys_days{std::chrono::March / 2 / 2026}};

// Three tokens and two targets: A and B have both a token and a target, while agent is bound to no
// relay and has to survive the revocations.
struct World {
    World() {
        // Bare messages, without time or level, so that a test can compare the whole log text.
        log->set_pattern("%v");
        Tokens->ReplaceScoped(RevokedIdA, std::string(64, 'a'), Now);
        Tokens->ReplaceScoped(RevokedIdB, std::string(64, 'b'), Now);
        Tokens->Create("agent", false, Now);
        Targets->SetPending("wss://relay.example", RevokedIdA, Now);
        Targets->SetPending("wss://relay.example", RevokedIdB, Now);
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& token : Tokens->List()) names.push_back(token.Name);
        // Sorted, so that comparisons do not depend on the order in which List returns the tokens.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Both stores load from this one folder. Members are destroyed in reverse order, so the folder
    // outlasts the stores, Lines outlasts the logger whose sink refers to it, and Loop outlasts
    // the targets that were given its executor.
    TempFolder Folder;
    std::ostringstream Lines;
    std::shared_ptr<spdlog::logger> log = std::make_shared<spdlog::logger>(
        "Tovra.Bridge.Relay.TokenRevocation", std::make_shared<spdlog::sinks::ostream_sink_st>(Lines));
    std::shared_ptr<Mcp::TokenStore> Tokens = Mcp::TokenStore::Load(Folder.Path());
    // The loop the removals reach the revocation on; the test runs it.
    boost::asio::io_context Loop;
    std::shared_ptr<RelayTargets> Targets = RelayTargets::Load(Folder.Path(), Loop.get_executor());
};

TEST(TokenRevocationTest, RemovingATargetRevokesExactlyItsRelaysToken) {
    World world;
    TokenRevocation::Wire(world.Targets, world.Tokens, world.log);
    world.Targets->Remove(RevokedIdA);
    RunUntilIdle(world.Loop);
    auto expected = std::vector<std::string>{"agent", Mcp::TokenStore::ScopedName(RevokedIdB)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(world.Names(), expected);
    EXPECT_TRUE(world.Lines.str().empty());
}

TEST(TokenRevocationTest, AFailedRevocationIsLoggedAndMadeUpForByTheNextSweep) {
    World world;
    TokenRevocation::Wire(world.Targets, world.Tokens, world.log);
    const auto path = world.Folder / "tokens.json";
    // Kept because the file is about to be deleted and the restart further down needs it with all
    // three tokens.
    const auto saved = readFile(path);
    // The token file cannot be replaced: a folder stands in its place.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_TRUE(world.Targets->Remove(RevokedIdA)) << "the removal itself stands";
    RunUntilIdle(world.Loop);
    EXPECT_EQ(world.Lines.str(),
              "Could not revoke the token of relay " + std::string(RevokedIdA) + " (IsADirectory); the next start retries\n");

    // An empty directory can be removed like a file. The saved text then brings back a token whose
    // target is already gone, which is the state a restart would find.
    std::filesystem::remove(path);
    writeFile(path, saved);
    std::shared_ptr<Mcp::TokenStore> restarted = Mcp::TokenStore::Load(world.Folder.Path());
    ASSERT_EQ(restarted->List().size(), 3u);
    // The targets still list B but no longer A, so of the three tokens A's goes while agent and
    // B's stay: 3 - 1 = 2.
    TokenRevocation::Sweep(world.Targets, restarted, *world.log);
    std::vector<std::string> names;
    for (const auto& token : restarted->List()) names.push_back(token.Name);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(std::count(names.begin(), names.end(), Mcp::TokenStore::ScopedName(RevokedIdA)), 0);
}

TEST(TokenRevocationTest, ASweepWithNothingToRevokeWritesNothing) {
    TempFolder folder;
    auto tokens = std::shared_ptr<Mcp::TokenStore>(Mcp::TokenStore::Load(folder.Path()));
    tokens->Create("agent", false, Now);
    // A file that is replaced gets a new inode, so an unchanged one shows that the sweep did not
    // replace it, not even with equal content.
    const auto before = inodeOf(folder / "tokens.json");
    boost::asio::io_context loop;
    auto targets = RelayTargets::Load(folder.Path(), loop.get_executor());
    std::ostringstream lines;
    spdlog::logger log("test", std::make_shared<spdlog::sinks::ostream_sink_st>(lines));
    TokenRevocation::Sweep(targets, tokens, log);
    EXPECT_EQ(inodeOf(folder / "tokens.json"), before);
    EXPECT_THROW(TokenRevocation::Wire(nullptr, tokens, nullptr), std::invalid_argument);
}

} // namespace
} // namespace Tovra::Bridge::Relay
