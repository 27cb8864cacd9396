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
    const std::string line = (i % 3 == 0)
                                 ? "Caf\xC3\xA9 \xE2\x80\x94 row " + std::to_string(i) + " of the price table\n"
                                 : "[A" + std::to_string(i) + "] button \"Save \\\"draft\\\" " + std::to_string(i) + "\"\n";
    lines += line;
    units += Utf16Length(line);
  }
  while (units > 800000) {  // never more than the limit
    lines.pop_back();
    --units;
  }
  return SnapshotResult{"req_aaaaaaaaaaaaaaaa", "snap_abcdefghijklmnop", "https://example.test/" + std::string(2000, 'p'),
                        std::string(256, 't'), lines, true, 2000, std::string("cur_abcdefghijklmnop_1234567")};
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
  state.counters["allocs/op"] = static_cast<double>(Bench::Allocations() - before) / static_cast<double>(state.iterations());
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

// The base64 check alone: a match, and a text that fails on its very last character,
// which must cost the same single pass.
void BM_Base64Pattern(benchmark::State& state) {
  std::string data = LargestScreenshot().Data;
  if (state.range(0) == 1) data.back() = '!';
  const bool expected = state.range(0) == 0;
  for (auto _ : state) {
    const bool matched = ProtocolValidation::Matches(Pattern::Base64Form, data);
    if (matched != expected) {
      state.SkipWithError("unexpected match result");
      break;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// 0: SNAPSHOT_RESULT near 800000 code units of lines, 1: SCREENSHOT_RESULT of 5000000 characters.
BENCHMARK(BM_PageReplyParseValidate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageReplyValidateSerialize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// 0: a match, 1: a mismatch at the last character.
BENCHMARK(BM_Base64Pattern)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Tovra::Bridge::Protocol
