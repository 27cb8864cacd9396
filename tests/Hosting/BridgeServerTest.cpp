/*
 * Starts real daemons on temporary data folders and checks what start-up accepts, creates, cleans
 * up or refuses, and that its ports are free again afterwards. A DaemonFixture starts its daemon
 * in the constructor and stops it in the destructor, so scopes decide when a daemon runs, and a
 * refused start appears as an exception from the constructor. Files are therefore prepared before
 * the fixture is built, and ports are probed after it has gone. Two tests need no daemon: the
 * check of the hosted options and the parsing of the version text.
 */
#include <gtest/gtest.h>

#include "Hosting/BridgeServer.hpp"
#include "Config/BridgeVersion.hpp"
#include "Storage/SecureFile.hpp"
#include "Uploads/UploadFolder.hpp"
#include "Net/HttpServer.hpp"
#include "support/DaemonFixture.hpp"
#include "support/HttpTestClient.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Tovra::Bridge::Hosting {
namespace {

using Testing::DaemonFixture;

// Tries a blocking connect to the loopback address. The overload with an error code reports a
// refused connection as a value instead of throwing, and the socket closes itself on return. The
// synchronous call does not need the io_context to run.
bool PortAcceptsConnections(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

TEST(HostedOptions, RefusedBeforeAnythingListens) {
    struct Row {
        std::function<void(Config::BridgeOptions&)> Set;
        const char* Text;
    };
    // Each row changes fresh default options just enough to break one rule and names the whole
    // message expected for it. Several rows share a message because one text covers several
    // conditions.
    const Row rows[] = {
        {[](Config::BridgeOptions& o) { o.PublicPort = 9000; },
         "a public port needs hosted mode and a public host (host[:port])"},
        {[](Config::BridgeOptions& o) {
             // Hosted mode and a host are both given here, so it is the host name localhost that
             // is not accepted as public.
             o.Hosted = true;
             o.PublicPort = 9000;
             o.PublicHost = "localhost";
         },
         "a public port needs hosted mode and a public host (host[:port])"},
        {[](Config::BridgeOptions& o) {
             // The dial URL is set while the relay URL is left unset.
             o.Hosted = true;
             o.HostedDialUrl = "ws://127.0.0.1:9000";
         },
         "hosted relay / dial URLs need hosted mode, and are ws:// or wss:// origins"},
        {[](Config::BridgeOptions& o) {
             // The trailing slash is what breaks this one: an origin ends after the host and the
             // optional port.
             o.Hosted = true;
             o.HostedRelayUrl = "wss://relay.example.test/";
         },
         "hosted relay / dial URLs need hosted mode, and are ws:// or wss:// origins"},
        {[](Config::BridgeOptions& o) {
             // The two names differ only in case. Host names are compared without regard to case,
             // so the alias counts as the public host.
             o.Hosted = true;
             o.PublicHost = "bridge.example.test";
             o.AliasHost = "BRIDGE.example.test";
         },
         "an alias host needs hosted mode, is a host[:port], and is not the public host"},
    };
    for (const auto& row : rows) {
        Config::BridgeOptions options;
        row.Set(options);
        try {
            CheckHostedOptions(options);
            // Reached only when the check did not throw. ADD_FAILURE records the failure and lets
            // the remaining rows run.
            ADD_FAILURE() << "accepted: " << row.Text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), row.Text);
        }
    }
}

