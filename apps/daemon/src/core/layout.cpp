/*
 * Supplies the home from the environment and the paths whose rules live in keshd_layout, passing
 * home_ to each call; the other paths are joined inline in the class on top of these.
 */
#include "core/layout.hpp"

#include "quorval/runtime_env/keshd_layout.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"

namespace keshd {

namespace keshd_layout = quorval::runtime_env::keshd_layout;

Layout Layout::from_env() {
  return Layout(quorval::runtime_env::storage_namespace::keshd_home_from_env());
}

Layout::Path Layout::control_endpoint() const {
  return keshd_layout::control_endpoint(home_);
}

Layout::Path Layout::team_dir(std::string_view team) const {
  return keshd_layout::team_dir(home_, team);
}

Layout::Path Layout::team_state_dir(std::string_view team) const {
  return keshd_layout::team_state_dir(home_, team);
}

}  // namespace keshd
