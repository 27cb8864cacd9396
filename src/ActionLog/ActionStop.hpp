#pragma once

#include "Async/Cancelled.hpp"

#include <cstddef>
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

// Where such a run asks whether to stop: a stop token, looked at every StrideLines lines or every
// SliceBytes of bytes (one load of an atomic), and a watcher told of every such point with its
// step, through which a test stops a run at a point of its choice.
class ActionStop {
public:
    using Watch = std::function<void(RunStep step)>;

    // How often a long run looks: every so many lines, and every slice of so many bytes read,
    // counted, hashed or written.
    static constexpr std::size_t StrideLines = 4096;
    static constexpr std::size_t SliceBytes = 1 << 20;

    ActionStop() = default;
    // Implicit: a run is usually stopped by its token alone.
    ActionStop(std::stop_token token, Watch watch = {}) : token_(std::move(token)), watch_(std::move(watch)) {}

    // Throws the cancellation error when a stop has been requested.
    void Check(RunStep step) const {
        if (watch_) watch_(step);
        if (token_.stop_requested()) Async::ThrowCancelled();
    }
    // Check at the first line of every stride: `index` is the line's place in the run.
    void CheckEvery(std::size_t index, RunStep step) const {
        if (index % StrideLines == 0) Check(step);
    }

private:
    std::stop_token token_;
    Watch watch_;
};

} // namespace Tovra::Bridge::ActionLog
