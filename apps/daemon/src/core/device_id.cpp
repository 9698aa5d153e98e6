#include "core/device_id.hpp"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>

#include "core/private_dir.hpp"
#include "core/text.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/types/text.hpp"

namespace keshd::device_id {
namespace {

// The stored identifier is kept whatever its bytes; a file that cannot be
// read as a regular file (missing, a FIFO, a directory) holds none.
std::optional<std::string> read_stored(const std::filesystem::path& path) {
  auto text = quorval::fileio::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Replaced whole, so a crash never leaves a half-written identifier. A file
// already there keeps its permission bits; a new one is 0644, what the
// identifier file has always had under the usual umask.
void store(const std::filesystem::path& path, const std::string& id) {
  (void)private_dir::create(path.parent_path());
  (void)quorval::fileio::replace_file(path, id, {.mode = 0644, .keep_existing_mode = true});
}

std::string random_id() {
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

}  // namespace

std::string name_based_id(std::string_view platform_uuid) {
  boost::uuids::uuid ns;
  std::copy(kNamespace.begin(), kNamespace.end(), ns.begin());
  boost::uuids::name_generator_sha1 generate(ns);
  const std::string name = std::string(kPlatformUuidPrefix) + ":" + std::string(platform_uuid);
  return boost::uuids::to_string(generate(name));
}

std::string compute_device_id(const Sources& sources) {
  if (sources.env_override && quorval::types::text::is_valid_utf8(*sources.env_override)) {
    std::string id(text::trim_ascii(*sources.env_override));
    if (!id.empty()) return id;
  }
  if (auto stored = read_stored(sources.id_file)) {
    std::string id(text::trim_ascii(*stored));
    if (!id.empty()) return id;
  }
  std::optional<std::string> platform_uuid = sources.platform_uuid ? sources.platform_uuid() : std::nullopt;
  std::string id = platform_uuid && !platform_uuid->empty() ? name_based_id(*platform_uuid) : random_id();
  store(sources.id_file, id);
  return id;
}

}  // namespace keshd::device_id
