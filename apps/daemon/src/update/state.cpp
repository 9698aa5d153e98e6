#include "update/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "core/unique_fd.hpp"
#include "quorval/records/json.hpp"

namespace keshd::update {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::expected<void, std::error_code> write_synced(const fs::path& path, std::string_view bytes) {
  platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return std::unexpected(last_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(file.get()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

UpdateState load_state(const fs::path& dir) {
  std::ifstream in(dir / kStateFileName, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  auto state = quorval::records::from_json<UpdateState>(text);
  return state ? std::move(*state) : UpdateState{};
}

std::expected<void, std::error_code> save_state(const fs::path& dir, const UpdateState& state) {
  const fs::path target = dir / kStateFileName;
  if (state.empty()) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
  }
  const std::string text = quorval::records::to_json(state, quorval::records::JsonStyle::pretty);
  const fs::path temp = dir / (std::string(kStateFileName) + ".tmp");
  if (auto written = write_synced(temp, text); !written) return written;
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace keshd::update
