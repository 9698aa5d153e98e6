// Keeps an agent's slash-command list small enough for the presence and the
// live event that carry it.

#include <cstddef>
#include <string>
#include <vector>

#include "daemon/server/messaging/session_messaging.hpp"

namespace keshd::daemon::server::messaging {
namespace {

std::size_t varint_len(std::size_t value) {
  std::size_t bytes = 1;
  for (; value >= 0x80; value >>= 7)
    ++bytes;
  return bytes;
}

// The repeated field's encoding: a key byte, a length prefix and the body per command.
std::size_t encoded_size(const std::vector<kesh::AcpAvailableCommand>& commands) {
  std::size_t size = 0;
  for (const kesh::AcpAvailableCommand& command : commands) {
    const std::size_t body = command.encoded_len();
    size += 1 + varint_len(body) + body;
  }
  return size;
}

// The first `limit` characters (code points) of UTF-8 text; a continuation
// byte never starts a character.
void cut_to_chars(std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (chars == limit) {
      text.resize(at);
      return;
    }
    ++chars;
  }
}

}  // namespace

void fit_available_commands_in_budget(std::vector<kesh::AcpAvailableCommand>& commands) {
  if (encoded_size(commands) <= kAvailableCommandsBudget) return;
  for (std::size_t limit : {80, 40, 20, 0}) {
    for (kesh::AcpAvailableCommand& command : commands)
      cut_to_chars(command.description, limit);
    if (encoded_size(commands) <= kAvailableCommandsBudget) return;
  }
  while (!commands.empty() && encoded_size(commands) > kAvailableCommandsBudget)
    commands.pop_back();
}

}  // namespace keshd::daemon::server::messaging
