#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ActionLog/ActionStop.hpp"
#include "Protocol/RawJson.hpp"

namespace Tovra::Bridge::ActionLog {

// The chain fields of one log line.
struct ChainHead {
    std::int64_t Seq = 0;
    std::string Prev;
    bool Torn = false;
    bool Broken = false;

    bool operator==(const ChainHead&) const = default;
};

// The first place where a run of lines stops being one chain.
struct ChainFailure {
    std::string Reason;
    // Zero-based index of the offending line.
    std::size_t Index = 0;

    bool operator==(const ChainFailure&) const = default;
};

// The hash chain over stored log lines: every chain line carries the SHA-256 of the bytes of the
// line before it, so a line changed, removed or inserted later breaks the chain at that point.
// Everything here works on the stored bytes, never on a re-serialised object.
class ActionChain {
public:
    ActionChain() = delete;

    // Where `bytes` were split: the lines without their line feeds, and whether the last element
    // is a fragment (a final piece without a line feed).
    struct Lines {
        std::vector<std::string> Items;
        bool EndsWithFragment = false;
    };

    // Splits at every line feed byte: an empty line gives an empty element, a carriage return
    // stays part of its line; empty content gives no lines. Looks at `stop` every 4096 lines.
    static Lines Split(std::string_view bytes, const ActionStop& stop = {});

    // The line's chain fields, or nothing when it is not a chain line: one JSON object taking the
    // whole line (depth at most 4), "seq" an integer above 0, "prev" 64 lower-case hexadecimal
    // digits; "torn" and "broken" count only as JSON true. The last of a repeated name counts.
    static std::optional<ChainHead> TryReadHead(std::string_view line);

    // One JSON value that takes the whole line (no white space around it), nested at most four
    // levels deep, as every reader of log and seal lines reads them; nothing otherwise.
    static std::optional<Protocol::RawJson> ParseLine(std::string_view line);

    // Exactly 64 characters of 0-9 and a-f.
    static bool IsHex64(std::string_view text) noexcept;

    // Nothing when `lines` (in file order) form one chain whose first chain line carries
    // `anchor` (any prev without one); else the first failure. Looks at `stop` every 4096 lines
    // and raises the cancellation error when a stop was requested.
    static std::optional<ChainFailure> VerifyOrCancel(const std::vector<std::string>& lines,
                                                      const std::optional<std::string>& anchor,
                                                      const ActionStop& stop = {});

    static constexpr std::string_view ZeroPrev = "0000000000000000000000000000000000000000000000000000000000000000";
};

} // namespace Tovra::Bridge::ActionLog
