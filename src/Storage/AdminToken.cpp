/*
 * Loads the admin token from its file or creates a new one, and compares candidates with it.
 * FromFile relies on TryRead to validate the text, then on the file's permissions; if either
 * fails, it generates and stores a replacement before returning. Buffers that held the secret are
 * wiped along the way.
 */
#include "Storage/AdminToken.hpp"

#include "Storage/SecureFile.hpp"
#include "Protocol/AsciiText.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/SecretWipe.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace Tovra::Bridge::Storage {

std::expected<std::optional<std::string>, std::error_code> AdminToken::TryRead(const std::filesystem::path& path) {
    // Opened close-on-exec (a file stream would not be) and without blocking on a FIFO put in
    // the file's place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    struct stat info {};
    // Checks the descriptor rather than the path, so the file examined is the one read below.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // A token is 43 characters; a file much larger than that holds none.
    std::string content(MaxFileSize + 1, '\0');
    Protocol::WipeOnExit wipeContent(content);
    std::size_t used = 0;
    // The buffer is one byte larger than the limit: filling all 4097 bytes shows that the file is
    // too large without reading the rest.
    while (used < content.size()) {
        const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may change errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(std::error_code(error, std::system_category()));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (used > MaxFileSize) return std::nullopt;
    std::string_view text(content.data(), used);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    text = Protocol::TrimAsciiWhiteSpace(text);
    auto bytes = Protocol::AuthCrypto::TryDecodeBase64Url(text, 32);
    if (!bytes) return std::nullopt;
    // The decoded bytes served only to validate the text, which is what gets returned.
    Protocol::Wipe(*bytes);
    return std::string(text);
}

// The class has no move constructor, so moving a token copies text_, and each object wipes its own
// copy.
AdminToken::~AdminToken() { Protocol::Wipe(text_); }

AdminToken AdminToken::FromFile(const std::filesystem::path& path) {
    // A read error, unusable text and a file open to other users all lead to a fresh token. The
    // order matters: `*text` may be used only once `text` holds a value.
    if (auto text = TryRead(path); text && *text && SecureFile::IsUserOnly(path)) return AdminToken(std::move(**text));
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the secure random source failed");
    std::string text = Protocol::AuthCrypto::EncodeBase64Url(bytes);
    Protocol::Wipe(bytes);
    SecureFile::WriteAllText(path, text);
    return AdminToken(std::move(text));
}

bool AdminToken::Matches(std::optional<std::string_view> candidate) const noexcept {
    // CRYPTO_memcmp needs equal lengths; the token's length follows from its format and is no
    // secret.
    if (!candidate || candidate->size() != text_.size()) return false;
    return CRYPTO_memcmp(candidate->data(), text_.data(), text_.size()) == 0;
}

} // namespace Tovra::Bridge::Storage
