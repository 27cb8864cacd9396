// Throughput of the extension-link codec: read (parse, null walk, bind, validate) and
// write (validate, serialize) of small and large handshake messages.
#include <benchmark/benchmark.h>

#include "AllocationCounter.hpp"
#include "Protocol/ProtocolJson.hpp"

#include <string>

namespace Tovra::Bridge::Protocol {
namespace {

// Builds the largest sample: 1000 pages with long strings, so the cost per page dominates the
// fixed cost of a message.
RegisterBrowser MaximalRegistration() {
    RegisterBrowser reg{
        BrowserMetadata{std::string(64, 'b'), std::string(32, 'v'), std::string(128, 'p')}, {}, std::string(26, 'a')};
    for (int i = 0; i < 1000; ++i) {
        std::string id = "page_aaaaaaaaaaaa";
        // Starting at 1000 keeps the number four digits long up to 1999, so each id has 16 letters
        // after "page_" and no two are equal.
        const std::string digits = std::to_string(1000 + i);
        // Digits become letters a to j: for i = 42, 1042 gives "baec".
        for (char d : digits) id += static_cast<char>('a' + (d - '0'));
        // The URL is 21 + 2027 = 2048 characters. The two numbers run 0 to 19 and 0 to 49, so no
        // pair repeats.
        reg.Pages.push_back(Page{id, i / 50, i % 50, "https://example.test/" + std::string(2027, 'u'),
                                 std::string(256, 't'), i == 0, PageStatus::Complete, true, false,
                                 std::string("page_bbbbbbbbbbbbbbbb")});
    }
    return reg;
}

IMessage Sample(int which) {
    switch (which) {
    case 0:
        return Ping{};
    case 1:
        return Hello{19, "chrome-abcdefgh", "1.2.3", "AAAAAAAAAAAAAAAAAAAAAA"};
    default:
        return MaximalRegistration();
    }
}

// The text is serialized before the allocation count is read, so building the sample stays out of
// allocs/op.
void BM_ParseValidate(benchmark::State& state) {
    const std::string text = ProtocolJson::Serialize(Sample(static_cast<int>(state.range(0))));
    const auto before = Bench::Allocations();
    for (auto _ : state) {
        auto result = ProtocolJson::Parse(text);
        if (result.AsOk() == nullptr) state.SkipWithError("not Ok");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["allocs/op"] =
        static_cast<double>(Bench::Allocations() - before) / static_cast<double>(state.iterations());
}

void BM_ValidateSerialize(benchmark::State& state) {
    const IMessage message = Sample(static_cast<int>(state.range(0)));
    std::size_t size = 0;
    const auto before = Bench::Allocations();
    for (auto _ : state) {
        auto text = ProtocolJson::Serialize(message);
        // The message never changes, so the last size stands for every iteration in the byte total
        // below.
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["allocs/op"] =
        static_cast<double>(Bench::Allocations() - before) / static_cast<double>(state.iterations());
}

// 0: PING, 1: HELLO, 2: REGISTER_BROWSER with 1000 maximal pages.
BENCHMARK(BM_ParseValidate)->Arg(0)->Arg(1)->Arg(2);
// The arguments select the same samples as above.
BENCHMARK(BM_ValidateSerialize)->Arg(0)->Arg(1)->Arg(2);

} // namespace
} // namespace Tovra::Bridge::Protocol
