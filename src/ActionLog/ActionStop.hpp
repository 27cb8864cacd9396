#pragma once

#include "Async/Cancelled.hpp"

#include <functional>
#include <stop_token>
#include <utility>

namespace Tovra::Bridge::ActionLog {

// The steps of a long run over the log without the daemon (a listing, an export, a check), each
// of which stops soon after a stop is requested.
enum class RunStep {
    Reading,   // the day files or the export file, a slice at a time
    Splitting, // the bytes into lines
    Counting,  // the line feeds of an export before it is split
    Chaining,  // the hash chain of the lines
    Listing,   // the rows of a listing
    Joining,   // the exported lines into one text
    Hashing,   // the digest of the lines
    Signing,   // the seal's signature, made or checked
    Writing,   // the export's temporary file
    Renaming,  // the temporary file to its name
    Printing,  // the result line
};

// Where such a run asks whether to stop: a stop token, looked at every few thousand lines or
// every slice of bytes (one load of an atomic), and a watcher told of every such point with its
// step, through which a test stops a run at a point of its choice.
class ActionStop {
public:
    using Watch = std::function<void(RunStep step)>;

    ActionStop() = default;
    // Implicit: a run is usually stopped by its token alone.
    ActionStop(std::stop_token token, Watch watch = {}) : token_(std::move(token)), watch_(std::move(watch)) {}

    // Throws the cancellation error when a stop has been requested.
    void Check(RunStep step) const {
        if (watch_) watch_(step);
        if (token_.stop_requested()) Async::ThrowCancelled();
    }

private:
    std::stop_token token_;
    Watch watch_;
};

} // namespace Tovra::Bridge::ActionLog
