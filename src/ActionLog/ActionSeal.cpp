/*
 * Exports log lines as one text closed by a signed seal line, checks such a text, and loads or
 * creates the key that signs it. Export joins and hashes the lines, fills a Seal, signs its
 * SignedBytes and appends the SealLine. VerifyOrCancel goes the other way: it splits the text,
 * reads the seal with TryReadSeal, holds the lines against its fields and checks the signature
 * over SignedBytes built anew. A change to the fields or their order in SignedBytes therefore
 * voids the exports already made, and SealLine must write what TryReadSeal demands. The long steps
 * take an ActionStop so that they can be ended midway.
 */
#include "ActionLog/ActionSeal.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ActionLog/ActionChain.hpp"
#include "ActionLog/ActionFiles.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/ProofLabels.hpp"
#include "Protocol/RawJson.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Protocol/Utf8.hpp"
#include "Storage/SecureFile.hpp"

namespace Tovra::Bridge::ActionLog {

namespace {

using SealCheck = ActionSeal::SealCheck;

// The line number counts from one, so callers add one to an index. Without it the reason concerns
// the file as a whole.
SealCheck refused(std::string reason, std::optional<std::size_t> line = std::nullopt) {
    SealCheck check;
    check.Reason = std::move(reason);
    if (line) check.Line = static_cast<std::int32_t>(*line);
    return check;
}

// A digest of up to 256 MiB is taken a slice at a time, so that a stop is seen while it is made.
std::string sealHash(std::string_view bytes, const ActionStop& stop) {
    return Protocol::AuthCrypto::Sha256Hex(Protocol::AuthCrypto::AsBytes(bytes), ActionStop::SliceBytes,
                                           [&stop] { stop.Check(RunStep::Hashing); });
}

// Room for the seal line after the lines, so that appending it copies nothing.
constexpr std::size_t SealLineRoom = 4096;

// The lines, each followed by a line feed, in a text with room for the seal line.
std::string joined(const std::vector<std::string>& lines, std::size_t size, const ActionStop& stop) {
    std::string out;
    out.reserve(size + SealLineRoom);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        stop.CheckEvery(i, RunStep::Joining);
        out += lines[i];
        out += '\n';
    }
    return out;
}

// Passes over lines whose head cannot be read, such as fragments, and returns lines.end() when no
// line has one. Export and VerifyOrCancel both use it, so they take the anchor from the same line.
std::vector<std::string>::const_iterator firstChainLine(const std::vector<std::string>& lines,
                                                        const ActionStop& stop) {
    for (auto line = lines.begin(); line != lines.end(); ++line) {
        stop.CheckEvery(static_cast<std::size_t>(line - lines.begin()), RunStep::Chaining);
        if (ActionChain::TryReadHead(*line)) return line;
    }
    return lines.end();
}

// The line feeds in an export's bytes, counted a slice at a time.
std::size_t lineFeeds(std::string_view content, const ActionStop& stop) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < content.size(); at += ActionStop::SliceBytes) {
        stop.Check(RunStep::Counting);
        const auto slice = content.substr(at, ActionStop::SliceBytes);
        const char* const end = slice.data() + slice.size();
        // The step past a hit may land on the slice's end; memchr over zero bytes then finds
        // nothing and the loop stops.
        for (const char* feed = slice.data();
             (feed = static_cast<const char*>(std::memchr(feed, '\n', static_cast<std::size_t>(end - feed))));
             ++feed)
            ++count;
    }
    return count;
}

const std::string* stringMember(const Protocol::RawJson& object, std::string_view name) {
    const auto* member = object.Find(name);
    return member != nullptr && member->IsString() ? &member->AsString() : nullptr;
}

// "from" and "to": present, and null or a day.
bool readBound(const Protocol::RawJson& object, std::string_view name, std::optional<std::string>& out) {
    const auto* member = object.Find(name);
    if (member == nullptr) return false;
    if (member->IsNull()) return true;
    if (!member->IsString() || !ActionText::ParseDay(member->AsString())) return false;
    out = member->AsString();
    return true;
}

// Reads the key file, refusing anything larger than a key file can be.
std::vector<std::uint8_t> readKeyFile(const std::filesystem::path& path) {
    std::string content;
    try {
        content = DiskActionFiles(ActionSeal::MaxKeyFileBytes).ReadAll(path);
    } catch (const ReadCapError&) {
        throw CryptoError("the action-log key file is not a key");
    }
    std::vector<std::uint8_t> bytes(content.begin(), content.end());
    // This copy holds the private key as well, so it is wiped once the bytes are taken over.
    // Wiping the returned bytes is left to the caller.
    Protocol::Wipe(content);
    return bytes;
}

} // namespace

