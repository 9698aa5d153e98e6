#include "config/read_text.hpp"

#include "config/file_io.hpp"
#include "core/text.hpp"

namespace keshd::config {

std::expected<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path) {
  auto content = file_io::read(path);
  if (!content) return std::unexpected(content.error());
  // Repairing changes nothing exactly when the bytes are well-formed UTF-8.
  if (text::lossy_utf8(*content) != *content) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return std::move(*content);
}

}  // namespace keshd::config
