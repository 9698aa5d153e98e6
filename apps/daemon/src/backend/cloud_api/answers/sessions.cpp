/*
 * Settles the optional members of session answers into a binding, a title verdict and a paging
 * cursor.
 */
#include "backend/cloud_api/answers/sessions.hpp"

#include <utility>

#include "quorval/types/text.hpp"

namespace keshd::backend::cloud_api {

std::optional<std::string> get_session_binding::session_binding(Resp answer) {
  std::optional<std::string> chosen =
      answer.binding ? std::move(answer.binding) : std::move(answer.gateway_key);
  // Emptiness is tested after the choice, so an empty binding does not fall back to the key.
  if (chosen && chosen->empty()) return std::nullopt;
  return chosen;
}

bool update_session_title::title_applied(const Patched& answer, std::string_view requested) {
  if (answer.title_applied) return *answer.title_applied;
  namespace text = quorval::types::text;
  // With no verdict given, " Plan " and "Plan" count as the same title.
  return text::trim(answer.title) == text::trim(requested);
}

std::optional<std::string> list_actor_session_ids::next_cursor(const Page& page) {
  if (!page.next_cursor || page.next_cursor->empty()) return std::nullopt;
  return page.next_cursor;
}

}  // namespace keshd::backend::cloud_api
