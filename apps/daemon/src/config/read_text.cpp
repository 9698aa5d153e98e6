/*
 * Reads a file through fileio's read_text and passes on only the error code of a failure.
 */
#include "config/read_text.hpp"

#include "quorval/fileio/read.hpp"

namespace keshd::config {

std::expected<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path) {
  auto content = quorval::fileio::read_text(path);
  if (!content) return std::unexpected(content.error().code);
  return std::move(*content);
}

}  // namespace keshd::config
