/*
 * Builds the store by moving the layout and hooks in; no file is read.
 */
#include "workspace/control/local_control_store.hpp"

namespace keshd::workspace::control {

LocalControlStore::LocalControlStore(Layout layout, ControlHooks hooks)
    : layout_(std::move(layout)), hooks_(std::move(hooks)) {}

}  // namespace keshd::workspace::control
