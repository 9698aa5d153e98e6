#pragma once

// One entry of the team's actor directory, as the Backend interface hands it
// out. In memory only; no JSON form.

#include <optional>
#include <string>

namespace keshd::backend::records {

struct ActorDirectoryRow {
  std::string id;  // the actor id
  std::optional<std::string> display_name;
  std::optional<std::string> kind;  // as the cloud names it, passed through

  bool operator==(const ActorDirectoryRow&) const = default;
};

}  // namespace keshd::backend::records
