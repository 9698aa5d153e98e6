#include "core/device_id.hpp"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fstream>
#include <iterator>
#include <mutex>

namespace keshd::device_id {
namespace {

std::string trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

void store(const std::filesystem::path& path, const std::string& id) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << id;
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
  if (sources.env_override && is_valid_utf8(*sources.env_override)) {
    std::string id = trim(*sources.env_override);
    if (!id.empty()) return id;
  }
  if (auto stored = read_file(sources.id_file)) {
    std::string id = trim(*stored);
    if (!id.empty()) return id;
  }
  std::optional<std::string> platform_uuid = sources.platform_uuid ? sources.platform_uuid() : std::nullopt;
  std::string id = platform_uuid && !platform_uuid->empty() ? name_based_id(*platform_uuid) : random_id();
  store(sources.id_file, id);
  return id;
}

}  // namespace keshd::device_id
