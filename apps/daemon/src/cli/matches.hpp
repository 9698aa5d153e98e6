#pragma once

// What a successful parse found for one command and, below it, the chosen
// subcommand. Values stay texts; the parser has already checked their kind.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keshd::cli {

class Matches {
 public:
  // One use of an argument on the command line and the values it took
  // (none for a flag).
  struct Use {
    std::vector<std::string> values;
    // Position among all uses of the whole command line; orders conflicts.
    std::size_t order = 0;
  };

  Matches() = default;
  explicit Matches(std::string name) : name_(std::move(name)) {}

  // The command's own name (never an alias).
  const std::string& name() const { return name_; }

  // Given on the command line (a default does not count).
  bool given(std::string_view id) const;
  // Given, or filled in from a default.
  bool has(std::string_view id) const;
  bool flag(std::string_view id) const { return given(id); }
  // The first value, when there is one.
  std::optional<std::string> value(std::string_view id) const;
  // Every value of every use, in command-line order.
  std::vector<std::string> values(std::string_view id) const;
  // The uses one by one (an option taking several values per use).
  std::vector<std::vector<std::string>> uses(std::string_view id) const;

  const Matches* subcommand() const { return sub_.empty() ? nullptr : &sub_.front(); }
  Matches* subcommand() { return sub_.empty() ? nullptr : &sub_.front(); }

  // Used by the parser.
  void add_use(std::string_view id, Use use);
  void add_value_to_last_use(std::string_view id, std::string value);
  void set_default(std::string_view id, std::string value);
  Matches& choose_subcommand(std::string name);
  // Ids given, in the order of their first use.
  std::vector<std::string> given_in_order() const;

 private:
  struct Entry {
    std::vector<Use> uses;
    bool from_default = false;
  };

  std::string name_;
  std::map<std::string, Entry, std::less<>> entries_;
  // Zero or one element: the chosen subcommand.
  std::vector<Matches> sub_;
};

}  // namespace keshd::cli
