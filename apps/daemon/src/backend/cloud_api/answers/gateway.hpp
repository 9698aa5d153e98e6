#pragma once

// Answer records of the chat-gateway session endpoints: the sessions of one
// chat conversation, external actors, attaching, detaching and ensuring a
// conversation's session, and the session behind an agent session. Reading
// rules: read.hpp.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api {

namespace rpc_list_gateway_sessions {

// The sessions of one chat gateway conversation. Row is the gateway session
// row of the Backend interface, which reads itself.
template <class Row>
struct Resp {
  std::vector<Row> items;  // empty when absent

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("items", &R::items).or_default());
  }
};

}  // namespace rpc_list_gateway_sessions

namespace rpc_upsert_external_actor {

struct Resp {
  std::string actor_id;  // the cloud actor standing for the chat platform user

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("actorId", &R::actor_id));
  }
};

}  // namespace rpc_upsert_external_actor

namespace rpc_attach_gateway_session {

struct Resp {
  std::optional<std::string> acp_session_id;  // the agent session now attached
  bool attached = false;

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("acpSessionId", &R::acp_session_id),
                       rec::field("attached", &R::attached).or_default());
  }
};

// None when nothing was attached (an agent session id is then dropped);
// otherwise the agent session id, or the empty text when the cloud gave none.
std::optional<std::string> attached_session(Resp answer);

}  // namespace rpc_attach_gateway_session

namespace rpc_detach_gateway_session {

struct Resp {
  bool detached = false;

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("detached", &R::detached).or_default());
  }
};

}  // namespace rpc_detach_gateway_session

namespace rpc_ensure_gateway_session {

struct Resp {
  std::string session_id;          // the conversation's collaboration session
  std::string gateway_session_id;  // the record tying the conversation to it
  bool created = false;            // the cloud created the session for this call

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("sessionId", &R::session_id),
                       rec::field("gatewaySessionId", &R::gateway_session_id),
                       rec::field("created", &R::created));
  }
};

}  // namespace rpc_ensure_gateway_session

namespace get_gateway_session_by_acp_id {

struct Resp {
  std::string session_id;
  std::optional<std::string> gateway_session_id;
  std::optional<std::string> gateway_key;

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("sessionId", &R::session_id),
                       rec::field("gatewaySessionId", &R::gateway_session_id),
                       rec::field("gatewayKey", &R::gateway_key));
  }
};

// (session id, gateway key): "gatewayKey" when present and not empty, else
// "gatewaySessionId" as given (possibly none or empty).
std::pair<std::string, std::optional<std::string>> session_and_key(Resp answer);

}  // namespace get_gateway_session_by_acp_id

}  // namespace keshd::backend::cloud_api
