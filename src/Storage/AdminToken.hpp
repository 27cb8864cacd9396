#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace Tovra::Bridge::Storage {

// The secret that opens the admin API: 32 random bytes in unpadded base64url, kept in a
// user-only file of the data folder and in memory for the daemon's run.
class AdminToken {
public:
    // The token of the file at `path`: its trimmed text when that decodes canonically to 32
    // bytes and the file is user-only; otherwise a fresh token written atomically over it.
    // A failure to write propagates.
    static AdminToken FromFile(const std::filesystem::path& path);

    // The token text of the file at `path` as every reader accepts it: the content (a leading
    // byte-order mark dropped) trimmed of white space, when that decodes canonically to 32 bytes.
    // Nothing when the file or a folder on the way is missing, when it is no regular file or
    // holds no such text; the system's error when it cannot be read otherwise. Whether the file
    // is user-only is the caller's question.
    static std::expected<std::optional<std::string>, std::error_code> TryRead(const std::filesystem::path& path);
    static constexpr std::size_t MaxFileSize = 4096;

    // Fixed-time comparison with a candidate; a missing candidate never matches.
    bool Matches(std::optional<std::string_view> candidate) const noexcept;

    AdminToken(const AdminToken&) = default;
    AdminToken& operator=(const AdminToken&) = default;
    ~AdminToken();

private:
    explicit AdminToken(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

} // namespace Tovra::Bridge::Storage
