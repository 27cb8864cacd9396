#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Native {

// A frame from the browser that is not one well-formed message frame: cut short, too large or
// not UTF-8. Its own type so that the host can tell a malformed frame from a broken pipe.
class InvalidFrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The frames of the browsers' native messaging channel: a 4-byte little-endian length, then that
// many bytes of UTF-8 JSON. Stateless; one caller reads or writes a given stream at a time.
// Both operations honour the calling coroutine's cancellation (a cancelled one ends with
// operation_aborted); stream failures pass through as they are.
class NativeFraming {
public:
    NativeFraming() = delete;

    // Largest payload read from the browser and written to it.
    static constexpr std::size_t MaxReadLength = 65536;
    static constexpr std::size_t MaxWriteLength = 1048576;

    // Reads exactly one frame: its text, or nothing when the stream ends before the first byte.
    // A zero-length frame is the empty text. InvalidFrameError: "truncated frame header",
    // "frame larger than 64 KB" (nothing more is read), "truncated frame", "frame is not UTF-8"
    // (the decoder's finding nested inside). A leading byte-order mark is kept.
    static boost::asio::awaitable<std::optional<std::string>> ReadAsync(boost::asio::posix::stream_descriptor& stream);

    // Writes `text` as one frame in one write. A text over MaxWriteLength bytes is a broken rule
    // of the caller (Protocol::InvalidOperationError "native message larger than 1 MB"), and
    // nothing is written.
    static boost::asio::awaitable<void> WriteAsync(boost::asio::posix::stream_descriptor& stream, std::string text);

    // The frame's bytes: header and payload (the check of WriteAsync included).
    static std::string Frame(std::string_view text);
};

} // namespace Tovra::Bridge::Native
