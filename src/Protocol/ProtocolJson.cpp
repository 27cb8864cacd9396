/*
 * Reads channel texts into records and writes records back as compact JSON. Each of the three
 * channels passes its own binder map to one shared reader, which finds the record type by the
 * discriminator, binds the object and checks the record's rules before handing it out. Writing
 * runs the same rules first, so a record that breaks them yields an error and no text. Stored
 * records and plain root objects go through ParseValueInto and ReadRootObject, which need no
 * discriminator.
 */
#include "Protocol/ProtocolJson.hpp"

#include "Protocol/GeneratedTables.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/JsonReadSupport.hpp"
#include "Protocol/ProtocolValidation.hpp"

#include <unordered_map>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include <cstddef>

namespace Tovra::Bridge::Protocol {

namespace {

// Leads from a discriminator to the function that builds the group's message out of the root
// object. The keys are views of the binders' type texts, which must outlive the map.
template <class Group>
using BinderMap = std::unordered_map<std::string_view, Group (*)(const boost::json::object&)>;

template <class Group>
BinderMap<Group> buildMap(const std::vector<Generated::Binder<Group>>& binders) {
    BinderMap<Group> map;
    map.reserve(binders.size());
    for (const auto& b : binders) map.emplace(b.Type, b.Bind);
    return map;
}

// Like the two maps after it, built on the first message of its channel and only read from then
// on.
const BinderMap<IMessage>& linkMap() {
    static const auto map = buildMap(Generated::IMessageBinders());
    return map;
}
const BinderMap<INativeMessage>& nativeMap() {
    static const auto map = buildMap(Generated::INativeMessageBinders());
    return map;
}
const BinderMap<IRelayMessage>& relayMap() {
    static const auto map = buildMap(Generated::IRelayMessageBinders());
    return map;
}

// The reading steps shared by the three channels, in their fixed order: the document,
// the discriminator, the map lookup, the null walk, binding, validation.
template <class Result, class Group>
Result parseMessage(std::string_view text, const BinderMap<Group>& map) {
    // The document lives only while the message is read out of it (the records copy what they
    // keep): its nodes come from a buffer on the stack, and a message too large for it takes a
    // few growing blocks from the heap, all given back at once.
    alignas(std::max_align_t) unsigned char scratch[4096];
    // The order of declarations matters: the arena comes after its buffer and before the parsed
    // document, so it is destroyed after the document whose nodes it holds and before the buffer
    // goes away.
    boost::json::monotonic_resource arena(scratch, sizeof scratch);
    std::string errorKind;
    std::optional<boost::json::value> root = Json::ParseStrict(text, errorKind, &arena);
    if (!root) return typename Result::Invalid{errorKind};

    // A root that is no object, an absent type and a type that is no string share one reason: [1],
    // {} and {"type":5} all end as "missing type".
    const boost::json::object* object = root->if_object();
    const boost::json::value* type = object != nullptr ? object->if_contains("type") : nullptr;
    if (type == nullptr || !type->is_string()) return typename Result::Invalid{"missing type"};
    // This view points into the parsed document, so the Unknown result below has to copy it into a
    // string of its own.
    const std::string_view discriminator(type->get_string().data(), type->get_string().size());

    const auto found = map.find(discriminator);
    if (found == map.end()) return typename Result::Unknown{std::string(discriminator)};

    // Tested only after the lookup, so a message of an unknown kind that also holds a null is
    // reported as Unknown, not as Invalid.
    if (Json::ContainsNullToken(text)) return typename Result::Invalid{"null is not allowed"};

    try {
        // The binder throws JsonError when the object does not fit the record. Rules are checked
        // only on a fully bound message, so a misfit is reported ahead of a broken rule.
        Group message = found->second(*object);
        if (auto violation = ProtocolValidation::FirstViolation(message)) return typename Result::Invalid{*violation};
        return typename Result::Ok{std::move(message)};
    } catch (const JsonError&) {
        // The error's own text is dropped, and the caller gets this fixed reason for every binding
        // failure.
        return typename Result::Invalid{"JsonException"};
    }
}

template <class Result>
std::string resultText(const Result& result) {
    if (const auto* ok = result.AsOk()) return "Ok { Message = " + ToString(ok->Message) + " }";
    if (const auto* unknown = result.AsUnknown()) return "Unknown { Type = " + unknown->Type + " }";
    // The pointer needs no test here: the two other outcomes have been ruled out above.
    return "Invalid { Reason = " + result.AsInvalid()->Reason + " }";
}

template <class Group>
std::string groupText(const Group& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            // Chosen at compile time for each alternative, so a type without a usable ToString
            // prints as "?" instead of stopping the build.
            if constexpr (requires { ToString(m); })
                return ToString(m);
            else
                return "?";
        },
        message);
}

