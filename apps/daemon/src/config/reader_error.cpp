/*
 * Chooses the wording of a reader error by the dotted path it carries.
 */
#include "config/reader_error.hpp"

#include "config/edit/keys.hpp"

namespace keshd::config {

std::string reader_error_text(const quorval::records::Error& error) {
  if (edit::is_secret_key(error.path.dotted())) return error.to_string_without_value();
  return error.to_string();
}

}  // namespace keshd::config