TEST(BridgeServer, StartsCreatesTheAdminTokenAndReleasesItsPortsWhenDisposed) {
    std::uint16_t ws = 0;
    std::uint16_t http = 0;
    Testing::TempFolder folder;
    {
        auto options = DaemonFixture::MakeOptions();
        // Neither of the two folders exists yet, so the daemon has to create the whole path.
        options.DataDir = folder / "nested" / "data";
        DaemonFixture daemon(options);
        // The port numbers are copied out because they are needed after the daemon has gone.
        ws = daemon.WsPort();
        http = daemon.HttpPort();
        EXPECT_TRUE(PortAcceptsConnections(ws));
        EXPECT_TRUE(PortAcceptsConnections(http));
        const auto token = options.DataDir / "admin.token";
        ASSERT_TRUE(std::filesystem::exists(token));
        EXPECT_TRUE(Storage::SecureFile::IsUserOnly(token));
        EXPECT_EQ(std::filesystem::file_size(token), 43u);
        // A data folder the daemon makes is the user's alone, whatever the umask.
        struct stat status {};
        ASSERT_EQ(::stat(options.DataDir.c_str(), &status), 0);
        // The mask keeps the permission bits and drops the file type that st_mode also holds.
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
    // The block has ended and the fixture is destroyed, so both listeners must be closed by now.
    EXPECT_FALSE(PortAcceptsConnections(ws));
    EXPECT_FALSE(PortAcceptsConnections(http));
}

TEST(BridgeServer, KeepsAGoodAdminTokenAndReplacesABadOne) {
    Testing::TempFolder folder;
    auto options = DaemonFixture::MakeOptions();
    options.DataDir = folder.Path();
    const std::string good = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    Storage::SecureFile::WriteAllText(folder / "admin.token", good + "\r\n");
    { DaemonFixture daemon(options); }
    std::ifstream kept(folder / "admin.token");
    std::string text((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(text, good + "\r\n"); // a trailing line break still works and the file is left alone

    // The content stays valid; only the permission makes the token bad. Others may have read it by
    // now, so narrowing the rights would not be enough and a new token is needed.
    std::filesystem::permissions(folder / "admin.token", std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    { DaemonFixture daemon(options); }
    std::ifstream renewed(folder / "admin.token");
    std::string fresh((std::istreambuf_iterator<char>(renewed)), {});
    EXPECT_EQ(fresh.size(), 43u);
    // A new value is required, not just a file of the right length.
    EXPECT_NE(fresh, good);
    EXPECT_TRUE(Storage::SecureFile::IsUserOnly(folder / "admin.token"));
}

TEST(BridgeServer, ASecondDaemonOnTakenPortsFailsAndBindsNothing) {
    DaemonFixture first;
    // A free port for the second daemon's extension listener, taken by nobody.
    std::uint16_t freePort = 0;
    {
        boost::asio::io_context io;
        // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
        // which frees the number for the daemon.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        freePort = probe.local_endpoint().port();
    }
    auto options = DaemonFixture::MakeOptions();
    options.WsPort = freePort;
    // Only the HTTP port collides. The extension port is free, so the final check can tell whether
    // the failed start left that listener open.
    options.HttpPort = first.HttpPort();
    // The exception leaves the constructor, so no fixture exists afterwards and its destructor
    // never runs; the start has to clean up after itself.
    EXPECT_THROW(DaemonFixture second(options), Net::AddressInUseError);
    EXPECT_FALSE(PortAcceptsConnections(freePort));
}

TEST(BridgeServer, AFailureAfterListeningReleasesThePorts) {
    Testing::TempFolder folder;
    // The admin token cannot be written: a folder stands where the file belongs.
    std::filesystem::create_directories(folder / "admin.token" / "x");
    std::uint16_t port = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        // The number is chosen in advance because a daemon that fails to start cannot be asked for
        // its port.
        port = probe.local_endpoint().port();
    }
    auto options = DaemonFixture::MakeOptions();
    options.DataDir = folder.Path();
    options.HttpPort = port;
    // The kind of exception is left open, as this test is about the port being released
    // afterwards.
    EXPECT_ANY_THROW(DaemonFixture daemon(options));
    EXPECT_FALSE(PortAcceptsConnections(port));
}

TEST(BridgeServer, RefusesADataFolderThatOthersCanChange) {
    // Being readable by others is accepted; being writable by the group or by everyone is not, nor
    // is a foreign owner, even with mode 0700.
    const struct {
        const char* Name;
        mode_t Mode;
        bool OtherOwner;
        const char* Refusal; // nullptr: the daemon starts
    } cases[] = {
        {"user-only", 0700, false, nullptr},
        {"readable by others", 0755, false, nullptr},
        {"writable by the group", 0770, false, "is writable by other users"},
        {"writable by everyone", 0777, false, "is writable by other users"},
        {"owned by another user", 0700, true, "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Testing::TempFolder folder;
        const auto data = folder / "data";
        std::filesystem::create_directory(data);
        // Set explicitly because the mode of a newly created folder depends on the umask.
        ASSERT_EQ(::chmod(data.c_str(), c.Mode), 0);
        if (c.OtherOwner) {
            if (::geteuid() != 0) {
                // Without root this row is skipped silently, and the test still passes.
                continue; // only root can hand a folder to another user
            }
            // Any user id other than that of the running root user would do here.
            ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
        }
        auto options = DaemonFixture::MakeOptions();
        options.DataDir = data;
        if (!c.Refusal) {
            EXPECT_NO_THROW(DaemonFixture daemon(options));
            continue;
        }
        try {
            DaemonFixture daemon(options);
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            // Only a part of the message is compared, as the full text may hold more than the
            // reason.
            EXPECT_NE(std::string(e.what()).find(c.Refusal), std::string::npos) << e.what();
        }
        // The refusal must come before the token is written, or the secret would land in a folder
        // that others control.
        EXPECT_FALSE(std::filesystem::exists(data / "admin.token"));
    }
}

TEST(BridgeServer, RemovesTheStaleTemporaryFilesOfInterruptedWrites) {
    Testing::TempFolder folder;
    const std::string hex(32, 'a');
    // An hour is old enough to count as stale, while a file just written still counts as in use.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // Creates a small file and, if asked, moves its modification time back. The stream is a
    // temporary that closes at the end of its statement, so the later write cannot reset the time.
    const auto touch = [&](const std::string& name, bool stale) {
        std::ofstream(folder / name) << "x";
        if (stale) std::filesystem::last_write_time(folder / name, old);
    };
    // Removal needs everything at once: a leading dot, the file's name, 32 hex digits, the .tmp
    // ending, a regular file and enough age. Each of the entries below misses at least one of
    // these and must survive.
    touch(".tokens.json." + hex + ".tmp", true);                                  // left by a dead daemon: removed
    touch(".pairings.json." + hex + ".tmp", false);                               // a write in progress elsewhere: kept
    touch(".tokens.json.tmp", true);                                              // not our naming: kept
    touch(".tokens.json." + std::string(32, 'G') + ".tmp", true);                 // not hex: kept
    touch("notes.tmp", true);                                                     // kept
    std::filesystem::create_directory(folder / (".upload.json." + hex + ".tmp")); // not a file: kept
    auto options = DaemonFixture::MakeOptions();
    options.DataDir = folder.Path();
    // The clean-up is part of the start, so the results can be checked as soon as the constructor
    // returns.
    DaemonFixture daemon(options);
    EXPECT_FALSE(std::filesystem::exists(folder / (".tokens.json." + hex + ".tmp")));
    EXPECT_TRUE(std::filesystem::exists(folder / (".pairings.json." + hex + ".tmp")));
    EXPECT_TRUE(std::filesystem::exists(folder / ".tokens.json.tmp"));
    EXPECT_TRUE(std::filesystem::exists(folder / (".tokens.json." + std::string(32, 'G') + ".tmp")));
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.tmp"));
    EXPECT_TRUE(std::filesystem::exists(folder / (".upload.json." + hex + ".tmp")));
}

TEST(BridgeServer, AStateFileThatIsNoRegularFileStopsTheStartAtOnce) {
    // A FIFO would block a plain open for ever; a device would be read without end.
    for (const std::string name : {"tokens.json", "pairings.json", "bridge.json"}) {
        // Each of the three names is tried in both forms, in a new folder, so a refusal can only
        // come from the one file placed there.
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(name + (fifo ? " as a FIFO" : " linked to /dev/zero"));
            Testing::TempFolder folder;
            const auto path = folder / name;
            if (fifo) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else {
                // The link makes the name lead to a device without the rights needed to create a
                // device node.
                std::filesystem::create_symlink("/dev/zero", path);
            }
            auto options = DaemonFixture::MakeOptions();
            options.DataDir = folder.Path();
            try {
                DaemonFixture daemon(options);
                ADD_FAILURE() << "started";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
            }
        }
    }
}

TEST(BridgeServer, AnUploadFileThatIsNoRegularFileMeansNoFolder) {
    Testing::TempFolder folder;
    // Unlike the state files above, a bad upload file does not stop the daemon: the start
    // succeeds, and reading the folder gives no value.
    ASSERT_EQ(::mkfifo((folder / "upload.json").c_str(), 0600), 0);
    auto options = DaemonFixture::MakeOptions();
    options.DataDir = folder.Path();
    DaemonFixture daemon(options);
    EXPECT_EQ(daemon.Server().Services().Uploads->Read(), std::nullopt);
}

TEST(BridgeVersion, SplitsAtTheFirstPlus) {
    // Only the first plus separates the parts, so the build keeps later ones: "0.1.17+abc+d" gives
    // "0.1.17" and "abc+d".
    EXPECT_EQ(Config::BridgeVersion::Parse("0.1.17+abc+d").Version, "0.1.17");
    EXPECT_EQ(Config::BridgeVersion::Parse("0.1.17+abc+d").Build, "abc+d");
    EXPECT_FALSE(Config::BridgeVersion::Parse("0.1.17").Build.has_value());
    // A plus with nothing after it counts as no build, not as an empty one.
    EXPECT_FALSE(Config::BridgeVersion::Parse("0.1.17+").Build.has_value());
    // Without any text the version falls back to "0.0.0", so callers have a version to show in
    // that case too.
    EXPECT_EQ(Config::BridgeVersion::Parse(std::nullopt).Version, "0.0.0");
}

} // namespace
} // namespace Tovra::Bridge::Hosting
