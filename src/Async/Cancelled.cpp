/*
 * Throws and recognizes operation_aborted as the cancellation error, and turns a coroutine's
 * cancellation state into it.
 */
#include "Async/Cancelled.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace Tovra::Bridge::Async {

void ThrowCancelled() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

bool IsCancelled(const std::exception_ptr& error) noexcept {
    if (!error) {
        return false;
    }
    // Rethrowing is how an exception_ptr is inspected; the catches keep it inside this noexcept
    // function.
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& failure) {
        return failure.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void ThrowIfCancelled(const boost::asio::cancellation_state& state) {
    // Partial and total cancellation count here as well as terminal.
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        ThrowCancelled();
    }
}

} // namespace Tovra::Bridge::Async
