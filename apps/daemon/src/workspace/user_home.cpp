#include "workspace/user_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace keshd::workspace {
namespace {

// The current user's home in the account database, for a process started
// without HOME (a service manager may do that).
std::optional<std::filesystem::path> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> user_home() {
  const char* home = std::getenv("HOME");
  if (home != nullptr) {
    std::string_view trimmed = text::trim(home);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  return account_home();
}

}  // namespace keshd::workspace
