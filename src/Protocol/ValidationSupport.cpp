#include "Protocol/ValidationSupport.hpp"

#include "Protocol/GeneratedTables.hpp"
#include "Protocol/JsonError.hpp"

#include <array>
#include <memory>

#include <pcre2.h>

namespace Tovra::Bridge::Protocol {

namespace {

struct CompiledPatterns {
  std::array<pcre2_code*, PatternCount> Codes{};

  CompiledPatterns() {
    const auto& table = Generated::Patterns();
    for (std::size_t i = 0; i < table.size(); ++i) {
      const char* text = inForce(table[i]);
      int error = 0;
      PCRE2_SIZE offset = 0;
      Codes[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_ALT_BSUX,
                               &error, &offset, nullptr);
      if (Codes[i] == nullptr)
        throw std::logic_error(std::string("pattern ") + table[i].Name + " does not compile");
      pcre2_jit_compile(Codes[i], PCRE2_JIT_COMPLETE);  // falls back to the interpreter if JIT is unavailable
    }
  }
  ~CompiledPatterns() {
    for (auto* code : Codes) pcre2_code_free(code);
  }

  static const char* inForce(const Generated::PatternEntry& entry) {
#ifdef _WIN32
    return entry.Text;
#else
    return entry.Posix != nullptr ? entry.Posix : entry.Text;
#endif
  }
};

const CompiledPatterns& compiled() {
  static const CompiledPatterns patterns;
  return patterns;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

std::int64_t Utf16Length(std::string_view text) noexcept {
  std::int64_t units = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++units;  // one unit per code point ...
    if (c >= 0xF0) ++units;           // ... and two for those above U+FFFF
  }
  return units;
}

std::string_view PatternText(Pattern pattern) noexcept {
  return CompiledPatterns::inForce(Generated::Patterns()[static_cast<std::size_t>(pattern)]);
}

bool Matches(Pattern pattern, std::string_view text) {
  // One match block per thread: matching is lock-free and allocation-free after the first call.
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
  const auto* code = compiled().Codes[static_cast<std::size_t>(pattern)];
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return false;  // not UTF-8: never matches
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT)
    throw std::runtime_error("pattern match exceeded its resource limit");
  return false;
}

std::optional<std::string> Str(std::string_view value, std::optional<Pattern> pattern,
                               std::optional<std::int32_t> max, std::string_view name) {
  if (max && Utf16Length(value) > *max) return std::string(name) + " longer than " + std::to_string(*max);
  if (pattern && !Matches(*pattern, value))
    return std::string(name) + " does not match " + std::string(PatternText(*pattern));
  return std::nullopt;
}

std::optional<std::string> Int(std::int64_t value, std::optional<std::int64_t> min, std::optional<std::int64_t> max,
                               std::string_view name) {
  if (value < -MaxSafeInteger || value > MaxSafeInteger) return std::string(name) + " outside the safe integer range";
  if (min && value < *min) return std::string(name) + " below " + std::to_string(*min);
  if (max && value > *max) return std::string(name) + " above " + std::to_string(*max);
  return std::nullopt;
}

std::optional<std::string> CountViolation(std::size_t count, std::int32_t max, std::int32_t min,
                                          std::string_view name) {
  if (count > static_cast<std::size_t>(max)) return std::string(name) + " has more than " + std::to_string(max) + " items";
  if (count < static_cast<std::size_t>(min)) return std::string(name) + " has fewer than " + std::to_string(min) + " items";
  return std::nullopt;
}

}  // namespace Tovra::Bridge::Protocol
