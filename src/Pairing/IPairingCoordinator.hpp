#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Pairing/IPairPeer.hpp"

namespace Tovra::Bridge::Pairing {

// The answer of IPairingCoordinator::OnConfirm.
enum class ConfirmResult {
    NoProof = 0,  // the session has no outstanding proof
    Answered = 1, // the confirmation was taken, but no pairing was made
    Stored = 2,   // the pairing was stored and PAIR_DONE queued
};

// What an extension session asks of the pairing coordinator once it has accepted a PAIR_HELLO.
// Every call comes from the session's receive loop, one at a time per session; the coordinator
// writes to the session only through IPairPeer, outside its own lock.
class IPairingCoordinator {
public:
    using Nonce = std::array<std::uint8_t, 16>;

    virtual ~IPairingCoordinator() = default;

    // Makes the session a waiter for a pair code that fits it. False when the waiter list is full
    // (the session then closes with 1013).
    virtual bool TryJoin(std::shared_ptr<IPairPeer> session, std::string browserInstanceId, Nonce extNonce) = 0;

    // The session's PAIR_CONFIRM with the extension's `proof` of the outstanding code.
    virtual ConfirmResult OnConfirm(const IPairPeer& session, std::string_view proof) = 0;

    // The session's PAIR_MISMATCH; false when the session has no outstanding proof.
    virtual bool OnMismatch(const IPairPeer& session) = 0;

    // The session has ended: forget its waiter, if any.
    virtual void Leave(const IPairPeer& session) = 0;

protected:
    IPairingCoordinator() = default;
    IPairingCoordinator(const IPairingCoordinator&) = delete;
    IPairingCoordinator& operator=(const IPairingCoordinator&) = delete;
};

} // namespace Tovra::Bridge::Pairing
