#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>

namespace Tovra::Bridge::Async {

// A request to stop work, handed down a call explicitly. A default token is never cancelled.
// The source side (`CancellationToken::Source`) belongs to whoever may cancel: the MCP request,
// a session, a test. Callbacks run on the thread that cancels, once, outside any lock of the
// token; keep them short (hand work to an executor).
class CancellationToken {
public:
    class Source;
    class Registration;

    CancellationToken() = default;

    [[nodiscard]] bool IsCancellationRequested() const noexcept { return token_.stop_requested(); }
    [[nodiscard]] bool CanBeCancelled() const noexcept { return token_.stop_possible(); }

    // Throws the cancellation error when cancellation has been requested.
    void ThrowIfCancellationRequested() const;

    // Runs `callback` once when cancellation is requested: at once, on this thread, when it already
    // has been. Destroying the registration before that unregisters it; if the callback is running
    // on another thread at that moment, the destructor waits for it to return.
    [[nodiscard]] Registration Register(std::function<void()> callback) const;

    // The cancellation error: boost::system::system_error with asio::error::operation_aborted,
    // the same error Asio gives a cancelled operation, so one catch handles both.
    [[noreturn]] static void ThrowCancelled();
    static std::exception_ptr CancelledError();
    static bool IsCancelledError(const std::exception_ptr& error) noexcept;

private:
    explicit CancellationToken(std::stop_token token) : token_(std::move(token)) {}

    std::stop_token token_;
};

class CancellationToken::Source {
public:
    Source() = default;

    [[nodiscard]] CancellationToken Token() const noexcept { return CancellationToken(source_.get_token()); }
    // Requests cancellation; the first call runs every registered callback on this thread.
    void Cancel() noexcept { source_.request_stop(); }
    [[nodiscard]] bool IsCancellationRequested() const noexcept { return source_.stop_requested(); }

private:
    std::stop_source source_;
};

class CancellationToken::Registration {
public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration() = default;

    // Unregisters now (see Register for the wait on a running callback).
    void Dispose() noexcept { callback_.reset(); }

private:
    friend class CancellationToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit Registration(std::unique_ptr<Callback> callback) : callback_(std::move(callback)) {}

    std::unique_ptr<Callback> callback_;
};

} // namespace Tovra::Bridge::Async
