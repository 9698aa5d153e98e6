/*
 * Replaces a file's content in one step: the new bytes go into a temporary file beside the
 * resolved target, are synced to disk, and take over the target's name by rename. An error before
 * the rename deletes the temporary file and leaves the target as it was.
 */
#include "atomic_write.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "posix_file.hpp"

namespace quorval::skillpack {

namespace fs = std::filesystem;

std::expected<void, IoError> replace_file_atomically(const fs::path& path, std::string_view content) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  const auto metadata = stat_path(target);
  if (!metadata) return std::unexpected(metadata.error());

  std::string temp_name = target.string() + ".tmp-XXXXXX";
  const UniqueFd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_errno());
  const auto fail = [&](IoError error) -> std::expected<void, IoError> {
    ::unlink(temp_name.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(fd.get(), content); !written) return fail(written.error());
  // mkostemp creates the file readable by its owner only, so the target's bits go on before the
  // rename exposes it.
  if (::fchmod(fd.get(), metadata->st_mode & 07777) != 0) return fail(IoError::last_errno());
  if (::fsync(fd.get()) != 0) return fail(IoError::last_errno());
  if (::rename(temp_name.c_str(), target.c_str()) != 0) return fail(IoError::last_errno());
  // Make the rename itself durable.
  const UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace quorval::skillpack
