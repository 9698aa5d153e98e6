#pragma once

// The text of a record reader's refusal of a configuration file, as error
// texts show it.

#include <string>

#include "quorval/records/error.hpp"

namespace keshd::config {

// The reader's text (Error::to_string); when the refused value sits at a
// credential key (edit::is_secret_key of its dotted path), the value itself
// is left out and only its kind named, so an error never echoes a secret.
std::string reader_error_text(const quorval::records::Error& error);

}  // namespace keshd::config
