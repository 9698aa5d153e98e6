// Session messages, read cursors, titles and the participant field reads.

#include <utility>
#include <variant>

#include "backend/cloud_api/answers/participants.hpp"
#include "backend/cloud_api/answers/sessions.hpp"
#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/log_target.hpp"
#include "backend/cloud_api/messages.hpp"
#include "backend/cloud_api/path.hpp"
#include "core/log.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/types/text.hpp"

namespace keshd::backend::cloud_api {
namespace {

namespace text = quorval::types::text;

// Body of the cursor PATCH. The JSON key is the string given in describe(), so renaming the C++
// member does not change what goes on the wire, while changing that string does.
struct CursorBody {
  std::string last_processed_message_id;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("Body", rec::field("lastProcessedMessageId", &CursorBody::last_processed_message_id));
  }
};

struct TitleBody {
  std::string title;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("Body", rec::field("title", &TitleBody::title));
  }
};

// Looks at which alternative the error holds. In this file fetch_participant is the sole caller,
// so a not-found answer to a title, cursor or message request stays an error.
bool is_not_found(const BackendError& error) {
  return std::holds_alternative<error::backend_error::NotFound>(error.value());
}

std::string session_path(std::string_view session_id) {
  // Takes the raw id. Encoding happens here, so an id that was encoded beforehand would be escaped
  // twice, "%20" turning into "%2520".
  return "/v1/sessions/" + percent_encode(session_id);
}

std::string participant_path(std::string_view session_id, std::string_view actor_id) {
  // The session half comes from session_path already encoded, so just the actor id is encoded
  // here.
  return session_path(session_id) + "/participants/" + percent_encode(actor_id);
}

// The caller's metadata with "sequence" set: an object keeps its keys in
// place, text that is not JSON (or is null) starts an empty object, and any
// other value is kept under "value" ahead of the sequence.
JsonValue metadata_with_sequence(std::string_view metadata_json, std::uint64_t sequence) {
  // Text that does not parse and a literal null both end up as a null value, which lets the branch
  // below treat them alike. With sequence 7, {"a":1} gives {"a":1,"sequence":7}, null gives
  // {"sequence":7} and [1] gives {"value":[1],"sequence":7}.
  JsonValue metadata = quorval::records::parse_json(metadata_json).value_or(JsonValue());
  if (!metadata.is_object()) {
    // Built as a separate object because the old value has to be moved into it before metadata is
    // overwritten.
    JsonValue wrapped = JsonValue::object();
    if (!metadata.is_null()) wrapped["value"] = std::move(metadata);
    metadata = std::move(wrapped);
  }
  // operator[] keeps an existing key in its place and appends a new one.
  metadata["sequence"] = sequence;
  return metadata;
}

// The caller's text, untrimmed, unless it is blank.
std::optional<std::string> unless_blank(std::string_view value) {
  // The blank test decides presence and nothing else: " m " is returned with its spaces, while "
  // " becomes nullopt.
  if (text::is_blank(value)) return std::nullopt;
  return std::string(value);
}

// The body of a message insert: the caller's texts as given, the
// sequence in the metadata, blank optional texts as null, and the creation
// time left to the cloud.
InsertMessageRequest insert_body(std::string_view message_id, std::string_view team_id,
                                 std::string_view sender_actor_id, std::string_view kind,
                                 std::string_view content, std::string_view metadata_json,
                                 std::string_view model, std::string_view turn_id,
                                 std::string_view reply_to_message_id, std::uint64_t sequence) {
  // Each text is copied into an owned string, so the request does not depend on the caller's views
  // once it is built.
  return {
      .id = std::string(message_id),
      .team_id = std::string(team_id),
      .sender_actor_id = std::string(sender_actor_id),
      .content = std::string(content),
      .kind = std::string(kind),
      .metadata = metadata_with_sequence(metadata_json, sequence),
      .turn_id = unless_blank(turn_id),
      .reply_to_message_id = unless_blank(reply_to_message_id),
      .model = unless_blank(model),
      .created_at = std::nullopt,
  };
}

