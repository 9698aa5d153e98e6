#pragma once

// Reads the fields of one record out of a command's matches. The first
// disagreement between tree and record is kept and reported once the record
// is built; the field reads as empty meanwhile.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/matches.hpp"
#include "cli/parse_error.hpp"

namespace keshd::cli {

class FieldReader {
 public:
  explicit FieldReader(const Matches& matches) : matches_(matches) {}

  bool flag(std::string_view id) const { return matches_.flag(id); }
  std::string text(std::string_view id);
  std::optional<std::string> optional_text(std::string_view id) const { return matches_.value(id); }
  std::optional<std::filesystem::path> optional_path(std::string_view id) const;
  std::vector<std::string> list(std::string_view id) const { return matches_.values(id); }
  std::uint16_t u16(std::string_view id);
  std::optional<std::uint32_t> optional_u32(std::string_view id) const;

  // The chosen subcommand; records the missing-subcommand error when there
  // is none.
  const Matches* subcommand();
  // Records "the subcommand '…' wasn't recognized".
  void unknown_subcommand(const std::string& name);

  const std::optional<ParseError>& error() const { return error_; }
  // Keeps another reader's error unless this one already has its own.
  void adopt(const FieldReader& other);

 private:
  void fail(const std::string& message);

  const Matches& matches_;
  std::optional<ParseError> error_;
};

}  // namespace keshd::cli
