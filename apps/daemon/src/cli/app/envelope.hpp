#pragma once

// The result envelope every JSON-answering command prints:
// {"v":1,"ok":true,"data":…} or {"v":1,"ok":false,"error":{…}}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace keshd::cli::app {

// The class of an error, named by its exit code: 2 "invalid",
// 3 "unauthenticated", 4 "forbidden", 5 "not_found", 6 "conflict",
// 7 "upstream", 8 "unknown", any other "upstream".
std::string_view kind_for_exit(std::int32_t exit);

// {"v":1,"ok":false,"error":{code, message, next, retryable, kind, exit}},
// `next` null when absent.
nlohmann::ordered_json error_envelope(std::string_view code, std::string_view message,
                                      const std::optional<std::string>& next, std::int32_t exit,
                                      bool retryable);

}  // namespace keshd::cli::app
