/*
 * Stores what the parser finds for a command, keyed by argument id, and answers the later lookups.
 * An entry holds a list of uses, and `from_default` marks one filled in from a default rather than
 * the command line; given() and given_in_order() pass over such entries, while has(), value() and
 * values() include them. The chosen subcommand is a nested Matches in `sub_`.
 */
#include "cli/matches.hpp"

#include <algorithm>
#include <utility>

namespace keshd::cli {

bool Matches::given(std::string_view id) const {
  const auto it = entries_.find(id);
  return it != entries_.end() && !it->second.from_default;
}

bool Matches::has(std::string_view id) const {
  return entries_.find(id) != entries_.end();
}

std::optional<std::string> Matches::value(std::string_view id) const {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // Uses without values are skipped, so a flag that was given yields nothing here.
  for (const Use& use : it->second.uses) {
    if (!use.values.empty()) return use.values.front();
  }
  return std::nullopt;
}

std::vector<std::string> Matches::values(std::string_view id) const {
  std::vector<std::string> all;
  const auto it = entries_.find(id);
  if (it == entries_.end()) return all;
  for (const Use& use : it->second.uses)
    all.insert(all.end(), use.values.begin(), use.values.end());
  return all;
}

std::vector<std::vector<std::string>> Matches::uses(std::string_view id) const {
  std::vector<std::vector<std::string>> all;
  const auto it = entries_.find(id);
  if (it == entries_.end()) return all;
  for (const Use& use : it->second.uses)
    all.push_back(use.values);
  return all;
}

void Matches::add_use(std::string_view id, Use use) {
  Entry& entry = entries_[std::string(id)];
  // The first real use discards the default, so the two never mix.
  if (entry.from_default) entry = Entry{};
  entry.uses.push_back(std::move(use));
}

void Matches::add_value_to_last_use(std::string_view id, std::string value) {
  // The id must already have a use: back() on an empty list is undefined.
  entries_[std::string(id)].uses.back().values.push_back(std::move(value));
}

void Matches::set_default(std::string_view id, std::string value) {
  if (entries_.find(id) != entries_.end()) return;
  Entry entry;
  entry.from_default = true;
  entry.uses.push_back(Use{.values = {std::move(value)}});
  entries_.emplace(std::string(id), std::move(entry));
}

Matches& Matches::choose_subcommand(std::string name) {
  // Replacing the element invalidates references returned by an earlier call.
  sub_.clear();
  sub_.emplace_back(std::move(name));
  return sub_.front();
}

std::vector<std::string> Matches::given_in_order() const {
  std::vector<std::pair<std::size_t, std::string>> firsts;
  for (const auto& [id, entry] : entries_) {
    if (entry.from_default || entry.uses.empty()) continue;
    firsts.emplace_back(entry.uses.front().order, id);
  }
  // Pairs compare by order first, so the ids come out by first use, not alphabetically as the map
  // holds them.
  std::sort(firsts.begin(), firsts.end());
  std::vector<std::string> ids;
  for (auto& [order, id] : firsts)
    ids.push_back(std::move(id));
  return ids;
}

}  // namespace keshd::cli
