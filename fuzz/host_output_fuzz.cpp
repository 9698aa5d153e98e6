// Arbitrary bytes as an agent host's standard output, split into lines as
// the reader splits them (at line feeds, the bytes after the last one being
// the last line), each taken by read_host_line. Nothing may throw, crash or
// hang, and every kind must hold what it promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorval/types/text.hpp"
#include "runtime/pi_rpc/host_line.hpp"

namespace {

using keshd::runtime::pi_rpc::HostLine;
using keshd::runtime::pi_rpc::read_host_line;

void check(bool holds) {
  if (!holds) std::abort();
}

void take(std::string_view bytes) {
  const HostLine line = read_host_line(bytes);
  switch (line.kind) {
    case HostLine::Kind::not_utf8:
      check(!quorval::types::text::is_valid_utf8(bytes));
      return;
    case HostLine::Kind::blank:
      check(bytes.find_first_not_of("\r\n") == std::string_view::npos);
      return;
    case HostLine::Kind::not_json:
      check(!line.error.empty());
      return;
    case HostLine::Kind::response:
      check(bytes.find('\0') == std::string_view::npos);
      check(line.value.is_object() && line.value.contains("type") && line.value["type"] == "response");
      return;
    case HostLine::Kind::record: {
      check(bytes.find('\0') == std::string_view::npos);
      const auto type = line.value.is_object() ? line.value.find("type") : line.value.end();
      check(type == line.value.end() || *type != "response");
      return;
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    if (feed == std::string_view::npos) {
      take(rest);
      break;
    }
    take(rest.substr(0, feed));
    rest.remove_prefix(feed + 1);
  }
  return 0;
}
