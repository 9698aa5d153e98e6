#include "quorval/runtime_env/atomic_write.hpp"

#include <unistd.h>

#include <atomic>
#include <map>
#include <string>

#include "quorval/fileio/atomic.hpp"
#include "text.hpp"

namespace quorval::runtime_env::atomic_write {
namespace {

namespace fs = std::filesystem;

// One counter for the process; with the pid it keeps temporary names unique
// across every program that writes these files.
std::atomic<unsigned long long> g_sequence{0};

// A temporary file of the same name left by an earlier process with the same
// pid (a fresh pid namespace starts over) is never written through; the next
// sequence number gives a fresh name.
constexpr int kNameAttempts = 8;

}  // namespace

fs::path temp_path_for(const fs::path& path, unsigned long long sequence) {
  const fs::path name = path.filename();
  std::string base = text::path_text(name);
  if (base.empty() || base == "." || base == "..") base = "config";
  return path.parent_path() /
         (base + "." + std::to_string(::getpid()) + "." + std::to_string(sequence) + ".tmp");
}

std::expected<void, std::error_code> atomic_write(const fs::path& path, std::string_view bytes) {
  std::expected<void, std::error_code> result;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    result = fileio::replace_file(path, bytes,
                                  {.mode = 0600, .temp_path = temp_path_for(path, g_sequence.fetch_add(1))});
    if (result || result.error() != std::errc::file_exists) return result;
  }
  return result;
}

std::shared_ptr<std::mutex> config_write_lock(const fs::path& path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  std::lock_guard guard(table_mutex);
  auto& lock = table[text::path_text(path)];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

}  // namespace quorval::runtime_env::atomic_write
