// The two largest replies of the extension link at their size limits: a snapshot part
// with close to 800000 code units of lines, and a 5 MB screenshot whose base64 pattern
// must match in linear time without reaching a match limit.
#include <benchmark/benchmark.h>

#include "AllocationCounter.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Protocol/ProtocolValidation.hpp"

#include <string>

namespace Tovra::Bridge::Protocol {
namespace {

// Element lines with escaped names and content lines with non-ASCII text, as a real
// snapshot has them, filled up to just under the lines limit.
SnapshotResult LargestSnapshot() {
    std::string lines;
    std::int64_t units = 0;
    for (int i = 1; units < 799800; ++i) {
        const std::string line =
            (i % 3 == 0) ? "Caf\xC3\xA9 \xE2\x80\x94 row " + std::to_string(i) + " of the price table\n"
                         : "[A" + std::to_string(i) + "] button \"Save \\\"draft\\\" " + std::to_string(i) + "\"\n";
        lines += line;
        units += Utf16Length(line);
    }
    while (units > 800000) { // never more than the limit
        lines.pop_back();
        --units;
    }
    return SnapshotResult{"req_aaaaaaaaaaaaaaaa",
                          "snap_abcdefghijklmnop",
                          "https://example.test/" + std::string(2000, 'p'),
                          std::string(256, 't'),
                          lines,
                          true,
                          2000,
                          std::string("cur_abcdefghijklmnop_1234567")};
}

ScreenshotResult LargestScreenshot() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string data(5000000 - 2, 'A');
    std::uint32_t state = 12345;
    for (auto& ch : data) {
        state = state * 1103515245u + 12345u;
        ch = kAlphabet[(state >> 16) & 63u];
    }
    data += "==";
    return ScreenshotResult{"req_aaaaaaaaaaaaaaaa", ImageFormat::Png, std::move(data), 2000, 2000, true};
}

IMessage Sample(int which) { return which == 0 ? IMessage{LargestSnapshot()} : IMessage{LargestScreenshot()}; }

void BM_PageReplyParseValidate(benchmark::State& state) {
    const std::string text = ProtocolJson::Serialize(Sample(static_cast<int>(state.range(0))));
    const auto before = Bench::Allocations();
    for (auto _ : state) {
        auto result = ProtocolJson::Parse(text);
        if (result.AsOk() == nullptr) {
            state.SkipWithError("not Ok");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["allocs/op"] =
        static_cast<double>(Bench::Allocations() - before) / static_cast<double>(state.iterations());
}

void BM_PageReplyValidateSerialize(benchmark::State& state) {
    const IMessage message = Sample(static_cast<int>(state.range(0)));
    std::size_t size = 0;
    for (auto _ : state) {
        auto text = ProtocolJson::Serialize(message);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The base64 check alone over texts of growing length: a match, and a text that fails
// on its very last character. Both must grow linearly with the length (see BigO).
void base64Pattern(benchmark::State& state, bool match) {
    std::string data = LargestScreenshot().Data.substr(0, static_cast<std::size_t>(state.range(0)));
    if (!match) data.back() = '!';
    for (auto _ : state) {
        const bool matched = ProtocolValidation::Matches(Pattern::Base64Form, data);
        if (matched != match) {
            state.SkipWithError("unexpected match result");
            break;
        }
        benchmark::DoNotOptimize(matched);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.SetComplexityN(state.range(0));
}
void BM_Base64PatternMatch(benchmark::State& state) { base64Pattern(state, true); }
void BM_Base64PatternMismatchAtEnd(benchmark::State& state) { base64Pattern(state, false); }

// 0: SNAPSHOT_RESULT near 800000 code units of lines, 1: SCREENSHOT_RESULT of 5000000 characters.
BENCHMARK(BM_PageReplyParseValidate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageReplyValidateSerialize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64PatternMatch)->RangeMultiplier(5)->Range(40000, 5000000)->Complexity(benchmark::oN);
BENCHMARK(BM_Base64PatternMismatchAtEnd)->RangeMultiplier(5)->Range(40000, 5000000)->Complexity(benchmark::oN);

} // namespace
} // namespace Tovra::Bridge::Protocol
