#include "Storage/AdminToken.hpp"

#include "Storage/SecureFile.hpp"
#include "Protocol/AsciiText.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/SecretWipe.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Tovra::Bridge::Storage {

namespace {

std::string trimmed(std::string text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    std::string out(Protocol::TrimAsciiWhiteSpace(text));
    Protocol::Wipe(text);
    return out;
}

std::optional<std::string> readUsable(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = trimmed(std::move(buffer).str());
    auto bytes = Protocol::AuthCrypto::TryDecodeBase64Url(text, 32);
    if (!bytes) return std::nullopt;
    Protocol::Wipe(*bytes);
    if (!SecureFile::IsUserOnly(path)) return std::nullopt;
    return text;
}

} // namespace

AdminToken::~AdminToken() { Protocol::Wipe(text_); }

AdminToken AdminToken::FromFile(const std::filesystem::path& path) {
    if (auto text = readUsable(path)) return AdminToken(std::move(*text));
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the secure random source failed");
    std::string text = Protocol::AuthCrypto::EncodeBase64Url(bytes);
    Protocol::Wipe(bytes);
    SecureFile::WriteAllText(path, text);
    return AdminToken(std::move(text));
}

bool AdminToken::Matches(std::optional<std::string_view> candidate) const noexcept {
    if (!candidate || candidate->size() != text_.size()) return false;
    return CRYPTO_memcmp(candidate->data(), text_.data(), text_.size()) == 0;
}

} // namespace Tovra::Bridge::Storage
