// Raw bytes at the HTTP front door: request lines, headers, bodies (chunked ones included),
// pipelined requests and upgrades, through the request guards to a body echo and the MCP endpoint.
#include "HttpHarness.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& harness = Tovra::Bridge::Fuzzing::HttpHarness::Get();
    harness.Exchange(
        Tovra::Bridge::Fuzzing::WithHost(std::string_view(reinterpret_cast<const char*>(data), size), harness.Port()));
    return 0;
}
