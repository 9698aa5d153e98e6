#pragma once

// Answer record of the actor directory lookup. Each item becomes one actor
// directory row, its three members copied one to one, in answer order.
// Reading rules: read.hpp.

#include <optional>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api::get_actors_by_ids {

// One actor of the team's directory.
struct Item {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> kind;  // as the cloud names it, passed through

  bool operator==(const Item&) const = default;

  static constexpr auto describe() {
    using R = Item;
    namespace rec = quorval::records;
    return rec::record("Item", rec::field("id", &R::id), rec::field("displayName", &R::display_name),
                       rec::field("kind", &R::kind));
  }
};

struct Resp {
  std::vector<Item> items;

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("items", &R::items));
  }
};

}  // namespace keshd::backend::cloud_api::get_actors_by_ids
