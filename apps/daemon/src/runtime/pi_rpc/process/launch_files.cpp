/*
 * Holds the file and path helpers behind a host launch: a stable name for a worktree, a write that
 * is skipped when the content already matches, and the path resolution and containment test that
 * the sandbox code builds on. They share no state.
 */
#include "runtime/pi_rpc/process/launch_files.hpp"

#include <cstdint>

#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/read.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// The carried texts are at most a few hundred kilobytes; anything larger at
// the path differs from them anyway and is not worth reading.
constexpr std::size_t kMaxCompareBytes = 8 * 1024 * 1024;

}  // namespace

std::string worktree_hash(const fs::path& worktree) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (const char byte : worktree.native()) {
    // Without the cast, a byte above 0x7f could be sign-extended and flip the upper bits too. The
    // multiplication below wraps modulo 2^64, as the hash requires.
    hash ^= static_cast<unsigned char>(byte);
    hash *= kFnvPrime;
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the right, since the lowest four bits come off first; a hash of 0x1a ends in "1a"
  // after fourteen zeros.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[hash & 0xf];
    hash >>= 4;
  }
  return out;
}

std::expected<fs::path, std::error_code> materialize(const fs::path& path, std::string_view text) {
  auto current = quorval::fileio::read_file(path, {.max_bytes = kMaxCompareBytes, .follow_symlink = false});
  // A failed read is not reported; it only leads on to the write, whose steps answer with their
  // own errors.
  if (current && *current == text) return path;

  std::error_code error;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(error);
  }
  auto written = quorval::fileio::replace_file(path, text, {.mode = 0666, .umask_applies = true});
  if (!written) return std::unexpected(written.error());
  return path;
}

fs::path real_path(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (out->empty()) continue;  // a trailing separator
    // When inner runs out first it lies above outer: "/a" is not within "/a/b". Equal paths pass,
    // so a strict test has to ask in both directions.
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

}  // namespace keshd::runtime::pi_rpc::process
