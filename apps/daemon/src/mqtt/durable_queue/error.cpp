#include "mqtt/durable_queue/error.hpp"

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

}  // namespace keshd::mqtt::durable_queue
