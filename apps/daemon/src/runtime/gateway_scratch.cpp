/*
 * Makes a private scratch directory by drawing names until mkdir creates one. The overload without
 * arguments supplies /tmp and a random suffix; the other takes both from its caller. Only a name
 * already taken leads to another try, and any other failure ends the call with an error naming the
 * path.
 */
#include "runtime/gateway_scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/text.hpp"
#include "quorval/fileio/unique_fd.hpp"

namespace keshd::runtime {
namespace {

KeshError mkdir_failed(const std::filesystem::path& path, const std::error_code& error) {
  return KeshError::agent(
      fmt::format("create_gateway_session: mkdir {}: {}", text::path_text(path), os_error_text(error)));
}

std::string uuid_prefix() {
  // The first 8 characters of a UUID's text are all hex digits, as its first hyphen comes after
  // them.
  return boost::uuids::to_string(boost::uuids::random_generator()()).substr(0, 8);
}

// The umask may have taken bits the agent needs; set exactly 0700 on the
// directory just made, through a descriptor that refuses a link.
std::error_code make_owner_only(const std::filesystem::path& dir) {
  quorval::fileio::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {errno, std::system_category()};
  if (::fchmod(fd.get(), 0700) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace

std::expected<std::filesystem::path, KeshError> create_gateway_scratch_dir() {
  return create_gateway_scratch_dir("/tmp", uuid_prefix);
}

std::expected<std::filesystem::path, KeshError> create_gateway_scratch_dir(
    const std::filesystem::path& parent, const std::function<std::string()>& next_suffix) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  std::filesystem::path path;
  for (int attempt = 0; attempt < kGatewayScratchTries; ++attempt) {
    path = parent / ("keshd-gateway-" + next_suffix());
    // Can only be the error from create_directories, checked here so that the message can name a
    // full scratch path.
    if (ec) return std::unexpected(mkdir_failed(path, ec));
    // mkdir never follows a link at the name and fails on anything there.
    if (::mkdir(path.c_str(), 0700) != 0) {
      ec = {errno, std::system_category()};
      if (ec == std::errc::file_exists) {
        // Without this reset the check at the top of the loop would take the collision for a
        // failed parent and give up on the second try.
        ec.clear();
        continue;
      }
      return std::unexpected(mkdir_failed(path, ec));
    }
    if (auto chmod_error = make_owner_only(path)) return std::unexpected(mkdir_failed(path, chmod_error));
    return path;
  }
  // Reached when every try met an existing name; path still holds the last one.
  return std::unexpected(mkdir_failed(path, std::make_error_code(std::errc::file_exists)));
}

}  // namespace keshd::runtime
