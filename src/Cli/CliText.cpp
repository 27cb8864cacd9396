/*
 * Writes and measures the command line's text and provides its cancellable pause. PadRight and
 * PadLeft both rely on Width, so table columns agree on what a character is. PauseAsync races the
 * clock against the cancel signal and reports a cancellation by throwing.
 */
#include "Cli/CliText.hpp"

#include "Async/Cancelled.hpp"
#include "Async/Wakeup.hpp"
#include "Protocol/Utf8.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <streambuf>

namespace Tovra::Bridge::Cli {

namespace {

class DropAll final : public std::streambuf {
protected:
    // Returning eof would mark the stream as failed; not_eof reports success even when c itself is
    // eof.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

} // namespace

void CliText::WriteLine(std::ostream& out, std::string_view line) {
    std::string whole(line);
    whole += NewLine;
    out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    out.flush();
}

std::size_t CliText::Width(std::string_view text) {
    // "é" is two bytes but one unit, so PadRight to 3 adds two spaces. Malformed UTF-8 is counted
    // in bytes.
    return Protocol::IsWellFormedUtf8(text) ? static_cast<std::size_t>(Protocol::Utf16Length(text)) : text.size();
}

std::string CliText::PadRight(std::string_view text, std::size_t width) {
    std::string padded(text);
    const auto have = Width(text);
    if (have < width) padded.append(width - have, ' ');
    return padded;
}

std::string CliText::PadLeft(std::string_view text, std::size_t width) {
    const auto have = Width(text);
    std::string padded(have < width ? width - have : 0, ' ');
    padded += text;
    return padded;
}

std::string CliText::JoinLines(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) joined += NewLine;
        joined += lines[i];
    }
    return joined;
}

std::ostream& CliText::NullWriter() {
    // The buffer is declared first so that it is built before the stream and destroyed after it.
    static DropAll sink;
    static std::ostream writer(&sink);
    return writer;
}

boost::asio::awaitable<void> PauseAsync(std::shared_ptr<const Platform::Clock> clock, std::chrono::milliseconds delay,
                                        std::optional<Async::AsyncSignal> cancel) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto pause = Async::Wakeup::ForAsync(std::move(clock), delay);
    if (!cancel) {
        co_await std::move(pause);
        co_return;
    }
    auto race = std::move(pause) || cancel->WaitAsync();
    const auto outcome = co_await std::move(race);
    // Index 1 is the signal, the second operand of the race; index 0 is a pause that ran its full
    // length.
    if (outcome.index() == 1) Async::ThrowCancelled();
}

} // namespace Tovra::Bridge::Cli
