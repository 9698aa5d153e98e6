#pragma once

// What a control-socket request becomes, decided from its text alone (the
// connection task does the reading). Two forms:
//   - a control word: the trimmed first line compared exactly with the
//     words below; a word with arguments takes one trimmed argument line
//     each; any other line (a blank one included) becomes Unknown;
//   - a JSON command: a first line that begins with "{", parsed as one JSON
//     value; its text member `cmd` names one of the queued commands, or
//     "resolve-reply-token", which the connection answers itself.
// A command with an answer comes with the receiving half of its reply.
// The warnings that name a client's text (an unknown control word or JSON
// `cmd`) show at most its first 200 bytes, then its length: "…(N bytes)".

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sync/oneshot.hpp"
#include "daemon/server/control_socket/sock_command.hpp"

namespace keshd::daemon::server::control_socket {

// A command for the loop, with what the connection needs to serve it.
struct QueuedRequest {
  SockCommand command;
  std::optional<core::sync::OneshotReceiver<std::string>> reply;  // none: nothing is written back
  std::string_view name;  // the word or `cmd`, as the warnings name it
  bool quiet = false;     // QR commands: no warning when the reply is dropped or cannot be written
};

// How a control word is read.
struct ControlWord {
  std::string_view word;
  // The warning logged when argument line 2 (then 3) cannot be read; the
  // number of non-empty entries is the number of argument lines.
  std::array<std::string_view, 2> missing_argument;
  std::size_t argument_count() const;
};

// The control word a trimmed first line names; none for any other line.
const ControlWord* find_control_word(std::string_view line);

// The command of a trimmed first line and its trimmed argument lines: the
// word's command, or Unknown with the line when it is no word.
QueuedRequest word_request(std::string_view line, std::vector<std::string> arguments);

// "resolve-reply-token": the token the connection resolves itself.
struct ResolveReplyTokenRequest {
  std::string reply_token;  // empty when absent or not a text
};
// A JSON command that is dropped, with the warning to log.
struct RejectedRequest {
  std::string warning;
};

using JsonRequest = std::variant<QueuedRequest, ResolveReplyTokenRequest, RejectedRequest>;

// The command of a trimmed first line that begins with "{".
JsonRequest json_request(std::string_view line);

}  // namespace keshd::daemon::server::control_socket
