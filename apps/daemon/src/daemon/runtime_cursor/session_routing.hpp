#pragma once

// What catch-up needs of session message routing: turning a stored message
// into the wire message that runtimes receive, and delivering it to named
// runtimes (with mention gating; the router advances their cursors). The
// server plugs in the message router; tests plug in fakes.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "backend/records/stored_message.hpp"
#include "quorval/proto/quorval/collab.pb.hpp"

namespace keshd::daemon::runtime_cursor {

struct SessionRouting {
  std::function<quorval::Message(const backend::records::StoredMessage&)> catchup_message_to_proto;
  std::function<boost::asio::awaitable<void>(std::vector<std::string> target_runtime_ids,
                                             std::string session_id, quorval::Message message,
                                             std::vector<std::string> mention_actor_ids)>
      route_session_message_to_runtimes;
};

}  // namespace keshd::daemon::runtime_cursor
