/*
 * Turns the admin answer records into JSON text from compile-time tables. A membersOf overload
 * pairs each record's keys with pointers to its fields; writeObject walks that table, and
 * writeValue picks the JSON form from the field's type, going back to writeObject for nested
 * records. The public Write overloads start this walk, except the last two, which hand over to
 * Mcp::McpJson. A new record needs its struct, a membersOf overload and a Write overload.
 */
#include "Admin/AdminJson.hpp"

#include "Mcp/McpJson.hpp"
#include "Protocol/JsonWriter.hpp"

#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

namespace Tovra::Bridge::Admin {

namespace {

using Protocol::JsonWriter;

// One table entry: a JSON key and the field it is read from. The field's type is part of the
// entry's type, which is why the tables are tuples and not arrays.
template <class Record, class Value>
struct Member {
    // Only a view, so the text must outlive the table; the tables here pass string literals.
    std::string_view Name;
    Value Record::*Field;
};

// Deduces the record and field types from the pointer, so the tables need not spell them out.
template <class Record, class Value>
constexpr Member<Record, Value> member(std::string_view name, Value Record::*field) {
    return {name, field};
}

// Each answer's members in their JSON order: the one table the writer reads.
constexpr auto membersOf(const StatusAnswer*) {
    return std::tuple{member("protocolVersion", &StatusAnswer::ProtocolVersion),
                      member("wsPort", &StatusAnswer::WsPort), member("httpPort", &StatusAnswer::HttpPort)};
}
constexpr auto membersOf(const StoppingAnswer*) { return std::tuple{member("stopping", &StoppingAnswer::Stopping)}; }
constexpr auto membersOf(const PairedAnswer*) {
    return std::tuple{member("browserId", &PairedAnswer::BrowserId), member("fingerprint", &PairedAnswer::Fingerprint)};
}
constexpr auto membersOf(const RelayPairedAnswer*) {
    return std::tuple{member("browserId", &RelayPairedAnswer::BrowserId),
                      member("fingerprint", &RelayPairedAnswer::Fingerprint),
                      member("relayId", &RelayPairedAnswer::RelayId)};
}
// Describes one element of RelayTargetsAnswer's list and is reached through writeValue, so it has
// no public Write of its own. browserId and blockedUntil may be absent and then appear as null.
constexpr auto membersOf(const RelayTargetView*) {
    return std::tuple{
        member("relayId", &RelayTargetView::RelayId),     member("relayUrl", &RelayTargetView::RelayUrl),
        member("browserId", &RelayTargetView::BrowserId), member("state", &RelayTargetView::State),
        member("connected", &RelayTargetView::Connected), member("blockedUntil", &RelayTargetView::BlockedUntil)};
}
constexpr auto membersOf(const RelayTargetsAnswer*) {
    return std::tuple{member("targets", &RelayTargetsAnswer::Targets)};
}
constexpr auto membersOf(const RemovedAnswer*) { return std::tuple{member("removed", &RemovedAnswer::Removed)}; }
constexpr auto membersOf(const NativePairAnswer*) {
    return std::tuple{
        member("pairingSecret", &NativePairAnswer::PairingSecret), member("bridgeId", &NativePairAnswer::BridgeId),
        member("fingerprint", &NativePairAnswer::Fingerprint), member("mcpToken", &NativePairAnswer::McpToken)};
}
constexpr auto membersOf(const UnpairedAnswer*) { return std::tuple{member("unpaired", &UnpairedAnswer::Unpaired)}; }
constexpr auto membersOf(const TokenCreatedAnswer*) {
    return std::tuple{member("name", &TokenCreatedAnswer::Name), member("token", &TokenCreatedAnswer::Token)};
}
// A listing shows only the name and creation time; the token text is a member of
// TokenCreatedAnswer, not of this view.
constexpr auto membersOf(const TokenView*) {
    return std::tuple{member("name", &TokenView::Name), member("createdAt", &TokenView::CreatedAt)};
}
constexpr auto membersOf(const TokensAnswer*) { return std::tuple{member("tokens", &TokensAnswer::Tokens)}; }
constexpr auto membersOf(const RevokedAnswer*) { return std::tuple{member("revoked", &RevokedAnswer::Revoked)}; }
constexpr auto membersOf(const UploadDirAnswer*) { return std::tuple{member("path", &UploadDirAnswer::Path)}; }
constexpr auto membersOf(const HostedAddedAnswer*) {
    return std::tuple{member("browserId", &HostedAddedAnswer::BrowserId)};
}
constexpr auto membersOf(const RotatedAnswer*) { return std::tuple{member("rotated", &RotatedAnswer::Rotated)}; }

// Declared ahead because writeObject and writeValue call each other.
template <class T>
void writeValue(JsonWriter& w, const T& value);

template <class T>
void writeObject(JsonWriter& w, const T& record) {
    w.BeginObject();
    // The comma fold runs left to right, so keys come out in table order: RemovedAnswer{"x"} gives
    // {"removed":"x"}. The null pointer only selects the membersOf overload and is never
    // dereferenced.
    std::apply([&](const auto&... members) { ((w.Key(members.Name), writeValue(w, record.*(members.Field))), ...); },
               membersOf(static_cast<const T*>(nullptr)));
    w.EndObject();
}

// The order of the tests matters. A std::string also has begin() and a bool is also integral, so
// each is tested before the wider branch: otherwise text would become an array of numbers and true
// would become 1. A std::string_view field is not caught by the first test and would end up as
// such an array.
template <class T>
void writeValue(JsonWriter& w, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        w.String(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.Bool(value);
    } else if constexpr (std::is_integral_v<T>) {
        // An unsigned 64-bit value beyond the std::int64_t range would turn negative here, so
        // fields must stay within it.
        w.Int(static_cast<std::int64_t>(value));
    } else if constexpr (requires { value.has_value(); }) {
        if (value) {
            // Recurses on the held value, so an optional can wrap any type this function handles.
            writeValue(w, *value);
        } else {
            w.Null();
        }
    } else if constexpr (requires { value.begin(); }) {
        // An empty list is written as [], not as null.
        w.BeginArray();
        for (const auto& item : value) {
            writeValue(w, item);
        }
        w.EndArray();
    } else {
        // Whatever fits no branch is taken for a record; without a membersOf overload it fails to
        // compile.
        writeObject(w, value);
    }
}

// The outermost value is written as an object, so T must have a membersOf overload.
template <class T>
std::string write(const T& value) {
    JsonWriter w;
    writeObject(w, value);
    return w.Take();
}

} // namespace

std::string AdminJson::Write(const StatusAnswer& value) { return write(value); }
std::string AdminJson::Write(const StoppingAnswer& value) { return write(value); }
std::string AdminJson::Write(const PairedAnswer& value) { return write(value); }
std::string AdminJson::Write(const RelayPairedAnswer& value) { return write(value); }
std::string AdminJson::Write(const RelayTargetsAnswer& value) { return write(value); }
std::string AdminJson::Write(const RemovedAnswer& value) { return write(value); }
std::string AdminJson::Write(const NativePairAnswer& value) { return write(value); }
std::string AdminJson::Write(const UnpairedAnswer& value) { return write(value); }
std::string AdminJson::Write(const TokenCreatedAnswer& value) { return write(value); }
std::string AdminJson::Write(const TokensAnswer& value) { return write(value); }
std::string AdminJson::Write(const RevokedAnswer& value) { return write(value); }
std::string AdminJson::Write(const UploadDirAnswer& value) { return write(value); }
std::string AdminJson::Write(const HostedAddedAnswer& value) { return write(value); }
std::string AdminJson::Write(const RotatedAnswer& value) { return write(value); }
// This overload and the next bypass the tables above, so a change to those does not alter their
// output.
std::string AdminJson::Write(const Mcp::BrowserListAnswer& value) { return Mcp::McpJson::Write(value); }
std::string AdminJson::Write(const Protocol::TovraError& value) { return Mcp::McpJson::Write(value); }

} // namespace Tovra::Bridge::Admin
