#pragma once

#include "Async/AsyncSignal.hpp"
#include "Async/Cancelled.hpp"
#include "Native/Deadline.hpp"
#include "Platform/Clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace Tovra::Bridge::Cli {

// How the command line writes: whole lines, each ended by the platform's line break and flushed
// at once, so that a line is never mixed with another program's output.
class CliText {
public:
    CliText() = delete;

    // The platform's line break. Multi-line texts (the usage text, tables) hold it between their
    // lines and are written with one WriteLine.
    static constexpr std::string_view NewLine = "\n";

    static void WriteLine(std::ostream& out, std::string_view line);

    // `text` followed by spaces up to `width` characters (UTF-16 code units, as the texts are
    // counted everywhere else); a longer text is returned whole.
    static std::string PadRight(std::string_view text, std::size_t width);
    // Spaces up to `width` characters, then `text`.
    static std::string PadLeft(std::string_view text, std::size_t width);
    static std::size_t Width(std::string_view text);

    // The lines joined with NewLine.
    static std::string JoinLines(const std::vector<std::string>& lines);

    // A writer that drops everything (for calls whose failures are not to be shown).
    static std::ostream& NullWriter();
};

// Runs `work` unless Ctrl+C (`cancel`) comes first; then the work is cancelled and the
// cancellation error is thrown, which ends the verb with exit code 1.
template <class T>
boost::asio::awaitable<T> UnlessCancelledAsync(boost::asio::awaitable<T> work,
                                               std::optional<Async::AsyncSignal> cancel) {
    if (!cancel) co_return co_await std::move(work);
    auto raced = Native::UnlessAsync(std::move(work), cancel->WaitAsync());
    auto outcome = co_await std::move(raced);
    if (!outcome) Async::ThrowCancelled();
    co_return std::move(*outcome);
}

// Runs blocking work (file reading, checking, writing) on a thread of its own, so that the event
// loop stays free to see Ctrl+C, which cancels the token handed to the work.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, std::stop_token>>
OffLoopAsync(F work, std::optional<Async::AsyncSignal> cancel) {
    using R = std::invoke_result_t<F&, std::stop_token>;
    std::stop_source source;
    Async::AsyncSignal::Subscription relay;
    if (cancel) relay = cancel->Subscribe([source]() mutable { source.request_stop(); });
    Async::AsyncSignal done;
    std::optional<R> value;
    std::exception_ptr failure;
    std::jthread worker([&] {
        try {
            value.emplace(work(source.get_token()));
        } catch (...) {
            failure = std::current_exception();
        }
        done.Fire();
    });
    co_await done.WaitAsync();
    worker.join();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
}

// Waits `delay` on `clock`; the cancellation error when Ctrl+C comes first.
boost::asio::awaitable<void> PauseAsync(std::shared_ptr<const Platform::Clock> clock, std::chrono::milliseconds delay,
                                        std::optional<Async::AsyncSignal> cancel);

} // namespace Tovra::Bridge::Cli
