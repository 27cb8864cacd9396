#pragma once

// A real daemon on ephemeral loopback ports with a fresh data folder, started and
// stopped on its own event-loop thread.

#include "Async/EventLoop.hpp"
#include "Hosting/BridgeServer.hpp"
#include "Pairing/PairingStore.hpp"
#include "Platform/Clock.hpp"
#include "support/TempFolder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Testing {

class DaemonFixture {
public:
    // `clock` replaces the system clock (a Platform::ManualClock lets a test move time on).
    explicit DaemonFixture(Config::BridgeOptions options = MakeOptions(),
                           std::shared_ptr<const Platform::Clock> clock = nullptr)
        : options_(std::move(options)) {
        if (options_.DataDir.empty() || options_.DataDir == Config::BridgeOptions{}.DataDir)
            options_.DataDir = data_.Path();
        server_ =
            boost::asio::co_spawn(loop_.Context(),
                                  Hosting::BridgeServer::StartAsync(options_, loop_.Context().get_executor(), clock),
                                  boost::asio::use_future)
                .get();
    }
    ~DaemonFixture() { Stop(); }

    static Config::BridgeOptions MakeOptions() {
        Config::BridgeOptions options;
        options.WsPort = 0;
        options.HttpPort = 0;
        // The pause before a failed authentication is closed only costs the tests time; the test that
        // checks it runs on a manual clock with a delay of its own.
        options.AuthFailureDelay = std::chrono::milliseconds(5);
        return options;
    }

    void Stop() {
        if (!server_) return;
        boost::asio::co_spawn(loop_.Context(), server_->DisposeAsync(), boost::asio::use_future).get();
        server_.reset();
    }

    // Pairs a browser with the running daemon as if the user had paired it: the instance id, its
    // 32-byte secret and the extension id the pairing is bound to.
    void SeedPairing(std::string_view browserId, std::span<const std::uint8_t> secret, std::string_view extensionId) {
        const auto added = server_->Services().Pairings->TryAdd(
            browserId, secret, extensionId, std::chrono::system_clock::now(),
            [](std::optional<std::string_view>) { return true; }, false);
        if (!added.Added) throw std::runtime_error("the pairing was not stored");
    }

    Hosting::BridgeServer& Server() { return *server_; }
    const std::filesystem::path& DataDir() const { return options_.DataDir; }
    boost::asio::io_context& Loop() { return loop_.Context(); }
    std::uint16_t WsPort() const { return server_->WsPort(); }
    std::uint16_t HttpPort() const { return server_->HttpPort(); }
    std::string HttpHost() const { return "127.0.0.1:" + std::to_string(HttpPort()); }
    std::string WsHost() const { return "127.0.0.1:" + std::to_string(WsPort()); }

private:
    TempFolder data_;
    Config::BridgeOptions options_;
    // One event-loop thread, as in the daemon itself.
    Async::EventLoop loop_;
    std::unique_ptr<Hosting::BridgeServer> server_;
};

} // namespace Tovra::Bridge::Testing
