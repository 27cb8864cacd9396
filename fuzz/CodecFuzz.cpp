// The three readers and the stored-record reader never crash, and every message they
// accept writes to a text that reads back Ok and writes to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocol/ProtocolJson.hpp"

using namespace Tovra::Bridge::Protocol;

namespace {

[[noreturn]] void fault(const char* what) {
    __builtin_trap();
    (void)what;
}

template <class Result, class Parse, class Write>
void roundTrip(std::string_view text, Parse parse, Write write) {
    const Result first = parse(text);
    const auto* ok = first.AsOk();
    if (ok == nullptr) return;
    const std::string written = write(ok->Message);
    const Result second = parse(written);
    if (second.AsOk() == nullptr) fault("a written message does not read back");
    if (write(second.AsOk()->Message) != written) fault("writing is not stable");
}

template <class T>
void storedRoundTrip(std::string_view text) {
    const auto value = ProtocolJson::ParseValue<T>(text);
    if (!value) return;
    const std::string written = RecordInfo<T>::Write(*value);
    const auto again = ProtocolJson::ParseValue<T>(written);
    if (!again || !(*again == *value)) fault("a stored record does not read back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        roundTrip<ParseResult>(text, ProtocolJson::Parse, [](const IMessage& m) { return ProtocolJson::Serialize(m); });
        break;
    case 1:
        roundTrip<NativeParseResult>(text, ProtocolJson::ParseNative,
                                     [](const INativeMessage& m) { return ProtocolJson::SerializeNative(m); });
        break;
    case 2: {
        // The daemon writes no relay message; reading must still be total.
        const auto r = ProtocolJson::ParseRelay(text);
        (void)r;
        break;
    }
    default:
        storedRoundTrip<Page>(text);
        storedRoundTrip<TovraError>(text);
        break;
    }
    return 0;
}
