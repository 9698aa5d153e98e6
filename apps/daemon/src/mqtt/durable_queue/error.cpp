/*
 * Builds the three kinds of error the durable logs report and sorts passing system shortages from
 * other failures. Refused data and refused input share the code invalid_argument, so only the kind
 * tells them apart.
 */
#include "mqtt/durable_queue/error.hpp"

#include <cerrno>
#include <utility>

namespace keshd::mqtt::durable_queue {

Error io_error(std::error_code code) {
  return Error{ErrorKind::Io, code, code.message()};
}

Error invalid_data(std::string message) {
  return Error{ErrorKind::InvalidData, std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

Error invalid_input(std::string message) {
  return Error{ErrorKind::InvalidInput, std::make_error_code(std::errc::invalid_argument),
               std::move(message)};
}

bool is_resource_shortage(const Error& error) {
  if (error.kind != ErrorKind::Io) return false;
  const std::error_code& code = error.code;
  // The values below are errno numbers, which mean something only in these two categories; another
  // category may use the same number differently.
  if (code.category() != std::system_category() && code.category() != std::generic_category()) return false;
  switch (code.value()) {
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace keshd::mqtt::durable_queue
