#include "runtime/turn_reply/tool_deadline.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/text.hpp"

namespace keshd::runtime::turn_reply {
namespace {

constexpr std::string_view kTimeoutKey = "timeout";

std::optional<std::uint64_t> in_range(std::uint64_t secs) {
  if (secs < 1 || secs > kMaxDeclaredToolTimeoutSecs) return std::nullopt;
  return secs;
}

// A limit, or none; decided by the input's member without the parameter.
using Decision = std::optional<std::uint64_t>;

// What the JSON input's "timeout" member decides, or nothing when it does
// not decide (absent, or of a shape that gives way to the parameter).
std::optional<Decision> from_input(std::string_view raw_input_json) {
  const nlohmann::json input = nlohmann::json::parse(raw_input_json, nullptr, /*allow_exceptions=*/false);
  if (!input.is_object()) return std::nullopt;
  auto member = input.find(kTimeoutKey);
  if (member == input.end()) return std::nullopt;
  if (member->is_number_unsigned()) return Decision(in_range(member->get<std::uint64_t>()));
  if (member->is_number()) {
    const double value = member->get<double>();
    if (!std::isfinite(value) || value <= 0) return std::nullopt;
    const double whole = std::trunc(value);
    if (whole > static_cast<double>(kMaxDeclaredToolTimeoutSecs)) return Decision();
    return Decision(in_range(static_cast<std::uint64_t>(whole)));
  }
  if (member->is_string()) {
    if (auto parsed = parse_timeout_str(member->get_ref<const std::string&>()))
      return Decision(in_range(*parsed));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_timeout_str(std::string_view text) {
  text = text::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> declared_tool_timeout_secs(std::string_view raw_input_json,
                                                        const std::map<std::string, std::string>& params) {
  if (auto decided = from_input(raw_input_json)) return *decided;
  auto param = params.find(std::string(kTimeoutKey));
  if (param == params.end()) return std::nullopt;
  auto parsed = parse_timeout_str(param->second);
  if (!parsed) return std::nullopt;
  return in_range(*parsed);
}

namespace {

// The deadline an event sets: a tool call's declared limit plus the grace,
// none for a tool call without one or a result, and nothing to say (the
// deadline stays) for any other event.
std::optional<std::optional<std::uint64_t>> deadline_secs_from(const kesh::AcpEvent& event) {
  if (!event.event) return std::nullopt;
  if (const auto* tool = std::get_if<kesh::AcpEvent::ToolUse>(&*event.event)) {
    auto limit = declared_tool_timeout_secs(tool->value.raw_input_json, tool->value.params);
    if (!limit) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(*limit + static_cast<std::uint64_t>(kToolDeadlineGraceSecs));
  }
  if (std::holds_alternative<kesh::AcpEvent::ToolResult>(*event.event)) return std::optional<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

void apply_tool_deadline_unix(const kesh::AcpEvent& event, std::optional<std::int64_t>& deadline,
                              std::int64_t now_secs) {
  auto set = deadline_secs_from(event);
  if (!set) return;
  deadline.reset();
  // A limit is at most a day, so neither sum can overflow.
  if (*set) deadline = now_secs + static_cast<std::int64_t>(**set);
}

void apply_tool_deadline_from_event(const kesh::AcpEvent& event, std::optional<Instant>& deadline,
                                    Instant now) {
  auto set = deadline_secs_from(event);
  if (!set) return;
  deadline.reset();
  if (*set) deadline = now + std::chrono::seconds(static_cast<std::int64_t>(**set));
}

Duration wait_remaining_at(Instant last_event_at, Duration idle_wait, std::optional<Instant> tool_deadline,
                           Instant now) {
  const Duration elapsed = now > last_event_at ? now - last_event_at : Duration::zero();
  const Duration idle_left = idle_wait > elapsed ? idle_wait - elapsed : Duration::zero();
  if (!tool_deadline) return idle_left;
  const Duration to_deadline = *tool_deadline > now ? *tool_deadline - now : Duration::zero();
  return std::min(idle_left, to_deadline);
}

}  // namespace keshd::runtime::turn_reply
