/*
 * Builds polling, callbacks and the cancellation error on std::stop_token, with Asio's
 * operation_aborted as the one code thrown, wrapped and recognized.
 */
#include "Async/CancellationToken.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace Tovra::Bridge::Async {

void CancellationToken::ThrowIfCancellationRequested() const {
    if (IsCancellationRequested()) {
        ThrowCancelled();
    }
}

CancellationToken::Registration CancellationToken::Register(std::function<void()> callback) const {
    // False for a default token, or once its sources are gone without a request: the callback
    // could never run, so it is dropped. Still true after a request, so a late callback runs
    // inside the stop_callback constructor.
    if (!token_.stop_possible()) {
        return Registration();
    }
    return Registration(std::make_unique<Registration::Callback>(token_, std::move(callback)));
}

void CancellationToken::ThrowCancelled() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

std::exception_ptr CancellationToken::CancelledError() {
    return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

bool CancellationToken::IsCancelledError(const std::exception_ptr& error) noexcept {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& failure) {
        return failure.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

} // namespace Tovra::Bridge::Async
