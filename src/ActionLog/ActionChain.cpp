/*
 * Splits stored log bytes into lines, reads the chain fields of each line and checks that the
 * lines link up. TryReadHead builds on ParseLine, and VerifyOrCancel reads the head of every line
 * first, then walks the lines in file order. Lines without a head stay in the list as fragments,
 * because the walk judges them by the chain line that follows. No state is kept between calls.
 */
#include "ActionLog/ActionChain.hpp"

#include "ActionLog/ActionText.hpp"
#include "Protocol/RawJson.hpp"

#include <limits>

namespace Tovra::Bridge::ActionLog {

namespace {

// Nesting depth of a value: 1 for a scalar, one more per container level.
std::size_t depthOf(const Protocol::RawJson& value) {
    std::size_t inner = 0;
    if (value.IsArray()) {
        for (const auto& element : value.Elements()) inner = std::max(inner, depthOf(element));
    } else if (value.IsObject()) {
        for (const auto& member : value.Members()) inner = std::max(inner, depthOf(member.Value));
    } else {
        // A scalar adds no level, so {"a":1} measures 1 and {"a":[1]} measures 2; an empty
        // container still counts as 1.
        return 0;
    }
    return inner + 1;
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

ActionChain::Lines ActionChain::Split(std::string_view bytes, const ActionStop& stop) {
    Lines lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        stop.CheckEvery(lines.Items.size(), RunStep::Splitting);
        const auto feed = bytes.find('\n', start);
        if (feed == std::string_view::npos) {
            // "a\n\nb" gives "a", "" and the fragment "b"; "a\n" gives only "a", because start
            // then equals the size and the loop ends.
            lines.Items.emplace_back(bytes.substr(start));
            lines.EndsWithFragment = true;
            break;
        }
        lines.Items.emplace_back(bytes.substr(start, feed - start));
        start = feed + 1;
    }
    return lines;
}

std::optional<Protocol::RawJson> ActionChain::ParseLine(std::string_view line) {
    // The empty test must come first, since front() and back() need a character. A carriage return
    // that Split left at the end makes the line fail here.
    if (line.empty() || isWhiteSpace(line.front()) || isWhiteSpace(line.back())) return std::nullopt;
    auto parsed = Protocol::RawJson::Parse(line);
    if (!parsed || depthOf(*parsed) > 4) return std::nullopt;
    return parsed;
}

std::optional<ChainHead> ActionChain::TryReadHead(std::string_view line) {
    const auto parsed = ParseLine(line);
    if (!parsed || !parsed->IsObject()) return std::nullopt;
    const auto* seq = parsed->Find("seq");
    const auto* prev = parsed->Find("prev");
    if (seq == nullptr || !seq->IsNumber() || prev == nullptr || !prev->IsString()) return std::nullopt;
    const auto value = seq->AsInt64();
    if (!value || *value <= 0 || !IsHex64(prev->AsString())) return std::nullopt;
    const auto flag = [&](std::string_view name) {
        const auto* member = parsed->Find(name);
        return member != nullptr && member->IsBool() && member->AsBool();
    };
    return ChainHead{*value, prev->AsString(), flag("torn"), flag("broken")};
}

bool ActionChain::IsHex64(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<ChainFailure> ActionChain::VerifyOrCancel(const std::vector<std::string>& lines,
                                                        const std::optional<std::string>& anchor,
                                                        const ActionStop& stop) {
    std::vector<std::optional<ChainHead>> heads;
    heads.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        stop.CheckEvery(i, RunStep::Chaining);
        heads.push_back(TryReadHead(lines[i]));
    }
    // For each line, the index of the nearest later chain line (lines.size() when none).
    std::vector<std::size_t> nextChain(lines.size(), lines.size());
    // Filled from the back: with chain lines at 0 and 3 of four lines, nextChain becomes 3, 3, 3,
    // 4, so a run of fragments shares one successor.
    std::size_t next = lines.size();
    for (std::size_t i = lines.size(); i-- > 0;) {
        nextChain[i] = next;
        if (heads[i]) next = i;
    }

    std::optional<std::string> expected = anchor;
    std::optional<std::int64_t> previousSeq;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        stop.CheckEvery(i, RunStep::Chaining);
        const auto& head = heads[i];
        if (!head) {
            const auto after = nextChain[i];
            if (after < lines.size() && !heads[after]->Torn && !heads[after]->Broken) {
                return ChainFailure{"a fragment is not followed by a torn or broken line", i};
            }
            // A fragment changes neither expected nor previousSeq, so the torn line after it must
            // link to the last chain line before it. Fragments with no later chain line are
            // accepted.
            continue;
        }
        // A broken line restarts the chain: its prev is fixed and its seq is free, but the next
        // line must carry its hash and its seq plus 1.
        if (head->Broken) {
            if (head->Prev != ZeroPrev) return ChainFailure{"a broken line's prev is not 64 zeros", i};
        } else if (expected && *expected != head->Prev) {
            return ChainFailure{"prev is not the hash of the line before", i};
        }
        // The maximum is tested first because adding 1 to it would overflow a signed integer.
        if (previousSeq && !head->Broken &&
            (*previousSeq == std::numeric_limits<std::int64_t>::max() || head->Seq != *previousSeq + 1)) {
            return ChainFailure{"seq does not rise by 1", i};
        }
        expected = ActionText::Sha256Hex(lines[i]);
        previousSeq = head->Seq;
    }
    return std::nullopt;
}

} // namespace Tovra::Bridge::ActionLog
