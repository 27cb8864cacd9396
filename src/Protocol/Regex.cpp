#include "Protocol/Regex.hpp"

#include <stdexcept>

#include <pcre2.h>

namespace Tovra::Bridge::Protocol {

namespace {
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
} // namespace

Regex::Regex(std::string_view pattern) : text_(pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text_.data()), text_.size(), PCRE2_UTF | PCRE2_ALT_BSUX,
                               &error, &offset, nullptr);
    if (code == nullptr) throw std::logic_error("pattern does not compile: " + text_);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // the interpreter serves where JIT is unavailable
    code_ = code;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regex::Matches(std::string_view text) const {
    // One match block per thread: matching takes no lock and allocates nothing after the first call.
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
    const int rc = pcre2_match(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                               text.size(), 0, 0, data.get(), nullptr);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return false; // not UTF-8: never matches
    throw std::runtime_error("pattern match failed: resource limit");
}

} // namespace Tovra::Bridge::Protocol
