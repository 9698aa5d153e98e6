#include "core/layout.hpp"

#include "quorval/runtime_env/storage_namespace.hpp"

namespace keshd {

Layout Layout::from_env() {
  return Layout(quorval::runtime_env::storage_namespace::keshd_home_from_env());
}

}  // namespace keshd
