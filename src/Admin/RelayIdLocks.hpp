#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Async/AsyncLock.hpp"

namespace Tovra::Bridge::Admin {

// One async lock per relay id, so that the hosted routes of one relay never overlap while those of
// different relays run side by side. A relay's lock lives while someone holds or waits for it.
class RelayIdLocks {
public:
    // Holds a relay's lock until destroyed.
    struct Lease {
        std::shared_ptr<Async::AsyncLock> Lock;
        Async::AsyncLock::Guard Guard;
    };

    // The lock of `relayId`, once it is this caller's turn; the cancellation error when the
    // waiting coroutine is cancelled first.
    boost::asio::awaitable<Lease> EnterAsync(std::string relayId);

private:
    std::shared_ptr<Async::AsyncLock> LockOf(const std::string& relayId);

    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Async::AsyncLock>, std::less<>> locks_;
};

} // namespace Tovra::Bridge::Admin
