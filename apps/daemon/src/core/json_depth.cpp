#include "core/json_depth.hpp"

#include <nlohmann/json.hpp>

namespace keshd::json_depth {
namespace {

// Accepts one JSON value and stops the parser once it nests deeper than the
// limit.
class DepthLimitedValidator {
 public:
  using json = nlohmann::json;

  explicit DepthLimitedValidator(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    fault_ = error.what();
    return false;
  }

  std::optional<std::string> take_fault() { return std::move(fault_); }

 private:
  bool enter() {
    if (++depth_ <= max_depth_) return true;
    fault_ = "JSON nested deeper than " + std::to_string(max_depth_) + " levels";
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::optional<std::string> fault_;
};

}  // namespace

std::optional<std::string> fault(std::string_view text, std::size_t max_depth) {
  // The parser ends its input at a NUL byte and would take what comes before
  // it as the whole text; no JSON text holds one unescaped.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return "NUL byte at byte " + std::to_string(nul + 1);
  DepthLimitedValidator validator(max_depth);
  // Strict: only white space may follow the value.
  const bool accepted = nlohmann::json::sax_parse(text.begin(), text.end(), &validator,
                                                  nlohmann::json::input_format_t::json, true);
  std::optional<std::string> found = validator.take_fault();
  if (!accepted && !found) found = "not one JSON value";
  return found;
}

}  // namespace keshd::json_depth
