/*
 * Loads and saves the update state as JSON in a given directory. Reading never reports failure and
 * falls back to the empty state, while saving returns the system error.
 */
#include "update/state.hpp"

#include <unistd.h>

#include <cerrno>

#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/records/json.hpp"

namespace keshd::update {
namespace {

namespace fs = std::filesystem;

// The mode the state file has always had under the usual umask.
constexpr mode_t kStateFileMode = 0644;

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

UpdateState load_state(const fs::path& dir) {
  auto text = quorval::fileio::read_file(dir / kStateFileName);
  // A missing file is the normal case, since save_state deletes it once nothing is left to record.
  if (!text) return {};
  auto state = quorval::records::from_json<UpdateState>(*text);
  return state ? std::move(*state) : UpdateState{};
}

std::expected<void, std::error_code> save_state(const fs::path& dir, const UpdateState& state) {
  const fs::path target = dir / kStateFileName;
  // Clearing both fields and saving is thus how a caller removes the file. ENOENT is accepted so
  // that clearing twice succeeds.
  if (state.empty()) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
  }
  const std::string text = quorval::records::to_json(state, quorval::records::JsonStyle::pretty);
  return quorval::fileio::replace_file(target, text, {.mode = kStateFileMode});
}

}  // namespace keshd::update
