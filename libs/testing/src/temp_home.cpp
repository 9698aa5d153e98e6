/*
 * Gives a test a throwaway home: it makes a directory tree, points the home, XDG and temp
 * variables into it, and on destruction restores the environment and deletes the tree. Changes go
 * through set_env, which records the old value before the first change to a name. The environment
 * belongs to the whole process, so homes that overlap must be destroyed in reverse order of
 * creation.
 */
#include "quorval/testing/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quorval::testing {
namespace {

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorval-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
}

}  // namespace

TempHome::TempHome() : TempHome(Options{}) {}

TempHome::TempHome(Options options) : root_(make_temp_dir()), home_(root_ / "home") {
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(root_ / "tmp");
  set_env("HOME", home_.string());
  set_env("XDG_CONFIG_HOME", (home_ / ".config").string());
  set_env("XDG_DATA_HOME", (home_ / ".local/share").string());
  set_env("XDG_CACHE_HOME", (home_ / ".cache").string());
  set_env("XDG_STATE_HOME", (home_ / ".local/state").string());
  // temp_directory_path() follows TMPDIR, so temp directories made later land inside the root and
  // go with it.
  set_env("TMPDIR", (root_ / "tmp").string());
  set_env("KESHD_HOME", options.set_keshd_home ? std::optional(keshd_home().string()) : std::nullopt);
  for (const char* name : {"QUORVAL_BRAND_SHORT_NAME", "QUORVAL_APP_DISPLAY_NAME", "QUORVAL_APP_SCHEME",
                           "KESHD_DEVICE_ID", "KESHD_LOCK_WAIT_SECS", "KESHD_UPDATE_BASE_URL"}) {
    set_env(name, std::nullopt);
  }
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ignored;
  // Tests may leave read-only folders behind (permission tests); open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Links are left out because changing permissions would follow them out of the tree. The
    // rights are added before the iterator steps on, which is when it opens the folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(root_, ignored);
}

void TempHome::remember(const std::string& name) {
  // Only the first value is the original: if HOME goes from /a to /b to /c, /a must come back.
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  // An empty optional means the variable was unset, which differs from set but empty.
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void TempHome::set_env(const std::string& name, std::optional<std::string> value) {
  remember(name);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace quorval::testing
