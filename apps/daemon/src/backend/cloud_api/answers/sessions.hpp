#pragma once

// Answer records of the session endpoints: a session's chat binding, a title
// update, the actor's session list, a session with its participants, and a
// new scheduled-job session. Reading rules: read.hpp; time values:
// backend/records/utc_date_time.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/records/utc_date_time.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api {

namespace get_session_binding {

struct Resp {
  std::optional<std::string> binding;  // the chat gateway conversation the session is bound to
  std::optional<std::string> gateway_key;

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("binding", &R::binding), rec::field("gatewayKey", &R::gateway_key));
  }
};

// "binding" when present, else "gatewayKey"; none when the chosen text is
// empty (an empty binding gives none even when a gateway key is set).
std::optional<std::string> session_binding(Resp answer);

}  // namespace get_session_binding

namespace update_session_title {

struct Patched {
  std::string title;  // the title after the update
  std::optional<bool> title_applied;

  bool operator==(const Patched&) const = default;

  static constexpr auto describe() {
    using R = Patched;
    namespace rec = quorval::records;
    return rec::record("Patched", rec::field("title", &R::title),
                       rec::field("titleApplied", &R::title_applied));
  }
};

// "titleApplied" when given; otherwise whether the returned title equals the
// requested one once both are trimmed of white space.
bool title_applied(const Patched& answer, std::string_view requested);

}  // namespace update_session_title

namespace list_actor_session_ids {

struct ListItem {
  std::string id;
  std::optional<std::string> last_message_at;  // the cloud's text, not parsed

  bool operator==(const ListItem&) const = default;

  static constexpr auto describe() {
    using R = ListItem;
    namespace rec = quorval::records;
    return rec::record("ListItem", rec::field("id", &R::id),
                       rec::field("lastMessageAt", &R::last_message_at));
  }
};

struct Page {
  std::vector<ListItem> items;
  std::optional<std::string> next_cursor;

  bool operator==(const Page&) const = default;

  static constexpr auto describe() {
    using R = Page;
    namespace rec = quorval::records;
    return rec::record("Page", rec::field("items", &R::items), rec::field("nextCursor", &R::next_cursor));
  }
};

// The next page's cursor; an empty one means there is none.
std::optional<std::string> next_cursor(const Page& page);

}  // namespace list_actor_session_ids

namespace fetch_session_with_participants {

// The session answer (it also carries the binding keys above).
struct CloudSession {
  std::string id;
  std::string team_id;
  std::string title;  // empty when absent
  std::string mode;   // empty when absent; as the cloud names it
  std::optional<std::string> idea_id;
  std::optional<std::string> parent_session_id;       // a thread's parent session
  std::optional<std::string> thread_root_message_id;  // where in the parent the thread starts
  std::optional<records::UtcDateTime> created_at;

  bool operator==(const CloudSession&) const = default;

  static constexpr auto describe() {
    using R = CloudSession;
    namespace rec = quorval::records;
    return rec::record("CloudSession", rec::field("id", &R::id), rec::field("teamId", &R::team_id),
                       rec::field("title", &R::title).or_default(), rec::field("mode", &R::mode).or_default(),
                       rec::field("ideaId", &R::idea_id),
                       rec::field("parentSessionId", &R::parent_session_id),
                       rec::field("threadRootMessageId", &R::thread_root_message_id),
                       rec::field("createdAt", &R::created_at));
  }
};

struct CloudParticipant {
  std::string actor_id;
  std::optional<std::string> role;
  std::optional<records::UtcDateTime> joined_at;

  bool operator==(const CloudParticipant&) const = default;

  static constexpr auto describe() {
    using R = CloudParticipant;
    namespace rec = quorval::records;
    return rec::record("CloudParticipant", rec::field("actorId", &R::actor_id), rec::field("role", &R::role),
                       rec::field("joinedAt", &R::joined_at));
  }
};

struct CloudParticipants {
  std::vector<CloudParticipant> items;  // the cloud's order; empty when absent

  bool operator==(const CloudParticipants&) const = default;

  static constexpr auto describe() {
    using R = CloudParticipants;
    namespace rec = quorval::records;
    return rec::record("CloudParticipants", rec::field("items", &R::items).or_default());
  }
};

}  // namespace fetch_session_with_participants

namespace create_cron_session {

struct Resp {
  std::string session_id;  // the session the cloud assigns to the scheduled job

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("sessionId", &R::session_id));
  }
};

}  // namespace create_cron_session

}  // namespace keshd::backend::cloud_api
