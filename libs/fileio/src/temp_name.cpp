/*
 * Builds a temporary file's name beside a target: random_beside appends a suffix from
 * random_suffix, which maps the bytes of fill_random onto 62 characters. Nothing here touches the
 * file system, so whether a name is free shows only when the caller creates the file.
 */
#include "temp_name.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>

namespace quorval::fileio::temp_name {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

void fill_random(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    // Any failure, EINTR included, ends the loop; the bytes already filled are kept.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done == bytes.size()) return;
  // No getrandom (an old kernel or a seccomp filter): the library's device.
  std::random_device device;
  for (; done < bytes.size(); ++done)
    bytes[done] = static_cast<std::uint8_t>(device());
}

}  // namespace

std::string random_suffix(std::size_t length) {
  std::string suffix;
  suffix.reserve(length);
  std::array<std::uint8_t, 32> bytes{};
  while (suffix.size() < length) {
    fill_random(bytes);
    for (const std::uint8_t byte : bytes) {
      // 62 letters and digits: drop the bytes that would bias the choice.
      if (byte >= 248) continue;
      // 248 is 4 * 62, so each character answers to exactly four byte values; byte 63 gives index
      // 1, 'b'.
      suffix.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (suffix.size() == length) break;
    }
  }
  return suffix;
}

std::filesystem::path random_beside(const std::filesystem::path& target) {
  std::string name = target.has_filename() ? target.filename().string() : std::string("file");
  name += ".tmp-" + random_suffix(12);
  return target.parent_path() / name;
}

}  // namespace quorval::fileio::temp_name
