#pragma once

// Provider records of the control store (ProviderEntry, ProviderInfo,
// ProviderAuthRequest, ProvidersFile…): filled in with the provider work.

namespace keshd::workspace::control {

struct ProviderInfo {};
struct ProviderAuthRequest {};

}  // namespace keshd::workspace::control
