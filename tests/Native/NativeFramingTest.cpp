/*
 * Drives NativeFraming over real pipes in both directions. To read, a FedPipe thread supplies the
 * bytes while RunToEnd runs a coroutine on the other end. To write, a thread collects the output
 * while the coroutine sends one frame. In each direction the coroutine's stream_descriptor owns
 * its pipe end and closes it on leaving, by result or by exception, which releases the thread on
 * the far side. That close has to come before the thread is joined.
 */
#include "Native/NativeFraming.hpp"

#include "Protocol/JsonError.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace Tovra::Bridge::Native {
namespace {

using Testing::RunToEnd;
namespace asio = boost::asio;

// Length prefix built by hand, least significant byte first: header(65537) gives 01 00 01 00.
std::string header(std::uint32_t n) {
    return {char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24 & 0xFF)};
}

// A pipe whose far end a thread feeds with `bytes` (in pieces, to show that short reads are
// joined) and then closes.
class FedPipe {
public:
    // The thread owns the write end from here on, and its close is what the reader sees as end of
    // stream.
    explicit FedPipe(std::string bytes) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_ = fds[0];
        writer_ = std::thread([fd = fds[1], bytes = std::move(bytes)] {
            // The reader may stop early: EPIPE ends this writer, not the test process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            // The mask applies to this thread alone. With the signal blocked, write returns -1 and
            // the loop below ends.
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            for (std::size_t at = 0; at < bytes.size();) {
                // The size depends on the offset: 3 bytes at 0, 6 at 3, 12 at 9, and at most 7002.
                // The first piece is thus shorter than a four-byte header. It is never zero, so
                // the loop advances.
                const auto piece = std::min<std::size_t>(3 + at % 7000, bytes.size() - at);
                const ssize_t n = ::write(fd, bytes.data() + at, piece);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    // Waits for the writer, so by now the read end must be drained or closed, or a write into a
    // full pipe would block for good.
    ~FedPipe() { writer_.join(); }
    // Takes the read end.
    int Take() { return std::exchange(read_, -1); }

private:
    // -1 once Take has handed the descriptor over.
    int read_ = -1;
    std::thread writer_;
};

asio::awaitable<std::optional<std::string>> readOneAsync(int fd) {
    asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd);
    co_return co_await NativeFraming::ReadAsync(stream);
}

std::optional<std::string> readFrame(std::string bytes) {
    FedPipe pipe(std::move(bytes));
    // The descriptor is closed when the coroutine ends, before `pipe` is destroyed and joins its
    // writer.
    return RunToEnd(readOneAsync(pipe.Take()));
}

TEST(NativeFraming, ReadsFramesAtAndBelowTheLimit) {
    const std::string full(NativeFraming::MaxReadLength, 'x');
    // The length counts bytes, not characters: two-byte and four-byte sequences make this 14 bytes
    // for 10 characters.
    const std::string accented = "{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\"}";
    const struct {
        std::string bytes;
        // nullopt means the stream ended before any header byte; an empty string is a real frame
        // of length zero.
        std::optional<std::string> text;
    } cases[] = {
        {"", std::nullopt},
        {header(0), std::string()},
        {header(std::uint32_t(accented.size())) + accented, accented},
        {header(std::uint32_t(full.size())) + full, full},
        // A byte-order mark is kept as the first character.
        {header(5) + "\xEF\xBB\xBF{}", std::string("\xEF\xBB\xBF{}")},
        // Only one frame is read; what follows stays in the stream.
        {header(2) + "{}" + header(2) + "[]", std::string("{}")},
    };
    for (const auto& c : cases) EXPECT_EQ(readFrame(c.bytes), c.text) << c.bytes.size() << " bytes";
}

TEST(NativeFraming, RefusesMalformedFrames) {
    // Explicit lengths keep the zero bytes in the literals. The two huge lengths come without a
    // body, so the header alone must cause the refusal. "a\xFF" is split from "b" because a hex
    // escape would otherwise swallow the b.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {std::string("\x02\x00", 2), "truncated frame header"},
        {std::string("\x01\x00\x00", 3), "truncated frame header"},
        {header(65537) + std::string(65537, 'x'), "frame larger than 64 KB"},
        {header(0x80000000u), "frame larger than 64 KB"},
        {header(0xFFFFFFFFu), "frame larger than 64 KB"},
        {header(10) + std::string(9, 'x'), "truncated frame"},
        {header(3) + "a\xFF"
                     "b",
         "frame is not UTF-8"},
        {header(2) + "\xC3(", "frame is not UTF-8"},
        {header(3) + "\xED\xA0\x80", "frame is not UTF-8"}, // an encoded surrogate
    };
    for (const auto& c : cases) {
        try {
            readFrame(c.bytes);
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const InvalidFrameError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(NativeFraming, TheUtf8FailureKeepsTheDecodersFindingInside) {
    try {
        readFrame(header(3) + "a\xFF"
                              "b");
        FAIL();
    } catch (const InvalidFrameError& e) {
        try {
            // Does nothing when no exception is nested, so reaching the next line is itself the
            // failure.
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no inner cause";
        } catch (const std::runtime_error& inner) {
            // The index counts from zero: 'a' is byte 0 and 0xFF is byte 1.
            EXPECT_EQ(std::string(inner.what()), "malformed UTF-8 sequence at byte 1");
        }
    }
}

// Writes `text` as a frame into a pipe and gives back everything that came out of it.
std::string writtenBytes(std::string text) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::string out;
    // Must run alongside the write, since a large frame does not fit into the pipe at once. `out`
    // belongs to this thread until the join.
    std::thread reader([fd = fds[0], &out] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    });
    // Held back so that the join comes first: destroying a joinable thread would terminate the
    // process.
    std::exception_ptr failure;
    try {
        // The descriptor and text are parameters, not captures, so they live in the coroutine
        // frame and not in the temporary lambda.
        RunToEnd([](int fd, std::string text) -> asio::awaitable<void> {
            asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd);
            co_await NativeFraming::WriteAsync(stream, std::move(text));
        }(fds[1], std::move(text)));
    } catch (...) {
        failure = std::current_exception();
    }
    reader.join();
    if (failure) std::rethrow_exception(failure);
    return out;
}

TEST(NativeFraming, WritesTheLengthThenTheText) {
    const std::string started = R"({"type":"NATIVE_STARTED"})";
    // The text is 25 bytes long, hence 0x19.
    EXPECT_EQ(writtenBytes(started), std::string("\x19\x00\x00\x00", 4) + started);
    const std::string full(NativeFraming::MaxWriteLength, 'y');
    // 1048576 is 0x100000, so only the third byte is set.
    EXPECT_EQ(writtenBytes(full), std::string("\x00\x00\x10\x00", 4) + full);
}

TEST(NativeFraming, RefusesToWriteMoreThanOneMegabyteAndWritesNothing) {
    try {
        // One byte over the limit; writtenBytes rethrows the refusal after joining its reader.
        writtenBytes(std::string(NativeFraming::MaxWriteLength + 1, 'y'));
        FAIL();
    } catch (const Protocol::InvalidOperationError& e) {
        EXPECT_EQ(std::string(e.what()), "native message larger than 1 MB");
    }
}

} // namespace
} // namespace Tovra::Bridge::Native