template <class Group>
std::string serializeGroup(const Group& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            // An alternative that has no WriteRecord compiles to the throw in the else branch, so
            // passing such a message fails at run time, before any text exists.
            if constexpr (requires(JsonWriter & w) { WriteRecord(w, m); }) {
                auto violation = ProtocolValidation::FirstViolation(m);
                if (violation)
                    throw InvalidOperationError("refusing to send " + std::string(T::Type) + ": " + *violation);
                JsonWriter writer;
                // Reserved at once: a message of megabytes is written without growing its buffer.
                writer.Reserve(WireSize(m));
                WriteRecord(writer, m);
                return writer.Take();
            } else {
                throw InvalidOperationError("no message to send");
            }
        },
        message);
}

} // namespace

std::string ToString(const ParseResult& result) { return resultText(result); }
std::string ToString(const NativeParseResult& result) { return resultText(result); }
std::string ToString(const RelayParseResult& result) { return resultText(result); }
std::string ToString(const IMessage& message) { return groupText(message); }
std::string ToString(const INativeMessage& message) { return groupText(message); }
std::string ToString(const IRelayMessage& message) { return groupText(message); }

// The three readers differ only in result type and binder map, so a kind known on one channel is
// Unknown on another unless that channel's map lists it too.
ParseResult ProtocolJson::Parse(std::string_view text) { return parseMessage<ParseResult>(text, linkMap()); }
NativeParseResult ProtocolJson::ParseNative(std::string_view text) {
    return parseMessage<NativeParseResult>(text, nativeMap());
}
RelayParseResult ProtocolJson::ParseRelay(std::string_view text) {
    return parseMessage<RelayParseResult>(text, relayMap());
}

std::string ProtocolJson::Serialize(const IMessage& message) { return serializeGroup(message); }
std::string ProtocolJson::SerializeNative(const INativeMessage& message) { return serializeGroup(message); }

// Second half of the typed Serialize templates: they hand over the outcome of the rule check and a
// callback that writes the record, and the callback runs only when there is no violation.
std::string ProtocolJson::SerializeChecked(std::string_view type, const std::optional<std::string>& violation,
                                           const std::function<void(JsonWriter&)>& write) {
    if (violation) throw InvalidOperationError("refusing to send " + std::string(type) + ": " + *violation);
    JsonWriter writer;
    write(writer);
    return writer.Take();
}

// True means that the callback ran without a JsonError, not that the record keeps its rules:
// ParseValue checks those inside its callback and leaves its result empty when one is broken.
bool ProtocolJson::ParseValueInto(std::string_view utf8, const std::function<void(const boost::json::object&)>& bind) {
    std::string errorKind;
    std::optional<boost::json::value> root = Json::ParseStrict(utf8, errorKind);
    if (!root || !root->is_object()) return false;
    if (Json::ContainsNullToken(utf8)) return false;
    try {
        bind(root->get_object());
        return true;
    } catch (const JsonError&) {
        return false;
    }
}

// Unlike ParseValueInto, this leaves nulls to the callback and reports failure by throwing; a
// JsonError raised by the callback itself also reaches the caller.
void ProtocolJson::ReadRootObject(std::string_view json, const std::function<void(const boost::json::object&)>& bind) {
    std::string errorKind;
    std::optional<boost::json::value> root = Json::ParseStrict(json, errorKind);
    if (!root) throw JsonError("the text is not one JSON document");
    if (!root->is_object()) throw JsonError("the JSON document is not an object");
    bind(root->get_object());
}

const JsonOptions& ProtocolJson::Options() {
    static const JsonOptions options{};
    return options;
}

// The visitor passes on the concrete record, so overload resolution picks the rules for that type.
// The two overloads below do the same for their groups.
std::optional<std::string> ProtocolValidation::FirstViolation(const IMessage& message) {
    return std::visit([](const auto& m) { return ProtocolValidation::FirstViolation(m); }, message);
}
std::optional<std::string> ProtocolValidation::FirstViolation(const INativeMessage& message) {
    return std::visit([](const auto& m) { return ProtocolValidation::FirstViolation(m); }, message);
}
std::optional<std::string> ProtocolValidation::FirstViolation(const IRelayMessage& message) {
    return std::visit([](const auto& m) { return ProtocolValidation::FirstViolation(m); }, message);
}

} // namespace Tovra::Bridge::Protocol
