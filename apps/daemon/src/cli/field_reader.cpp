/*
 * Converts the matches of one command into typed fields and remembers the first error met.
 * Required readers return an empty or zero value after recording an error, so a caller can build
 * the whole record and check error() once at the end. The matches are held by reference and must
 * outlive the reader.
 */
#include "cli/field_reader.hpp"

#include <charconv>

namespace keshd::cli {
namespace {

template <typename T>
std::optional<T> to_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  T value{};
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // The whole text must be a number that fits the type: "80x" stops before the end, and 70000 is
  // out of range for 16 bits.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

void FieldReader::fail(const std::string& message) {
  // Later errors are dropped, because they may only follow from the first.
  if (!error_)
    error_ = ParseError{.kind = ParseErrorKind::kRecordMismatch, .text = "error: " + message + "\n"};
}

std::string FieldReader::text(std::string_view id) {
  std::optional<std::string> value = matches_.value(id);
  if (!value) {
    fail("the following required argument was not provided: " + std::string(id));
    return {};
  }
  return *value;
}

std::optional<std::filesystem::path> FieldReader::optional_path(std::string_view id) const {
  std::optional<std::string> value = matches_.value(id);
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

std::uint16_t FieldReader::u16(std::string_view id) {
  const std::optional<std::uint16_t> value = to_number<std::uint16_t>(matches_.value(id));
  if (!value) {
    fail("the following required argument was not provided: " + std::string(id));
    return 0;
  }
  return *value;
}

std::optional<std::uint32_t> FieldReader::optional_u32(std::string_view id) const {
  return to_number<std::uint32_t>(matches_.value(id));
}

const Matches* FieldReader::subcommand() {
  const Matches* sub = matches_.subcommand();
  // The null pointer is still returned, so callers must test it before use.
  if (sub == nullptr) fail("a subcommand is required but one was not provided");
  return sub;
}

void FieldReader::unknown_subcommand(const std::string& name) {
  fail("the subcommand '" + name + "' wasn't recognized");
}

void FieldReader::adopt(const FieldReader& other) {
  if (!error_) error_ = other.error_;
}

}  // namespace keshd::cli
