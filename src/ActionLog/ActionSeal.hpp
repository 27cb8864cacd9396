#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ActionLog/ActionKey.hpp"
#include "ActionLog/ActionStop.hpp"
#include "ActionLog/ActionText.hpp"
#include "Platform/Clock.hpp"

namespace Tovra::Bridge::ActionLog {

// An export that cannot be made; the text is for the user.
class ExportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The signed export of a range of the action log: its lines as stored, then one seal line signed
// with this PC's P-256 key (actions.key in the data folder), and the offline check of such a
// file. Used by the command line; the daemon never signs.
class ActionSeal {
public:
    ActionSeal() = delete;

    struct Seal {
        // "yyyy-MM-ddTHH:mm:ssZ".
        std::string Made;
        // "yyyy-MM-dd" bounds of the range, when it had them.
        std::optional<std::string> From;
        std::optional<std::string> To;
        // The prev of the first chain line of the export.
        std::string Anchor;
        // SHA-256 of the last exported line.
        std::string Head;
        std::int32_t Count = 0;
        // SHA-256 of the exported lines, each followed by a line feed.
        std::string Digest;
        // SubjectPublicKeyInfo and r||s signature, standard base64 with padding.
        std::string Key;
        std::string Sig;

        bool operator==(const Seal&) const = default;
    };

    struct SealCheck {
        bool Ok = false;
        // "valid" or why not.
        std::string Reason;
        // 1-based line of the file the failure points at.
        std::optional<std::int32_t> Line;
        std::optional<std::string> Fingerprint;
        std::int32_t Count = 0;
        std::optional<std::string> From;
        std::optional<std::string> To;
        std::optional<std::string> Made;

        bool operator==(const SealCheck&) const = default;
    };

    // What LoadOrCreateKey did about a key file that others could read.
    enum class KeyRepair { None = 0, Repaired = 1, RepairFailed = 2 };

    struct LoadedKey {
        ActionKey Key;
        KeyRepair Repair = KeyRepair::None;
    };

    static constexpr std::string_view KeyFileName = "actions.key";
    static constexpr std::size_t MaxKeyFileBytes = 65536;
    static constexpr std::size_t MaxLines = 2000000;
    static constexpr std::size_t MaxLineBytes = 268435456;
    static constexpr std::size_t MaxExportBytes = 268500992;

    // The signing key of the data folder, made (user-only) on first use. A key file that others
    // can read is rewritten user-only, and the result says so. Throws CryptoError for a file that
    // is no P-256 PKCS#8 key and std::system_error when it cannot be read or made.
    static LoadedKey LoadOrCreateKey(const std::filesystem::path& folder);

    static std::string Fingerprint(const ActionKey& key) { return key.Fingerprint(); }

    // Whether any line is a chain line.
    static bool HasChainLine(const std::vector<std::string>& lines, const ActionStop& stop = {});

    // The bytes of the export file. Throws ExportError "no action-log line in this range" and
    // "the range is too large to export (over 256 MiB or 2 million lines)", and the cancellation
    // error soon after a stop is requested on `stop` (every few thousand lines or slice of bytes).
    static std::string Export(const std::vector<std::string>& lines, std::optional<ActionText::Day> from,
                              std::optional<ActionText::Day> to, Platform::Clock::UtcTime made, const ActionKey& key,
                              const ActionStop& stop = {});

    // Checks an export file; every defect is a SealCheck, never an exception, except the
    // cancellation error soon after a stop is requested on `stop`.
    static SealCheck VerifyOrCancel(std::string_view content, const ActionStop& stop = {});

    // The seal of a seal line, or nothing when the line is not one.
    static std::optional<Seal> TryReadSeal(std::string_view line);
    // The seal line (without its line feed).
    static std::string SealLine(const Seal& seal);
    // The bytes the signature covers.
    static std::string SignedBytes(const Seal& seal);

    // Standard base64 with padding, and its strict (canonical) reverse.
    static std::string Base64(std::span<const std::uint8_t> bytes);
    static std::optional<std::vector<std::uint8_t>> TryDecodeBase64(std::string_view text);
};

} // namespace Tovra::Bridge::ActionLog
