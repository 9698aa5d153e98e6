#pragma once

// Picking a model id: the preferred id, then the fallbacks, against the ids
// on offer.

#include <optional>
#include <span>
#include <string>

namespace keshd::workspace::model_catalog {

// The first candidate (preferred first, then the fallbacks in order) that is
// not blank and, when `available` is not empty, equals one of its entries
// exactly (case-sensitive, untrimmed). An empty `available` means nothing is
// known about what is on offer: the first non-blank candidate wins. None when
// no candidate qualifies.
std::optional<std::string> first_available(const std::optional<std::string>& preferred,
                                           std::span<const std::string> fallbacks,
                                           std::span<const std::string> available);

}  // namespace keshd::workspace::model_catalog
