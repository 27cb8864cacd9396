#include "Protocol/Regex.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <pcre2.h>

namespace Tovra::Bridge::Protocol {

namespace {
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

constexpr std::uint32_t Unbounded = std::numeric_limits<std::uint32_t>::max();

// Characters that stand for themselves outside a bracket class.
bool literalOutside(char c) {
    return c > ' ' && c < 0x7F && std::string_view(R"(\^$.|?*+()[]{})").find(c) == std::string_view::npos;
}

struct Reader {
    std::string_view text;
    std::size_t at = 0;
    bool done() const { return at == text.size(); }
    char peek() const { return text[at]; }
    bool take(char c) {
        if (done() || text[at] != c) return false;
        ++at;
        return true;
    }
};

// The character after a backslash that the reader has just taken. Before ASCII punctuation the
// backslash quotes it; before a letter or digit it names a class, an assertion or a code point,
// which the plain form leaves to PCRE2.
std::optional<char> quoted(Reader& in) {
    if (in.done()) return std::nullopt;
    const char c = in.text[in.at++];
    if (c > ' ' && c < 0x7F && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z')) return c;
    return std::nullopt;
}

std::optional<std::uint32_t> readCount(Reader& in) {
    std::uint32_t value = 0;
    const auto* begin = in.text.data() + in.at;
    const auto [end, error] = std::from_chars(begin, in.text.data() + in.text.size(), value);
    if (error != std::errc{} || end == begin || value == Unbounded) return std::nullopt;
    in.at += static_cast<std::size_t>(end - begin);
    return value;
}

// One character of a bracket class: itself, or a quoted punctuation character.
std::optional<char> classChar(Reader& in) {
    if (in.done()) return std::nullopt;
    const char c = in.text[in.at++];
    if (c == '\\') return quoted(in);
    if (c == '[' || static_cast<unsigned char>(c) >= 0x80 || c < ' ' || c == 0x7F) return std::nullopt;
    return c;
}

bool readClass(Reader& in, std::array<bool, 256>& set) {
    // A negated class also holds every non-ASCII character, and a leading ']' is a member:
    // both are left to PCRE2.
    if (in.done() || in.peek() == '^' || in.peek() == ']') return false;
    while (!in.take(']')) {
        const auto first = classChar(in);
        if (!first) return false;
        char last = *first;
        if (!in.done() && in.peek() == '-' && in.at + 1 < in.text.size() && in.text[in.at + 1] != ']') {
            ++in.at;
            const auto end = classChar(in);
            if (!end || *end < *first) return false;
            last = *end;
        }
        for (int c = static_cast<unsigned char>(*first); c <= static_cast<unsigned char>(last); ++c) set[c] = true;
    }
    return true;
}

} // namespace

// A pattern of ASCII literals and ASCII bracket classes, each with an optional count, between `^`
// and `\z`, in which every repeat of varying length stops before a character that what follows
// it could start with. Such a pattern has only one way to match a text, and matching it greedily
// from the left finds it (or shows there is none), byte by byte, with no engine and no
// backtracking. Every character it takes is ASCII, so a text with any other byte, well-formed
// UTF-8 or not, does not match, as with PCRE2.
struct Regex::Plain {
    struct Step {
        std::array<bool, 256> Set{};
        std::uint32_t Min = 1;
        std::uint32_t Max = 1;
    };
    std::vector<Step> Steps;

    static std::optional<Plain> Parse(std::string_view pattern) {
        if (!pattern.starts_with('^') || !pattern.ends_with("\\z") || pattern.size() < 3) return std::nullopt;
        Reader in{pattern.substr(1, pattern.size() - 3)};
        Plain plain;
        while (!in.done()) {
            Step step;
            const char c = in.text[in.at++];
            if (c == '[') {
                if (!readClass(in, step.Set)) return std::nullopt;
            } else if (c == '\\') {
                const auto q = quoted(in);
                if (!q) return std::nullopt;
                step.Set[static_cast<unsigned char>(*q)] = true;
            } else if (literalOutside(c)) {
                step.Set[static_cast<unsigned char>(c)] = true;
            } else {
                return std::nullopt;
            }
            if (in.take('?')) {
                step.Min = 0;
            } else if (in.take('*')) {
                step.Min = 0;
                step.Max = Unbounded;
            } else if (in.take('+')) {
                step.Max = Unbounded;
            } else if (in.take('{')) {
                const auto min = readCount(in);
                if (!min) return std::nullopt;
                step.Min = step.Max = *min;
                if (in.take(',')) {
                    step.Max = Unbounded;
                    if (!in.done() && in.peek() != '}') {
                        const auto max = readCount(in);
                        if (!max || *max < *min) return std::nullopt;
                        step.Max = *max;
                    }
                }
                if (!in.take('}')) return std::nullopt;
            }
            // A lazy or possessive count, or a count of a count.
            if (!in.done() && (in.peek() == '?' || in.peek() == '+' || in.peek() == '*' || in.peek() == '{'))
                return std::nullopt;
            plain.Steps.push_back(step);
        }
        return plain.Greedy() ? std::optional(std::move(plain)) : std::nullopt;
    }

    // Whether no repeat of varying length shares a character with what may follow it: the
    // next steps up to and including the first that must take at least one character.
    bool Greedy() const {
        for (std::size_t i = 0; i < Steps.size(); ++i) {
            if (Steps[i].Min == Steps[i].Max) continue;
            for (std::size_t j = i + 1; j < Steps.size(); ++j) {
                for (std::size_t c = 0; c < 256; ++c)
                    if (Steps[i].Set[c] && Steps[j].Set[c]) return false;
                if (Steps[j].Min > 0) break;
            }
        }
        return true;
    }

    bool Matches(std::string_view text) const {
        std::size_t at = 0;
        for (const auto& step : Steps) {
            const std::size_t limit = std::min<std::size_t>(step.Max, text.size() - at);
            std::size_t taken = 0;
            while (taken < limit && step.Set[static_cast<unsigned char>(text[at + taken])]) ++taken;
            if (taken < step.Min) return false;
            at += taken;
        }
        return at == text.size();
    }
};

Regex::Regex(std::string_view pattern) : text_(pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text_.data()), text_.size(), PCRE2_UTF | PCRE2_ALT_BSUX,
                               &error, &offset, nullptr);
    if (code == nullptr) throw std::logic_error("pattern does not compile: " + text_);
    code_ = code;
    if (auto plain = Plain::Parse(text_)) {
        plain_ = std::make_unique<const Plain>(std::move(*plain));
    } else {
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // the interpreter serves where JIT is unavailable
    }
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regex::Matches(std::string_view text) const {
    if (plain_) return plain_->Matches(text);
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
