/*
 * Derives the recommended action from the whole set of pending kinds: ProviderAuth with
 * Permissions gives ApplyChanges, while adding Skills to them gives None, since one kind outside
 * the provider and permission group rules it out.
 */
#include "runtime/refresh/state.hpp"

#include <algorithm>

namespace keshd::runtime::refresh {

RecommendedAction recommended_action_for_kinds(const std::set<RefreshChangeKind>& kinds) {
  if (kinds.empty()) return RecommendedAction::None;
  const bool provider_or_permissions_only = std::ranges::all_of(kinds, [](RefreshChangeKind kind) {
    return kind == RefreshChangeKind::ProviderAuth || kind == RefreshChangeKind::ProviderCatalog ||
           kind == RefreshChangeKind::Permissions;
  });
  if (!provider_or_permissions_only) return RecommendedAction::None;
  return kinds.contains(RefreshChangeKind::ProviderAuth) ? RecommendedAction::ApplyChanges
                                                         : RecommendedAction::None;
}

}  // namespace keshd::runtime::refresh
