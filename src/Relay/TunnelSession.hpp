#pragma once

#include "Relay/AesGcmCipher.hpp"
#include "Relay/TunnelDelivery.hpp"
#include "Relay/TunnelRecords.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Relay {

// The keys and counters of one relay tunnel: cuts outgoing text messages into records, reassembles
// incoming records into whole messages under a cap, and carries the close. Counters start at 0 in
// each direction and grow by one per record, close records included; a record is accepted only
// with the next expected counter. Any fault in received data ends the session for good.
//
// No lock: the owner seals from one sender at a time and opens from one reader.
class TunnelSession {
public:
    static constexpr std::size_t MaxCloseReason = 123;

    // The daemon's session has send direction 1 and receive direction 2; the extension's the
    // reverse. Keys are 32 bytes; the caller wipes its copies.
    TunnelSession(std::span<const std::uint8_t> sendKey, std::uint8_t sendDirection,
                  std::span<const std::uint8_t> receiveKey, std::uint8_t receiveDirection, std::size_t messageCap);
    TunnelSession(TunnelSession&&) noexcept = default;
    TunnelSession& operator=(TunnelSession&&) noexcept = default;
    ~TunnelSession();

    // The records of one text message, to be sent in this order: every full 256 KiB piece but the
    // last as a fragment, the last (possibly empty) as a text record.
    std::vector<std::string> SealText(std::string_view utf8);

    // One close record. Throws std::out_of_range for a code outside 1000..4999 and
    // std::invalid_argument for a reason longer than 123 bytes; ill-formed UTF-8 in the reason is
    // replaced by U+FFFD first.
    std::string SealClose(int code, std::string_view reason);

    // The delivery of one received record (see TunnelDelivery).
    TunnelDelivery Open(std::string_view record);

    bool IsClosed() const noexcept { return closed_; }
    std::size_t BufferedBytes() const noexcept { return buffer_.size(); }

    // Ends the session and releases both keys and the reassembly buffer.
    void Dispose() noexcept;

private:
    TunnelDelivery Die(std::string failure);
    void DropBuffer() noexcept;

    AesGcmCipher sealer_;
    std::uint8_t sendDirection_;
    AesGcmCipher opener_;
    std::uint8_t receiveDirection_;
    std::uint64_t sendCounter_ = 0;
    std::uint64_t receiveCounter_ = 0;
    std::string buffer_;
    std::size_t messageCap_;
    bool closed_ = false;
};

} // namespace Tovra::Bridge::Relay
