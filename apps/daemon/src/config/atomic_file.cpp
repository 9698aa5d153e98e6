#include "config/atomic_file.hpp"

#include <unistd.h>

#include <atomic>
#include <string>

#include "quorval/fileio/atomic.hpp"

namespace keshd::config::atomic_file {
namespace {

std::atomic<std::uint64_t> g_sequence{0};

// A temporary file of this name left by an earlier process that had the same
// pid is never written through; the next sequence number gives a fresh name.
constexpr int kNameAttempts = 8;

}  // namespace

std::uint64_t take_sequence() {
  return g_sequence.fetch_add(1, std::memory_order_relaxed);
}

std::filesystem::path temp_path(const std::filesystem::path& path, pid_t pid, std::uint64_t sequence) {
  std::string name = path.has_filename() ? path.filename().string() : std::string("state");
  name += "." + std::to_string(pid) + "." + std::to_string(sequence) + ".tmp";
  return path.parent_path() / name;
}

std::expected<void, std::error_code> write(const std::filesystem::path& path, std::string_view bytes,
                                           Mode mode) {
  std::expected<void, std::error_code> result;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    result = quorval::fileio::replace_file(path, bytes,
                                           {.mode = 0600,
                                            .keep_existing_mode = mode == Mode::KeepExisting,
                                            .temp_path = temp_path(path, ::getpid(), take_sequence())});
    if (result || result.error() != std::errc::file_exists) return result;
  }
  return result;
}

}  // namespace keshd::config::atomic_file
