#include "runtime/pi_rpc/host_output.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc";

// The parse error names the position only: the library's own message quotes
// the text it read, and a stray line may hold anything.
std::optional<Json> parse_record(const std::string& line) {
  try {
    return Json::parse(line);
  } catch (const nlohmann::json::parse_error& error) {
    log::debug(kLogTarget, "pi stdout non-JSON line dropped",
               {{"error", "parse error at byte " + std::to_string(error.byte)}});
  }
  return std::nullopt;
}

bool is_response(const Json& record) {
  if (!record.is_object()) return false;
  const auto type = record.find("type");
  return type != record.end() && type->is_string() && type->get_ref<const std::string&>() == "response";
}

}  // namespace

asio::awaitable<void> read_host_output(quorval::fileio::UniqueFd stdout_fd, std::shared_ptr<PiClient> client,
                                       HostOutputHandlers handlers, HostOutputOptions options) {
  LineReader reader(co_await asio::this_coro::executor, std::move(stdout_fd), options.max_line_bytes);
  std::optional<std::error_code> read_error;
  while (true) {
    LineRead read = co_await reader.next();
    if (read.kind == LineRead::Kind::end || read.kind == LineRead::Kind::error) {
      if (read.length > 0)
        log::debug(kLogTarget, "pi stdout ended inside a line; dropped",
                   {{"bytes", std::to_string(read.length)}});
      if (read.kind == LineRead::Kind::error) {
        log::warn(kLogTarget, "pi stdout read failed", {{"error", os_error_text(read.error)}});
        read_error = read.error;
      }
      break;
    }
    if (read.kind == LineRead::Kind::too_long) {
      log::warn(kLogTarget, "pi stdout line too long; dropped",
                {{"bytes", std::to_string(read.length)}, {"limit", std::to_string(options.max_line_bytes)}});
      continue;
    }
    std::optional<Json> record = parse_record(read.text);
    if (!record) continue;
    if (is_response(*record)) {
      client->resolve_response(std::move(*record));
      continue;
    }
    if (handlers.on_record) co_await handlers.on_record(std::move(*record));
  }
  client->fail_all_pending();
  if (handlers.on_end) handlers.on_end(read_error);
}

}  // namespace keshd::runtime::pi_rpc