// An empty text counts as no value.
std::optional<std::string> unless_empty(std::optional<std::string> value) {
  // Weaker than unless_blank: a value made of spaces passes through unchanged, and so does an
  // absent one.
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

// Reads the session's whole participant list and picks one actor from it. The workspace, model and
// cursor reads below all go through here, so each of them costs one list request, and a change to
// the error handling here changes all three.
Pending<std::optional<CloudParticipantState>> CloudApiBackend::fetch_participant(
    std::string_view session_id, std::string_view actor_id) const {
  std::string path = session_path(session_id) + "/participants";
  auto page = co_await get<fetch_participant::Page>(std::move(path));
  if (!page) {
    // A missing session is reported as a successful "no participant", so the field reads return
    // nullopt for it. Other failures keep their error.
    if (is_not_found(page.error())) co_return std::nullopt;
    co_return std::unexpected(std::move(page.error()));
  }
  // actor_id is a view that is read after the wait, so the caller's text must stay alive until the
  // coroutine has finished.
  co_return fetch_participant::find_participant(std::move(*page), actor_id);
}

Pending<std::optional<std::string>> CloudApiBackend::fetch_session_workspace(std::string_view session_id,
                                                                             std::string_view actor_id) {
  auto participant = co_await fetch_participant(session_id, actor_id);
  if (!participant) co_return std::unexpected(std::move(participant.error()));
  // Two layers are unwrapped in turn: the line above handles a failed request, this one a request
  // that worked but found no participant. The member access below needs both checks.
  if (!*participant) co_return std::nullopt;
  co_return unless_empty(std::move((*participant)->workspace_id));
}

Pending<std::optional<std::string>> CloudApiBackend::fetch_session_model(std::string_view session_id,
                                                                         std::string_view actor_id) {
  auto participant = co_await fetch_participant(session_id, actor_id);
  if (!participant) co_return std::unexpected(std::move(participant.error()));
  if (!*participant || !(*participant)->model) co_return std::nullopt;
  // The view points into participant, which lives in the coroutine's frame, so the result is
  // copied into a string on return. Unlike the workspace and cursor reads, this one trims: " m1 "
  // comes back as "m1", and a model of nothing but spaces counts as none.
  const std::string_view model = text::trim(*(*participant)->model);
  if (model.empty()) co_return std::nullopt;
  co_return std::string(model);
}

Pending<std::optional<std::string>> CloudApiBackend::fetch_session_cursor(std::string_view session_id,
                                                                          std::string_view actor_id) {
  auto participant = co_await fetch_participant(session_id, actor_id);
  if (!participant) co_return std::unexpected(std::move(participant.error()));
  if (!*participant) co_return std::nullopt;
  // Absent and empty cursors both become nullopt. That matters to messages_after_cursor, where
  // nullopt selects the whole list but a present cursor is searched for.
  co_return unless_empty(std::move((*participant)->last_processed_message_id));
}

// The cursor is not sent to the cloud. The list is fetched first and cut here, so the result
// depends on the order in which the cloud lists the messages.
Pending<std::vector<records::StoredMessage>> CloudApiBackend::messages_after_cursor(
    std::string_view session_id, std::optional<std::string_view> cursor) {
  std::string path = session_path(session_id) + "/messages";
  auto page = co_await get<CloudPage<CloudMessage>>(std::move(path));
  if (!page) co_return std::unexpected(std::move(page.error()));

  // With a cursor, only what follows its first occurrence; nothing when the
  // cursor message is not listed.
  auto first = page->items.begin();
  // For ids m1, m2, m3, cursor m2 stops the loop at m2 and the step below moves on to m3, giving
  // [m3]. Cursor m3 gives an empty list, and so does m9, which runs to the end. Without a cursor,
  // first stays at m1 and the result is the full list.
  if (cursor) {
    while (first != page->items.end() && first->id != *cursor)
      ++first;
    // The cursor message itself is left out. The check is needed because stepping past end() is
    // undefined.
    if (first != page->items.end()) ++first;
  }

  std::vector<records::StoredMessage> messages;
  for (auto item = first; item != page->items.end(); ++item) {
    auto stored = into_stored_message(std::move(*item));
    // One message that cannot be converted fails the whole call, and those already converted are
    // discarded. Messages up to the cursor are never converted, so a bad one there does no harm.
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    messages.push_back(std::move(*stored));
  }
  co_return messages;
}

Pending<void> CloudApiBackend::update_session_cursor(std::string_view session_id, std::string_view actor_id,
                                                     std::string_view message_id) {
  std::string path = participant_path(session_id, actor_id) + "/cursor";
  // A named local keeps the body alive in the coroutine's frame for the whole wait.
  const CursorBody body{.last_processed_message_id = std::string(message_id)};
  co_return co_await patch_no_content(std::move(path), body);
}

// Three outcomes: an error when the PATCH fails, false when it is answered but title_applied does
// not find the title in the answer, and true when it does. Callers must not read false as a failed
// request.
Pending<bool> CloudApiBackend::update_session_title(std::string_view session_id, std::string_view title) {
  std::string path = session_path(session_id);
  // Taken before path is moved into the request, since the log entry further down needs it.
  const std::string url = cloud_url(path);
  const TitleBody body{.title = std::string(title)};
  auto patched = co_await patch_json<update_session_title::Patched>(std::move(path), body);
  // The && keeps *patched from being read when the request failed, so a failure is logged with
  // both ok and applied as "false".
  const bool applied = patched && update_session_title::title_applied(*patched, title);
  // Logged ahead of the error return below, so failed requests leave an entry too.
  log::info(kLogTarget, "update_session_title PATCH result",
            {{"session_id", std::string(session_id)},
             {"title", std::string(title)},
             {"url", url},
             {"ok", patched ? "true" : "false"},
             {"applied", applied ? "true" : "false"}});
  if (!patched) co_return std::unexpected(std::move(patched.error()));
  co_return applied;
}

// The message id is used twice: as the id in the body and as the idempotency key of the POST.
// Sending the same message again therefore carries the same key, which would be lost if a new id
// were made for each try.
Pending<void> CloudApiBackend::insert_message(std::string_view message_id, std::string_view team_id,
                                              std::string_view session_id, std::string_view sender_actor_id,
                                              std::string_view kind, std::string_view content,
                                              std::string_view metadata_json, std::string_view model,
                                              std::string_view turn_id, std::string_view reply_to_message_id,
                                              std::uint64_t sequence) {
  // The answer is read in full so that a malformed one is reported, then
  // dropped. The body is written before the wait, which keeps the
  // coroutine's frame small.
  auto sent = post<CloudMessage>(session_path(session_id) + "/messages",
                                 insert_body(message_id, team_id, sender_actor_id, kind, content,
                                             metadata_json, model, turn_id, reply_to_message_id, sequence),
                                 std::string(message_id));
  auto stored = co_await std::move(sent);
  // A cloud answer that does not read as a CloudMessage ends up here too, so an error does not
  // prove that the message was not stored.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::expected<void, BackendError>{};
}

}  // namespace keshd::backend::cloud_api
