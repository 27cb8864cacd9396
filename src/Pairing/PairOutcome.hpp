#pragma once

#include <string>
#include <utility>
#include <variant>

namespace Tovra::Bridge::Pairing {

// How a submitted pair code ended. Every end of a code is one of these, never an error.
class PairOutcome {
public:
    // An extension confirmed the code and the pairing is stored.
    struct Paired {
        std::string BrowserId;   // the new pairing's browser instance id
        std::string Fingerprint; // of the bridge id
        bool operator==(const Paired&) const = default;
    };
    // The code expired, was withdrawn, was pushed out by newer codes, or the daemon is stopping.
    struct TimedOut {
        bool operator==(const TimedOut&) const = default;
    };
    // An extension answered the code's proof with a wrong confirmation; the code is discarded.
    struct Rejected {
        bool operator==(const Rejected&) const = default;
    };
    // The proof was right, but the pairing store refused to replace the browser's existing pairing.
    struct Conflict {
        bool operator==(const Conflict&) const = default;
    };

    using Value = std::variant<Paired, TimedOut, Rejected, Conflict>;

    PairOutcome(Paired paired) : value_(std::move(paired)) {}
    PairOutcome(TimedOut timedOut) : value_(timedOut) {}
    PairOutcome(Rejected rejected) : value_(rejected) {}
    PairOutcome(Conflict conflict) : value_(conflict) {}

    const Value& Get() const noexcept { return value_; }
    const Paired* AsPaired() const noexcept { return std::get_if<Paired>(&value_); }
    bool IsTimedOut() const noexcept { return std::holds_alternative<TimedOut>(value_); }
    bool IsRejected() const noexcept { return std::holds_alternative<Rejected>(value_); }
    bool IsConflict() const noexcept { return std::holds_alternative<Conflict>(value_); }

    bool operator==(const PairOutcome&) const = default;

private:
    Value value_;
};

} // namespace Tovra::Bridge::Pairing