// Makes a key only when nothing bears the file's name, and in either case reads the file back, so
// that processes racing to create it end up with the same key.
ActionSeal::LoadedKey ActionSeal::LoadOrCreateKey(const std::filesystem::path& folder) {
    const auto path = folder / KeyFileName;
    std::error_code error;
    // symlink_status does not follow a link, so a dangling link counts as present and no key is
    // made. Any status error other than "not found" also leads on to the read, which then reports
    // the trouble.
    if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found) {
        auto fresh = ActionKey::Generate().Pkcs8();
        const Protocol::WipeOnExit wipe(fresh);
        // Another process may have made it meanwhile: then that key is the one.
        Storage::SecureFile::TryCreate(path, fresh);
    }
    auto bytes = readKeyFile(path);
    const Protocol::WipeOnExit wipe(bytes);
    LoadedKey loaded{ActionKey::FromPkcs8(bytes)};
    // The rewrite is there for the file's access rights; the bytes stay the same. A system error
    // while writing is only noted in Repair, and the caller still gets the key.
    if (!Storage::SecureFile::IsUserOnly(path)) {
        try {
            Storage::SecureFile::WriteAllBytes(path, bytes);
            loaded.Repair = KeyRepair::Repaired;
        } catch (const std::system_error&) {
            loaded.Repair = KeyRepair::RepairFailed;
        }
    }
    return loaded;
}

bool ActionSeal::HasChainLine(const std::vector<std::string>& lines, const ActionStop& stop) {
    return firstChainLine(lines, stop) != lines.end();
}

std::string ActionSeal::Export(const std::vector<std::string>& lines, std::optional<ActionText::Day> from,
                               std::optional<ActionText::Day> to, Platform::Clock::UtcTime made, const ActionKey& key,
                               const ActionStop& stop) {
    const auto first = firstChainLine(lines, stop);
    if (first == lines.end()) throw ExportError("no action-log line in this range");
    std::size_t size = 0;
    for (const auto& line : lines) size += line.size() + 1;
    if (lines.size() > MaxLines || size > MaxLineBytes) {
        throw ExportError("the range is too large to export (over 256 MiB or 2 million lines)");
    }
    auto content = joined(lines, size, stop);

    Seal seal;
    seal.Made = ActionText::UtcSeconds(made);
    if (from) seal.From = ActionText::DayText(*from);
    if (to) seal.To = ActionText::DayText(*to);
    // The hash that the first chain line names as its predecessor, which ties the export to the
    // log before the range. The search above has already read this head, so the optional holds a
    // value.
    seal.Anchor = ActionChain::TryReadHead(*first)->Prev;
    seal.Head = ActionText::Sha256Hex(lines.back());
    seal.Count = static_cast<std::int32_t>(lines.size());
    seal.Digest = sealHash(content, stop);
    seal.Key = Base64(key.PublicKeyInfo());
    stop.Check(RunStep::Signing);
    // Every field but Sig has to be set by now, since SignedBytes covers them all, the public key
    // included.
    const auto signature = key.Sign(Protocol::AuthCrypto::AsBytes(SignedBytes(seal)));
    seal.Sig = Base64(signature);

    content += SealLine(seal);
    content += '\n';
    return content;
}

