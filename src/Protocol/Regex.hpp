#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Protocol {

// A PCRE2 pattern compiled once (UTF mode, \uXXXX escapes, JIT when available) and
// matched against whole texts of known length; safe to share between threads.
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

private:
    std::string text_;
    void* code_; // pcre2_code*
};

} // namespace Tovra::Bridge::Protocol
