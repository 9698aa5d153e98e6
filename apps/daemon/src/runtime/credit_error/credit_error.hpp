#pragma once

// Credit failures of the model provider, recognised in an agent error's text
// so that a failed turn can say why it failed ("failure_reason" of its reply).
//
// A token counts only as a whole word: the characters touching it on either
// side must not be ASCII letters, digits or underscores (the start and end of
// the text count as non-word). Every occurrence is tried, so
// "xinsufficient_credits (insufficient_credits)" still holds the token.

#include <optional>
#include <string_view>

namespace keshd::runtime::credit_error {

enum class CreditError { InsufficientCredits, QuotaExceeded };

// "insufficient_credits" or "quota_exceeded".
std::string_view wire_text(CreditError error);

// Whether `token` (case-sensitive) occurs in `text` as a whole word.
bool contains_token(std::string_view text, std::string_view token);

// InsufficientCredits when its token is in `text`, else QuotaExceeded when
// its token is, else none.
std::optional<CreditError> detect(std::string_view text);

}  // namespace keshd::runtime::credit_error
