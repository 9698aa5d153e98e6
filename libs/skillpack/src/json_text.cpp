/*
 * Guards the shared record writer with a UTF-8 check, so bad text gives an error and leaves `out`
 * unchanged, and supplies the line breaks of the pretty layout.
 */
#include "json_text.hpp"

#include "path_text.hpp"
#include "quorval/records/json_writer.hpp"

namespace quorval::skillpack {

std::expected<void, IoError> append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        IoError::with_text(std::errc::illegal_byte_sequence, "JSON string is not valid UTF-8"));
  }
  records::append_json_string(out, text);
  return {};
}

void append_newline_indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

}  // namespace quorval::skillpack
