/*
 * Cuts a model id at its first slash into two owned strings, so the result does not depend on the
 * caller's buffer.
 */
#include "runtime/pi_rpc/model_ids.hpp"

namespace keshd::runtime::pi_rpc {

std::optional<ModelIdParts> split_model_id(std::string_view model_id) {
  const std::size_t slash = model_id.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == model_id.size()) return std::nullopt;
  return ModelIdParts{std::string(model_id.substr(0, slash)), std::string(model_id.substr(slash + 1))};
}

}  // namespace keshd::runtime::pi_rpc
