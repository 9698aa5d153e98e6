#include "runtime/pi_rpc/effective_mcp.hpp"

// Placeholder until the effective file is built.

namespace keshd::runtime::pi_rpc {

void refresh_effective_mcp(const Layout&, const std::optional<std::filesystem::path>&) {}

}  // namespace keshd::runtime::pi_rpc
