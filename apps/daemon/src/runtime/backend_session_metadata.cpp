/*
 * Stamps a message's metadata with the agent session and leaf entry it came from, building the
 * nested object from the inside out before setting it on the parsed metadata.
 */
#include "runtime/backend_session_metadata.hpp"

#include "quorval/records/json_value.hpp"

namespace keshd::runtime::backend_session_metadata {

std::string stamp_pi_backend_session_metadata(std::string_view metadata, std::string_view backend_session_id,
                                              const std::optional<std::string>& leaf_id) {
  using quorval::records::JsonValue;
  auto parsed = quorval::records::parse_json(metadata);
  JsonValue object = parsed && parsed->is_object() ? std::move(*parsed) : JsonValue::object();

  std::string_view session_path = backend_session_id;
  // "pi:/s/a.jsonl" gives the path "/s/a.jsonl", while session_id below keeps the prefix; an id
  // without it is used whole.
  if (session_path.starts_with("pi:")) session_path.remove_prefix(3);
  JsonValue fork_point = JsonValue::object();
  fork_point["pi_session_path"] = std::string(session_path);
  if (leaf_id && !leaf_id->empty()) fork_point["pi_leaf_id"] = *leaf_id;

  JsonValue stamp = JsonValue::object();
  stamp["kind"] = "pi";
  stamp["session_id"] = std::string(backend_session_id);
  stamp["fork_point"] = std::move(fork_point);
  // Replaces an earlier stamp entirely, so its old leaf id cannot survive when none is given now.
  object["backend_session"] = std::move(stamp);
  // Ill-formed UTF-8 in the ids is written replaced rather than thrown on.
  return object.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace keshd::runtime::backend_session_metadata
