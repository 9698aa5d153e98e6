#pragma once

// A model id as runtimes name it: "<provider>/<model>", split at the first
// "/". The model part may hold more slashes ("a/b/c" is provider "a" and
// model "b/c"); an id without a slash, or with nothing before or after the
// first one, does not split.

#include <optional>
#include <string>
#include <string_view>

namespace keshd::runtime::pi_rpc {

struct ModelIdParts {
  std::string provider;
  std::string model;

  bool operator==(const ModelIdParts&) const = default;
};

std::optional<ModelIdParts> split_model_id(std::string_view model_id);

}  // namespace keshd::runtime::pi_rpc
