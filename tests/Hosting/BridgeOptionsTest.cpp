/*
 * Pins the values that a default-constructed BridgeOptions holds, so that a changed default shows
 * up as a failing test.
 */
#include "Hosting/BridgeOptions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace Tovra::Bridge::Hosting {
namespace {

using namespace std::chrono_literals;

TEST(BridgeOptionsTest, Defaults) {
    const BridgeOptions options;
    EXPECT_EQ(options.DataDir, BridgeOptions::DefaultDataDir());
    EXPECT_EQ(options.DataDir.filename(), "Tovra");
    // On Linux /proc/self/exe links to the running program, so the expected folder is that of the
    // test binary, whatever the working directory is.
    EXPECT_EQ(options.AppDir, std::filesystem::read_symlink("/proc/self/exe").parent_path());
    EXPECT_EQ(options.WsPort, 47821);
    EXPECT_EQ(options.HttpPort, 47822);
    // Hosted mode is opt-in: it is off, and the settings that belong to it are unset.
    EXPECT_FALSE(options.Hosted);
    EXPECT_FALSE(options.PublicPort);
    EXPECT_FALSE(options.PublicHost);
    EXPECT_FALSE(options.AliasHost);
    EXPECT_FALSE(options.HostedRelayUrl);
    EXPECT_FALSE(options.HostedDialUrl);
    EXPECT_EQ(options.MaxHandshakes, 16);
    EXPECT_EQ(options.MaxPairWaiters, 8);
    EXPECT_EQ(options.MaxPairCodes, 8);
    EXPECT_EQ(options.NonceCapacity, 100000);
    // 16 MiB, written as a product to keep the unit readable.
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
    // Without a provider set by the caller the pointer is null.
    EXPECT_EQ(options.LogProvider, nullptr);
}

} // namespace
} // namespace Tovra::Bridge::Hosting
