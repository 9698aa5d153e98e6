/*
 * Builds errors through the factory functions of BackendError and compares their two text forms:
 * message(), a line to show, and debug_string(), which spells out the variant with its fields. The
 * cases are rows of a table, so another field value needs just another row.
 */
#include "backend/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace keshd::backend::error {
namespace {

// A row of the table: name labels a failure, display is what message() must return and debug is
// what debug_string() must return.
struct DisplayCase {
  std::string name;
  BackendError error;
  std::string display;
  std::string debug;
};

TEST(BackendErrorTest, EachVariantDisplaysAsOneLineAndDebugsWithItsFieldsInOrder) {
  // The provider code keeps its debug form even in the display text: absent is None, present is
  // Some("conflict"). Quotes, backslashes and line feeds in the code are escaped, so a code
  // holding a line feed does not break the line. The message is escaped in the debug form alone.
  // The io row expects the system error number as well, 2 for no_such_file_or_directory.
  const std::vector<DisplayCase> cases = {
      {"auth", BackendError::auth("token refused"), "auth error: token refused", R"(Auth("token refused"))"},
      {"empty auth", BackendError::auth(""), "auth error: ", R"(Auth(""))"},
      {"validation", BackendError::validation("bad id"), "validation error: bad id",
       R"(Validation("bad id"))"},
      {"not found", BackendError::not_found("not found"), "not found: not found", R"(NotFound("not found"))"},
      {"provider without code", BackendError::provider("cloud_api", std::nullopt, "M"),
       "cloud_api provider error: None: M",
       R"(Provider { provider: "cloud_api", code: None, message: "M" })"},
      {"provider with code", BackendError::provider("cloud_api", "conflict", "M"),
       R"(cloud_api provider error: Some("conflict"): M)",
       R"(Provider { provider: "cloud_api", code: Some("conflict"), message: "M" })"},
      {"code with quote, backslash and line feed", BackendError::provider("cloud_api", "a\"b\\c\nd", "M"),
       R"(cloud_api provider error: Some("a\"b\\c\nd"): M)",
       R"(Provider { provider: "cloud_api", code: Some("a\"b\\c\nd"), message: "M" })"},
      {"message text is not quoted", BackendError::provider("cloud_api", std::nullopt, "say \"hi\""),
       R"(cloud_api provider error: None: say "hi")",
       R"(Provider { provider: "cloud_api", code: None, message: "say \"hi\"" })"},
      {"config", BackendError::config("no url"), "config error: no url", R"(Config("no url"))"},
      {"io", BackendError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "io error: No such file or directory (os error 2)",
       R"(Io(Os { code: 2, message: "No such file or directory" }))"},
      {"json", BackendError::json("missing field `id`"), "json error: missing field `id`",
       R"(Json("missing field `id`"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace keshd::backend::error
