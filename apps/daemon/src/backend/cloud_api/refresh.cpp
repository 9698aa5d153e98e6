/*
 * Picks the text to report for a failed token refresh out of the answer's body, falling back to
 * kRefreshFailed whenever the body offers no usable text.
 */
#include "backend/cloud_api/refresh.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "quorval/types/text.hpp"

namespace keshd::backend::cloud_api {

std::string refresh_failure_message(std::string_view body) {
  const auto json = nlohmann::json::parse(quorval::types::text::lossy_utf8(body), nullptr,
                                          /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::string(kRefreshFailed);
  static constexpr std::array<std::string_view, 3> kKeys = {"error_description", "msg", "message"};
  for (std::string_view key : kKeys) {
    const auto found = json.find(key);
    if (found == json.end()) continue;
    // Only the first key present counts, whatever it holds.
    if (!found->is_string()) break;
    const auto& text = found->get_ref<const std::string&>();
    // A blank text ends the search too: {"msg":"","message":"x"} gives the fallback, not "x".
    if (quorval::types::text::is_blank(text)) break;
    return text;
  }
  return std::string(kRefreshFailed);
}

}  // namespace keshd::backend::cloud_api
