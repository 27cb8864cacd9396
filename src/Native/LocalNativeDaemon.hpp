#pragma once

#include "Config/CliEnvironment.hpp"
#include "Native/IListenerOwner.hpp"
#include "Native/INativeDaemon.hpp"
#include "Platform/Clock.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace Tovra::Bridge::Native {

// The admin API client of this user's local daemon. Every request opens a new connection to
// 127.0.0.1:HttpPort and hands it over only after the process that accepted it passed the
// listener check, so the admin token never reaches a process that merely squats on the port.
class LocalNativeDaemon final : public INativeDaemon {
public:
    // The accepting process failed the listener check.
    struct UntrustedListener {
        bool operator==(const UntrustedListener&) const = default;
    };
    using ConnectFailure = std::variant<boost::system::error_code, UntrustedListener>;
    struct Response {
        unsigned Status = 0;
        std::string Body;
    };

    // `owner` must be set (std::invalid_argument "owner"); `timeout` bounds each request.
    LocalNativeDaemon(Config::CliEnvironment env, std::shared_ptr<const IListenerOwner> owner,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5),
                      std::shared_ptr<const Platform::Clock> clock = nullptr);

    boost::asio::awaitable<DaemonProbe> ProbeAsync() override;
    boost::asio::awaitable<PairNativeResult> PairNativeAsync(std::string browserId, std::string extensionId) override;
    boost::asio::awaitable<bool> ExtensionPortHasSameOwnerAsync() override;

    // The admin token of the data folder: nothing when the file or folder is missing or the text
    // is not 32 bytes of canonical unpadded base64url. NativeDaemonException INTERNAL_ERROR when
    // it cannot be read otherwise.
    std::optional<std::string> ReadAdminToken() const;

    // Opens a connection and runs the listener check on it.
    boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, ConnectFailure>> ConnectAsync();
    // One admin request on a fresh connection, with the admin token; the reply is read whole
    // (bodies up to 64 KiB). Ends with operation_aborted after the time limit.
    boost::asio::awaitable<std::expected<Response, ConnectFailure>>
    SendAsync(std::string method, std::string target, std::string token, std::optional<std::string> body);

    // The process id of the last admin listener found trusted; 0 before any.
    int AdminListenerPid() const noexcept { return adminListenerPid_; }

private:
    Config::CliEnvironment env_;
    std::shared_ptr<const IListenerOwner> owner_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<const Platform::Clock> clock_;
    int adminListenerPid_ = 0;
};

} // namespace Tovra::Bridge::Native
