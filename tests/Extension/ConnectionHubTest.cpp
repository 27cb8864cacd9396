#include "Extension/ConnectionHub.hpp"

#include "Extension/ExtensionSocket.hpp"
#include "Platform/ManualClock.hpp"
#include "support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace Tovra::Bridge::Extension {
namespace {

// A socket nothing is ever read from or written to: the hub only looks at sessions.
class IdleSocket final : public ISessionSocket {
public:
    explicit IdleSocket(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    boost::asio::awaitable<Net::WebSocketReadResult> ReadMessageAsync(std::size_t) override {
        co_return Net::WebSocketEnded{};
    }
    boost::asio::awaitable<boost::system::error_code> WriteTextAsync(std::string) override {
        co_return boost::system::error_code{};
    }
    boost::asio::awaitable<boost::system::error_code> CloseOutputAsync(std::uint16_t) override {
        co_return boost::system::error_code{};
    }
    void Abort() override {}
    Net::WebSocketState State() const override { return Net::WebSocketState::Open; }
    boost::asio::any_io_executor GetExecutor() const override { return executor_; }

private:
    boost::asio::any_io_executor executor_;
};

class ConnectionHubTest : public ::testing::Test {
protected:
    ConnectionHubTest() {
        services_.Options = std::make_shared<const Config::BridgeOptions>();
        services_.Clock = std::make_shared<Platform::ManualClock>();
        services_.Pairings = Pairing::PairingStore::Load(data_.Path());
        services_.Nonces = std::make_shared<NonceCache>(std::chrono::seconds(600), 10);
        services_.Hub = std::make_shared<ConnectionHub>(services_.Options);
        services_.Browsers = std::make_shared<Registry::BrowserRegistry>();
        services_.Book = std::make_shared<Commands::CommandBook>(services_.Clock);
    }

    std::shared_ptr<ExtensionSocket> NewSession() {
        return std::make_shared<ExtensionSocket>(std::make_shared<IdleSocket>(io_.get_executor()),
                                                 "abcdefghijklmnopabcdefghijklmnop", services_);
    }

    Testing::TempFolder data_;
    boost::asio::io_context io_;
    ExtensionServices services_;
};

TEST_F(ConnectionHubTest, RationsHandshakesToSessionsThatMakeProgress) {
    ConnectionHub hub(services_.Options); // 16 by default
    std::vector<std::shared_ptr<ExtensionSocket>> holders;
    const auto enter = [&] {
        auto session = NewSession();
        hub.Add(session);
        const bool entered = hub.TryEnterHandshake(session->ConnectionId());
        holders.push_back(session);
        return entered;
    };
    // Which sessions the hub closed (it posts the close into each session's executor).
    const auto closed = [&] {
        io_.restart();
        io_.poll();
        std::vector<std::size_t> indexes;
        for (std::size_t i = 0; i < holders.size(); ++i) {
            if (const auto code = holders[i]->CloseCodeSent()) {
                EXPECT_EQ(*code, 1013) << i;
                indexes.push_back(i);
            }
        }
        return indexes;
    };
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(enter()) << i;
    }
    EXPECT_EQ(hub.HandshakesTaken(), 16);
    EXPECT_EQ(closed(), std::vector<std::size_t>{});

    // At the cap a newcomer takes the slot of the oldest holder still before HELLO.
    hub.HandshakeAdvanced(holders[0]->ConnectionId());
    hub.HandshakeAdvanced(holders[1]->ConnectionId());
    EXPECT_TRUE(enter());
    EXPECT_EQ(closed(), std::vector<std::size_t>{2});
    EXPECT_EQ(hub.HandshakesTaken(), 16);
    // The displaced session's clean-up gives back nothing: it holds no slot any more.
    hub.LeaveHandshake(holders[2]->ConnectionId());
    EXPECT_EQ(hub.HandshakesTaken(), 16);

    // A slot given back goes to the next newcomer without displacing anyone.
    hub.LeaveHandshake(holders[3]->ConnectionId());
    EXPECT_EQ(hub.HandshakesTaken(), 15);
    EXPECT_TRUE(enter());
    EXPECT_EQ(closed(), std::vector<std::size_t>{2});

    // Once every holder is past HELLO, a newcomer is refused and nobody is displaced.
    for (const auto& session : holders) {
        hub.HandshakeAdvanced(session->ConnectionId());
    }
    EXPECT_FALSE(enter());
    EXPECT_EQ(closed(), std::vector<std::size_t>{2});
    EXPECT_EQ(hub.HandshakesTaken(), 16);
    hub.LeaveHandshake(holders[0]->ConnectionId());
    EXPECT_TRUE(enter());
}

TEST_F(ConnectionHubTest, FindsSessionsFromAddUntilRemove) {
    ConnectionHub hub(services_.Options);
    auto first = NewSession();
    auto second = NewSession();
    EXPECT_EQ(hub.Find(first->ConnectionId()), nullptr); // never added
    hub.Add(first);
    hub.Add(second);
    EXPECT_EQ(hub.Find(first->ConnectionId()), first);
    EXPECT_EQ(hub.FindLink(second->ConnectionId()), second);

    const auto snapshot = hub.Snapshot();
    hub.Remove(*first);
    EXPECT_EQ(hub.Find(first->ConnectionId()), nullptr);
    EXPECT_EQ(hub.FindLink(first->ConnectionId()), nullptr);
    // The snapshot taken before is a copy: still both.
    EXPECT_EQ(snapshot.size(), 2U);
    EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), first), snapshot.end());
    EXPECT_EQ(hub.Snapshot(), std::vector<std::shared_ptr<ExtensionSocket>>{second});
}

} // namespace
} // namespace Tovra::Bridge::Extension
