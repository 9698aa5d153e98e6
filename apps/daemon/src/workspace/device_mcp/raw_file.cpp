#include "workspace/device_mcp/raw_file.hpp"

#include <cstddef>

#include "core/error.hpp"
#include "core/private_dir.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/read.hpp"

namespace keshd::workspace::device_mcp {
namespace {

using quorval::records::JsonValue;

// Far beyond any real device file; a larger one is not read at all.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

}  // namespace

JsonValue read_raw(const Layout& layout) {
  auto text = quorval::fileio::read_file(layout.device_mcp_file(),
                                         {.max_bytes = kMaxFileBytes, .follow_symlink = false});
  if (!text) return JsonValue::object();
  auto value = quorval::records::parse_json(*text);
  if (!value || !value->is_object()) return JsonValue::object();
  return std::move(*value);
}

control::ControlResult<void> write_raw(const Layout& layout, const JsonValue& object) {
  const auto path = layout.device_mcp_file();
  if (const std::error_code error = private_dir::create(path.parent_path()))
    return std::unexpected(control::WorkspaceControlError::io(os_error_text(error)));
  // The records writer cannot fail: every value it is given is already JSON.
  const std::string text = quorval::records::to_json(object, quorval::records::JsonStyle::pretty);
  if (auto written = quorval::fileio::replace_file(path, text); !written)
    return std::unexpected(control::WorkspaceControlError::io(os_error_text(written.error())));
  return {};
}

std::unique_lock<std::mutex> lock_device_file() {
  static std::mutex mutex;
  return std::unique_lock<std::mutex>(mutex);
}

}  // namespace keshd::workspace::device_mcp
