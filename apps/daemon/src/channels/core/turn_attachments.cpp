/*
 * Collects files per session id between open and close, handing the finished list to whoever
 * closes. The functions reach one shared map and hold its mutex for their whole body, so an attach
 * racing with a close either lands in the returned list or gets false.
 */
#include "channels/core/turn_attachments.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace keshd::channels::core::turn_attachments {
namespace {

struct Registry {
  std::mutex mutex;
  // std::less<> lets find and contains take a string_view without building a string.
  std::map<std::string, std::vector<SessionAttachment>, std::less<>> lists;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void open(std::string_view session_id) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.lists.try_emplace(std::string(session_id));
}

std::vector<SessionAttachment> close(std::string_view session_id) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.lists.find(session_id);
  if (found == reg.lists.end()) return {};
  // The list is moved out first, because erase destroys it.
  std::vector<SessionAttachment> taken = std::move(found->second);
  reg.lists.erase(found);
  return taken;
}

bool attach(std::string_view session_id, SessionAttachment attachment) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.lists.find(session_id);
  if (found == reg.lists.end()) return false;
  found->second.push_back(std::move(attachment));
  return true;
}

bool is_open(std::string_view session_id) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.lists.contains(session_id);
}

}  // namespace keshd::channels::core::turn_attachments
