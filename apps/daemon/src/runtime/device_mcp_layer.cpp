#include "runtime/device_mcp_layer.hpp"

// Placeholder until the device file is built.

namespace keshd::runtime {

void ensure_device_mcp_layer(const Layout&) {}

}  // namespace keshd::runtime
