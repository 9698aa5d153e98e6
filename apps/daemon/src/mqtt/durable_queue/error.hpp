#pragma once

// Errors of the durable MQTT logs. Every failure is an I/O error in the
// caller's eyes; the kind lets it tell damaged files and refused records from
// failures the system reported, and is_resource_shortage() tells a system
// failure that says nothing about the files from one that may.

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

// True for a system failure that comes from a shortage outside the store and
// lifts by itself: no free descriptor in the process or the system, a full
// disk or quota, no memory, an interrupted or would-block call. The same
// operation may succeed later and the files are as sound as before (a failed
// append is cut off by the next one). Every other failure, damaged data
// above all, is not.
bool is_resource_shortage(const Error& error);

}  // namespace keshd::mqtt::durable_queue
