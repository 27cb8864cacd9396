#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Protocol {

// A PCRE2 pattern compiled once (UTF mode, \uXXXX escapes, JIT when available) and
// matched against whole texts of known length; safe to share between threads. The simple
// patterns of identifiers and codes (ASCII literals and classes with counts) are matched
// without PCRE2, with the same result.
class Regex {
public:
    // Throws std::logic_error when the pattern does not compile: patterns are fixed in the program.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Whether the pattern matches at the start of `text` (patterns anchor their own end).
    // A text that is not well-formed UTF-8 never matches.
    bool Matches(std::string_view text) const;
    const std::string& Text() const noexcept { return text_; }
    // Whether the pattern is matched without PCRE2.
    bool IsPlain() const noexcept { return plain_ != nullptr; }

private:
    struct Plain;
    std::string text_;
    void* code_; // pcre2_code*
    std::unique_ptr<const Plain> plain_;
};

} // namespace Tovra::Bridge::Protocol
