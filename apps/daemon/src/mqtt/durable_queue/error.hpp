#pragma once

// Errors of the durable MQTT logs. Every failure is an I/O error in the
// caller's eyes; the kind lets it tell damaged files and refused records from
// failures the system reported.

#include <string>
#include <system_error>

namespace keshd::mqtt::durable_queue {

enum class ErrorKind {
  Io,            // the system refused a call; `code` holds its error
  InvalidData,   // a line of the file is too long, not UTF-8 or damaged
  InvalidInput,  // a record too long to append
};

struct Error {
  ErrorKind kind = ErrorKind::Io;
  std::error_code code;
  std::string message;
};

Error io_error(std::error_code code);
Error invalid_data(std::string message);
Error invalid_input(std::string message);

}  // namespace keshd::mqtt::durable_queue
