// The two context queues of a runtime handle: silent messages and injected
// instructions, each flushed into a block in front of the next prompt.

#include <algorithm>

#include "core/text.hpp"
#include "runtime/handle.hpp"

namespace keshd::runtime {
namespace {

constexpr std::string_view kSilentHeader =
    "[Context — messages received in this session while you were not mentioned. Read for context but do not "
    "reply to them. Reply only to the user prompt that follows.]\n";
// The blank line at the end separates the block from the prompt text that follows it.
constexpr std::string_view kSilentFooter = "[End context]\n\n";
constexpr std::string_view kInjectedHeader =
    "[Quorval Instructions — follow for all replies in this session. Do not acknowledge separately. Reply "
    "only "
    "to the user prompt that follows.]\n";

}  // namespace

// Writes one line per message between header and footer: sender "ann" with text "hi" gives "ann:
// hi". It does not sort, so callers must pass the messages in the order they want shown.
std::string silent_context_prefix(std::span<const PendingMessage> messages) {
  if (messages.empty()) return {};
  std::string out(kSilentHeader);
  for (const PendingMessage& message : messages) {
    out += message.sender;
    out += ": ";
    out += message.text;
    out += '\n';
  }
  out += kSilentFooter;
  return out;
}

std::pair<std::string, std::vector<std::string>> RuntimeHandle::flush_pending_silent() {
  if (pending_silent.empty()) return {};
  // The queue is emptied before the block is built, and only the ids go back to the caller, not
  // the messages.
  std::vector<PendingMessage> messages = std::exchange(pending_silent, {});
  // The sort must be stable to keep arrival order within one second: a at 7, b at 5 and c at 7
  // come out as b, a, c.
  std::stable_sort(messages.begin(), messages.end(), [](const PendingMessage& a, const PendingMessage& b) {
    return a.received_at < b.received_at;
  });
  std::vector<std::string> ids;
  ids.reserve(messages.size());
  for (const PendingMessage& message : messages)
    ids.push_back(message.id);
  return {silent_context_prefix(messages), std::move(ids)};
}

void RuntimeHandle::push_injected_context(std::string_view key, std::string_view text) {
  const std::string_view trimmed_text = text::trim(text);
  // This return comes before the erase below, so a blank text cannot be used to clear a key's
  // slot.
  if (trimmed_text.empty()) return;
  const std::string_view trimmed_key = text::trim(key);
  // Unkeyed items are never replaced and pile up. A replaced item loses its old place: pushing
  // role=A, an unkeyed B and then role=C leaves B, C.
  if (!trimmed_key.empty())
    std::erase_if(injected_context, [&](const InjectedContextItem& item) { return item.key == trimmed_key; });
  injected_context.push_back({std::string(trimmed_key), std::string(trimmed_text)});
}

// Items keep queue order, and keyed ones show their key: key "role" with text "C" becomes "[role]
// C". The queue is already empty on return, so the caller must hold on to the returned items until
// its send has succeeded.
std::pair<std::string, std::vector<InjectedContextItem>> RuntimeHandle::flush_injected_context() {
  if (injected_context.empty()) return {};
  std::vector<InjectedContextItem> items = std::exchange(injected_context, {});
  std::string out(kInjectedHeader);
  for (const InjectedContextItem& item : items) {
    if (!item.key.empty()) {
      out += '[';
      out += item.key;
      out += "] ";
    }
    out += item.text;
    out += '\n';
  }
  out += '\n';
  return {std::move(out), std::move(items)};
}

}  // namespace keshd::runtime
