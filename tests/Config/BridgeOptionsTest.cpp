/*
 * Pins the default option values and the two decisions made about relay urls: whether a url names
 * the hosted relay, and which address to dial for it. The relay can be known by its own url or by
 * an alias host, and both count as the same relay. A separate dial url, when set, replaces the
 * address for those two and leaves other relays alone.
 */
#include "Config/BridgeOptions.hpp"

#include <boost/system/system_error.hpp>
#include <boost/url/url.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace Tovra::Bridge::Config {
namespace {

using namespace std::chrono_literals;

TEST(BridgeOptionsTest, Defaults) {
    const BridgeOptions options;
    EXPECT_EQ(options.DataDir, BridgeOptions::DefaultDataDir());
    EXPECT_EQ(options.DataDir.filename(), "Tovra");
    // On Linux this link points at the running executable, so the expected folder is that of the
    // test binary itself.
    EXPECT_EQ(options.AppDir, std::filesystem::read_symlink("/proc/self/exe").parent_path());
    EXPECT_EQ(options.WsPort, 47821);
    EXPECT_EQ(options.HttpPort, 47822);
    EXPECT_FALSE(options.Hosted);
    // These options start out unset, which differs from holding an empty text; the url tests below
    // depend on the absent state.
    EXPECT_FALSE(options.PublicPort);
    EXPECT_FALSE(options.PublicHost);
    EXPECT_FALSE(options.AliasHost);
    EXPECT_FALSE(options.HostedRelayUrl);
    EXPECT_FALSE(options.HostedDialUrl);
    EXPECT_EQ(options.MaxHandshakes, 16);
    EXPECT_EQ(options.MaxPairWaiters, 8);
    EXPECT_EQ(options.MaxPairCodes, 8);
    EXPECT_EQ(options.NonceCapacity, 100000);
    EXPECT_EQ(options.MaxMessageBytes, 16 * 1024 * 1024);
    EXPECT_EQ(options.FolderCheckTimeout, 2s);
    EXPECT_EQ(options.HandshakeTimeout, 10s);
    EXPECT_EQ(options.PairingTimeout, 300s);
    EXPECT_EQ(options.PairCodeLifetime, 300s);
    EXPECT_EQ(options.PairProofTimeout, 5s);
    EXPECT_EQ(options.IdleTimeout, 45s);
    EXPECT_EQ(options.AuthFailureDelay, 1s);
    EXPECT_EQ(options.NonceTtl, 600s);
    EXPECT_EQ(options.PageOwnerIdle, 600s);
    EXPECT_EQ(options.CommandTimeout, 15s);
    EXPECT_EQ(options.NavigateTimeout, 32s);
    EXPECT_EQ(options.UploadUrlsTimeout, 42s);
    EXPECT_EQ(options.WaitSlack, 5s);
    EXPECT_EQ(options.LogProvider, nullptr);
}

TEST(BridgeOptionsTest, HostedRelayUrl) {
    BridgeOptions options;
    // Without a hosted relay only an absent url matches.
    EXPECT_TRUE(options.IsHostedRelayUrl(std::nullopt));
    EXPECT_FALSE(options.IsHostedRelayUrl("wss://relay.example"));

    options.HostedRelayUrl = "wss://relay.example";
    // Mixed case and an explicit port on purpose: the alias is lower-cased and loses 443, the
    // default port of wss, before it is compared.
    options.AliasHost = "Alias.Example:443";
    const struct {
        std::optional<std::string_view> url;
        bool hosted;
    } cases[] = {
        {"wss://relay.example", true},  {"wss://Relay.example", false}, // compared exactly, not normalised again
        {"wss://alias.example", true},                                  // the normal form of "wss://" + the alias host
        {"ws://alias.example", false},  {"wss://alias.example:443", false},
        {"wss://other.example", false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(options.IsHostedRelayUrl(c.url), c.hosted) << c.url.value_or("(absent)");
    }
}

TEST(BridgeOptionsTest, DialUri) {
    BridgeOptions options;
    options.HostedRelayUrl = "wss://relay.example";
    options.AliasHost = "alias.example";
    // With no dial url set, even the hosted relay is dialled at its own address.
    EXPECT_EQ(options.DialUri("wss://relay.example").buffer(), "wss://relay.example");

    options.HostedDialUrl = "ws://127.0.0.1:9000";
    EXPECT_EQ(options.DialUri("wss://relay.example").buffer(), "ws://127.0.0.1:9000");
    EXPECT_EQ(options.DialUri("wss://alias.example").buffer(), "ws://127.0.0.1:9000");
    // A relay that is not the hosted one keeps its address, port included, despite the dial url.
    EXPECT_EQ(options.DialUri("wss://other.example:8443").buffer(), "wss://other.example:8443");
    // Text that does not parse as a url throws instead of yielding an empty or partial address.
    EXPECT_THROW(options.DialUri("relay.example/no scheme"), boost::system::system_error);
}

} // namespace
} // namespace Tovra::Bridge::Config
