// Bodies for the MCP endpoint: JSON-RPC messages and batches, in a well-formed POST that passes
// the guards. The first byte picks the answer form and the revision header.
#include "HttpHarness.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& harness = Tovra::Bridge::Fuzzing::HttpHarness::Get();
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.Port()) +
                          "\r\nContent-Type: application/json\r\n";
    request += (data[0] & 1) ? "Accept: text/event-stream\r\n" : "Accept: application/json, text/event-stream\r\n";
    if (data[0] & 2) request += "MCP-Protocol-Version: 2025-06-18\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    harness.Exchange(request);
    return 0;
}
