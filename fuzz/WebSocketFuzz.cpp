// Our WebSocket frame parser never crashes, never reports more bytes used than it was given, and
// reads the same events whether the bytes come all at once or one by one.
#include "Net/WebSocketParser.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

using namespace Tovra::Bridge::Net;

namespace {

[[noreturn]] void fault() { __builtin_trap(); }

struct Seen {
    WebSocketParser::EventKind Kind;
    std::string Payload;
    bool operator==(const Seen&) const = default;
};

// Feeds `input` in pieces of `piece` bytes (0: all at once), keeping what the parser left unused.
std::vector<Seen> events(WebSocketRole role, std::size_t limit, std::span<const std::uint8_t> input,
                         std::size_t piece) {
    WebSocketParser parser(role, limit);
    std::vector<std::uint8_t> pending;
    std::vector<Seen> seen;
    std::size_t offset = 0;
    while (true) {
        const std::size_t take = piece == 0 ? input.size() - offset : std::min(piece, input.size() - offset);
        pending.insert(pending.end(), input.begin() + offset, input.begin() + offset + take);
        offset += take;
        while (true) {
            const auto step = parser.Parse(pending);
            if (step.Consumed > pending.size()) fault();
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(step.Consumed));
            if (step.Result.Kind == WebSocketParser::EventKind::NeedMore) break;
            seen.push_back({step.Result.Kind, step.Result.Payload});
            if (step.Result.Kind == WebSocketParser::EventKind::ProtocolError) {
                if (!parser.Failed()) fault();
                return seen;
            }
            if (step.Result.Kind == WebSocketParser::EventKind::Message && step.Result.Payload.size() > limit) fault();
        }
        if (offset == input.size()) return seen;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto role = (data[0] & 1) ? WebSocketRole::Client : WebSocketRole::Server;
    const std::size_t limit = static_cast<std::size_t>(data[1]) * 16;
    const std::span<const std::uint8_t> input(data + 2, size - 2);
    if (events(role, limit, input, 0) != events(role, limit, input, 1)) fault();
    return 0;
}