// The first check that fails gives the reason. The chain checks, which can name a line, therefore
// come before the digest and the signature, which only tell that something differs.
ActionSeal::SealCheck ActionSeal::VerifyOrCancel(std::string_view content, const ActionStop& stop) {
    // Sized before it is split: an oversized file never becomes millions of strings.
    if (content.size() > MaxExportBytes || lineFeeds(content, stop) > MaxLines + 1) {
        return refused("the file is too large to be an export");
    }
    auto split = ActionChain::Split(content, stop);
    if (split.Items.empty()) return refused("no seal line at the end of the file");
    const auto seal = TryReadSeal(split.Items.back());
    if (!seal) return refused("no seal line at the end of the file");
    // The lines before the seal, each followed by its line feed, are the bytes before it.
    const auto sealAt = content.size() - split.Items.back().size() - (split.EndsWithFragment ? 0 : 1);
    // A reference, not a copy: taking off the seal shortens split.Items too, so the seal and
    // sealAt had to be worked out before.
    auto& lines = split.Items;
    lines.pop_back();
    if (lines.empty()) return refused("no lines before the seal");

    // A carriage return changes the hash of its line, so the chain check would fail as well, but
    // without telling that the line ends were converted.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].empty() && lines[i].back() == '\r') {
            return refused("the line ends with a carriage return: the file's line ends were converted (CRLF)", i + 1);
        }
    }
    if (const auto failure = ActionChain::VerifyOrCancel(lines, seal->Anchor, stop)) {
        return refused(failure->Reason, failure->Index + 1);
    }
    const auto first = firstChainLine(lines, stop);
    if (first == lines.end()) return refused("the first line is not the one the seal starts from");
    if (ActionChain::TryReadHead(*first)->Prev != seal->Anchor) {
        return refused("the first line is not the one the seal starts from",
                       static_cast<std::size_t>(first - lines.begin()) + 1);
    }
    // A chain stays linked when lines are cut off its end, so it takes the count and then the head
    // to notice a shortened file.
    if (lines.size() != static_cast<std::size_t>(seal->Count)) {
        return refused("the file has " + std::to_string(lines.size()) + " lines, the seal says " +
                       std::to_string(seal->Count));
    }
    if (ActionText::Sha256Hex(lines.back()) != seal->Head) {
        return refused("the last line is not the one the seal ends with", lines.size());
    }
    // Must hash the same bytes as Export did before it appended the seal. With 4 bytes of lines, a
    // 6-byte seal and its line feed, sealAt is 11 - 6 - 1 = 4; without the last line feed it is 10
    // - 6 - 0 = 4.
    if (sealHash(content.substr(0, sealAt), stop) != seal->Digest) {
        return refused("the exported lines were changed after the seal (digest)");
    }
    const auto keyBytes = TryDecodeBase64(seal->Key);
    const auto sigBytes = TryDecodeBase64(seal->Sig);
    if (!keyBytes || !sigBytes) return refused("the seal's key or signature is not base64");
    const auto key = ActionKey::FromPublicKeyInfo(*keyBytes);
    if (!key) {
        return refused(key.error() == ActionKey::PublicKeyDefect::Unreadable ? "the seal's key is unreadable"
                                                                             : "the seal's key is not a P-256 key");
    }
    stop.Check(RunStep::Signing);
    if (!key->Verify(Protocol::AuthCrypto::AsBytes(SignedBytes(*seal)), *sigBytes)) return refused("the seal's signature is not valid");

    SealCheck check;
    check.Ok = true;
    check.Reason = "valid";
    // The key came with the file, so the signature shows only that the holder of this key made the
    // seal. Whose key it is has to be told from the fingerprint.
    check.Fingerprint = key->Fingerprint();
    check.Count = static_cast<std::int32_t>(lines.size());
    check.From = seal->From;
    check.To = seal->To;
    check.Made = seal->Made;
    return check;
}

std::optional<ActionSeal::Seal> ActionSeal::TryReadSeal(std::string_view line) {
    if (line.size() > MaxKeyFileBytes) return std::nullopt;
    // A seal line that went through a CRLF conversion still reads: white space around the
    // object is no concern of the seal.
    const auto trimmed = line.substr(0, line.find_last_not_of(" \t\r\n") + 1);
    // For a blank line find_last_not_of gives npos, npos + 1 wraps to 0 and trimmed is empty. The
    // min then turns the second npos into 0, as substr throws for a start past the end.
    const auto parsed =
        ActionChain::ParseLine(trimmed.substr(std::min(trimmed.find_first_not_of(" \t\r\n"), trimmed.size())));
    if (!parsed || !parsed->IsObject()) return std::nullopt;
    const auto* body = parsed->Find("seal");
    if (body == nullptr || !body->IsObject()) return std::nullopt;
    const auto* version = body->Find("v");
    const auto* count = body->Find("count");
    // AsInt64 may give nothing, which compares as different from 1, so a number that is no integer
    // is refused too.
    if (version == nullptr || !version->IsNumber() || version->AsInt64() != 1) return std::nullopt;
    if (count == nullptr || !count->IsNumber()) return std::nullopt;
    const auto countValue = count->AsInt64();
    if (!countValue || *countValue <= 0 || *countValue > std::numeric_limits<std::int32_t>::max()) return std::nullopt;

    Seal seal;
    seal.Count = static_cast<std::int32_t>(*countValue);
    const auto* made = stringMember(*body, "made");
    if (made == nullptr || !ActionText::ParseUtcSeconds(*made)) return std::nullopt;
    seal.Made = *made;
    // Only the length is tested here. Text of 64 characters that is no hash fails later, when
    // VerifyOrCancel compares it with the computed values.
    for (const auto& [name, target] :
         {std::pair{"anchor", &seal.Anchor}, std::pair{"head", &seal.Head}, std::pair{"digest", &seal.Digest}}) {
        const auto* text = stringMember(*body, name);
        if (text == nullptr || Protocol::Utf16Length(*text) != 64) return std::nullopt;
        *target = *text;
    }
    const auto* key = stringMember(*body, "key");
    const auto* sig = stringMember(*body, "sig");
    if (key == nullptr || sig == nullptr) return std::nullopt;
    seal.Key = *key;
    seal.Sig = *sig;
    if (!readBound(*body, "from", seal.From) || !readBound(*body, "to", seal.To)) return std::nullopt;
    return seal;
}

