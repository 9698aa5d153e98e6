/*
 * Looks in free text for the wire spellings of the two credit failures. detect asks contains_token
 * about each spelling in turn and takes it from wire_text, so matching and reporting share one
 * table.
 */
#include "runtime/credit_error/credit_error.hpp"

namespace keshd::runtime::credit_error {
namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string_view wire_text(CreditError error) {
  switch (error) {
    case CreditError::InsufficientCredits:
      return "insufficient_credits";
    case CreditError::QuotaExceeded:
      return "quota_exceeded";
  }
  return {};
}

bool contains_token(std::string_view text, std::string_view token) {
  // The search resumes one character after the last hit, not after its end, so overlapping
  // occurrences are tried too.
  for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    const std::size_t end = at + token.size();
    // The boundary tests come first, so text[at - 1] and text[end] are never read out of range.
    const bool clear_before = at == 0 || !is_word_char(text[at - 1]);
    const bool clear_after = end == text.size() || !is_word_char(text[end]);
    if (clear_before && clear_after) return true;
  }
  return false;
}

std::optional<CreditError> detect(std::string_view text) {
  if (contains_token(text, wire_text(CreditError::InsufficientCredits)))
    return CreditError::InsufficientCredits;
  if (contains_token(text, wire_text(CreditError::QuotaExceeded))) return CreditError::QuotaExceeded;
  return std::nullopt;
}

}  // namespace keshd::runtime::credit_error
