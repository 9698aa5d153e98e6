#include "runtime/introspect.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"

namespace keshd::runtime {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::supervisor";

}  // namespace

std::optional<std::string> injected_introspect_binary() {
  const char* value = std::getenv("QUORVAL_INTROSPECT_BIN");
  if (value == nullptr) return std::nullopt;
  std::string path(text::trim(value));
  if (path.empty()) return std::nullopt;
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) return path;
  log::warn(kLogTarget, "QUORVAL_INTROSPECT_BIN set but file missing; falling back", {{"path", path}});
  return std::nullopt;
}

}  // namespace keshd::runtime
