/*
 * Turns a byte stream into length-prefixed UTF-8 messages and back. ReadAsync fetches the header,
 * checks the length, then fetches and validates the payload; WriteAsync sends what Frame builds.
 */
#include "Native/NativeFraming.hpp"

#include "Protocol/JsonError.hpp"
#include "Protocol/Utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <exception>

namespace Tovra::Bridge::Native {

namespace {

// With a throwing token the byte count would be lost at the end of the stream, and ReadAsync needs
// it to tell a clean end from a cut frame.
constexpr auto framingAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Reads until `buffer` is full or the stream ends; the number of bytes that arrived. Any failure
// other than the end of the stream is thrown as it is.
boost::asio::awaitable<std::size_t> readFullAsync(boost::asio::posix::stream_descriptor& stream,
                                                  boost::asio::mutable_buffer buffer) {
    auto [ec, n] = co_await boost::asio::async_read(stream, buffer, framingAsTuple);
    if (ec && ec != boost::asio::error::eof) throw boost::system::system_error(ec);
    co_return n;
}

// Returns text.size() when the whole text is valid. For "a" followed by a byte FF the second step
// decodes nothing and the result is 1.
std::size_t firstMalformedByte(std::string_view text) {
    std::size_t at = 0;
    char32_t point = 0;
    while (at < text.size()) {
        const std::size_t length = Protocol::DecodeUtf8(text, at, point);
        if (length == 0) return at;
        at += length;
    }
    return at;
}

} // namespace

boost::asio::awaitable<std::optional<std::string>>
NativeFraming::ReadAsync(boost::asio::posix::stream_descriptor& stream) {
    std::array<unsigned char, 4> header{};
    const std::size_t got = co_await readFullAsync(stream, boost::asio::buffer(header));
    if (got == 0) co_return std::nullopt;
    if (got < header.size()) throw InvalidFrameError("truncated frame header");
    // The casts come before the shifts because a byte of 0x80 or more would overflow int at << 24.
    // Bytes 05 01 00 00 give 5 + 256 = 261.
    const std::uint32_t length = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                                 std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
    // Checked before the allocation, as the header could otherwise demand up to 4 GiB. Exactly
    // 65536 is accepted.
    if (length > MaxReadLength) throw InvalidFrameError("frame larger than 64 KB");
    std::string text(length, '\0');
    if (co_await readFullAsync(stream, boost::asio::buffer(text)) < length) throw InvalidFrameError("truncated frame");
    if (const std::size_t bad = firstMalformedByte(text); bad < text.size()) {
        // throw_with_nested nests the exception being handled, so the finding is thrown first.
        try {
            throw std::runtime_error("malformed UTF-8 sequence at byte " + std::to_string(bad));
        } catch (...) {
            std::throw_with_nested(InvalidFrameError("frame is not UTF-8"));
        }
    }
    co_return text;
}

std::string NativeFraming::Frame(std::string_view text) {
    if (text.size() > MaxWriteLength) throw Protocol::InvalidOperationError("native message larger than 1 MB");
    // The limit above keeps this cast lossless.
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string frame;
    frame.reserve(4 + text.size());
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    frame.append(text);
    return frame;
}

boost::asio::awaitable<void> NativeFraming::WriteAsync(boost::asio::posix::stream_descriptor& stream,
                                                       std::string text) {
    // Lives in the coroutine's frame until the write completes.
    const std::string frame = Frame(text);
    // One write of the whole frame; a pipe has nothing to flush beyond it.
    co_await boost::asio::async_write(stream, boost::asio::buffer(frame), boost::asio::use_awaitable);
}

} // namespace Tovra::Bridge::Native
