/*
 * Turns zip entry names into relative paths and carries over execute permission from the archive.
 */
#include "quorval/skillpack/zip_path.hpp"

#include <sys/stat.h>

#include "posix_file.hpp"

namespace quorval::skillpack::zip_path {

std::optional<std::string> sanitize_zip_path(std::string_view entry_name) {
  while (entry_name.starts_with("./"))
    entry_name.remove_prefix(2);
  while (entry_name.starts_with('/'))
    entry_name.remove_prefix(1);
  if (entry_name.empty() || entry_name.ends_with('/')) return std::nullopt;
  // Matches anywhere in the name, so "a..b" is refused as well as "../x".
  if (entry_name.find("..") != std::string_view::npos) return std::nullopt;
  if (entry_name.find_first_of("\\:") != std::string_view::npos) return std::nullopt;
  return std::string(entry_name);
}

std::expected<void, IoError> apply_zip_mode(const std::filesystem::path& file,
                                            std::optional<std::uint32_t> mode) {
  // Only the presence of an execute bit counts, and the file's own mode is the base: 0640 with an
  // archive mode of 0100 becomes 0751.
  if (!mode || (*mode & 0111) == 0) return {};
  const auto metadata = stat_path(file);
  if (!metadata) return std::unexpected(metadata.error());
  if (::chmod(file.c_str(), (metadata->st_mode & 07777) | 0111) != 0)
    return std::unexpected(IoError::last_errno());
  return {};
}

}  // namespace quorval::skillpack::zip_path