// The signature is taken over SignedBytes and not over this JSON, so the layout of the line may
// change without voiding it. The line feed is added by Export.
std::string ActionSeal::SealLine(const Seal& seal) {
    Protocol::JsonWriter json(Protocol::JsonWriter::Style{.AsciiOnly = true});
    // An open bound is written as null and not left out, because readBound refuses a seal that
    // lacks the member.
    const auto optional = [&json](const std::optional<std::string>& value) {
        if (value) {
            ActionText::WriteString(json, *value);
        } else {
            json.Null();
        }
    };
    json.BeginObject();
    json.Key("seal");
    json.BeginObject();
    json.Key("v");
    json.Int(1);
    json.Key("made");
    ActionText::WriteString(json, seal.Made);
    json.Key("from");
    optional(seal.From);
    json.Key("to");
    optional(seal.To);
    for (const auto& [name, value] : {std::pair{"anchor", &seal.Anchor}, std::pair{"head", &seal.Head}}) {
        json.Key(name);
        ActionText::WriteString(json, *value);
    }
    json.Key("count");
    json.Int(seal.Count);
    for (const auto& [name, value] :
         {std::pair{"digest", &seal.Digest}, std::pair{"key", &seal.Key}, std::pair{"sig", &seal.Sig}}) {
        json.Key(name);
        ActionText::WriteString(json, *value);
    }
    json.EndObject();
    json.EndObject();
    return json.Take();
}

std::string ActionSeal::SignedBytes(const Seal& seal) {
    std::string out(Protocol::ProofLabels::ActionSeal);
    // An open bound adds an empty line, so each later field keeps its place and a seal with only
    // "from" differs from one with only "to". Sig is left out, being made from these bytes.
    for (const std::string_view part : {std::string_view("1"), std::string_view(seal.Made),
                                        seal.From ? std::string_view(*seal.From) : std::string_view(),
                                        seal.To ? std::string_view(*seal.To) : std::string_view(),
                                        std::string_view(seal.Anchor), std::string_view(seal.Head)}) {
        out += '\n';
        out += part;
    }
    for (const auto& part : {std::to_string(seal.Count), seal.Digest, seal.Key}) {
        out += '\n';
        out += part;
    }
    return out;
}

std::string ActionSeal::Base64(std::span<const std::uint8_t> bytes) {
    // Three bytes give four characters and a partial group counts as a whole one: 64 bytes give 4
    // * 22 = 88. EVP_EncodeBlock also writes a closing zero, which falls on the string's own
    // terminator and is not in the returned length.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

std::optional<std::vector<std::uint8_t>> ActionSeal::TryDecodeBase64(std::string_view text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Empty text passes and decodes to no bytes, which is not the same as the empty optional for
    // bad text.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i + padding < text.size(); ++i) {
        const auto value = alphabet.find(text[i]);
        if (value == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
            // Keeps only the bits not yet written out, so bits never outgrows 32 bits however long
            // the text is.
            bits &= (1u << count) - 1;
        }
    }
    // At most two padding characters, and the bits they stand for must be zero (one spelling only).
    if (padding > 2 || (padding == 0 && count != 0) || (padding == 1 && count != 2) || (padding == 2 && count != 4) ||
        bits != 0) {
        // "QQ==" gives 16 and 16, that is 1040: the byte 65 with 4 zero bits left over. "QR=="
        // gives 1041, the same byte with a 1 left over, and is refused.
        return std::nullopt;
    }
    return out;
}

} // namespace Tovra::Bridge::ActionLog
