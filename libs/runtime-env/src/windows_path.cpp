/*
 * Turns verbatim Windows paths, in either slash style, into plain drive or share paths, and
 * returns other text unchanged.
 */
#include "quorval/runtime_env/windows_path.hpp"

#include <array>

#include "text.hpp"

namespace quorval::runtime_env::windows_path {
namespace {

// Reads two characters unchecked, so callers test the size first.
bool is_drive(std::string_view s) {
  const char c = s[0];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && s[1] == ':';
}

}  // namespace

std::string path_for_node_str(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kUncPrefixes = {"\\\\?\\UNC\\", "\\\\?\\unc\\", "//?/UNC/",
                                                                   "//?/unc/"};
  for (std::string_view prefix : kUncPrefixes) {
    if (text.starts_with(prefix)) {
      // \\?\UNC\srv\share becomes \\srv\share; a forward slash anywhere in the text selects "//"
      // instead.
      const std::string separator = text.find('/') != std::string_view::npos ? "/" : "\\";
      return separator + separator + std::string(text.substr(prefix.size()));
    }
  }
  if (text.size() > 3 && (text.starts_with("\\\\?\\") || text.starts_with("//?/"))) {
    std::string_view rest = text.substr(4);
    // "C:" alone means the drive's current directory, so \\?\C: becomes C:\, the root.
    if (rest.size() == 2 && is_drive(rest)) return std::string(rest) + "\\";
    if (rest.size() >= 3 && is_drive(rest) && (rest[2] == '/' || rest[2] == '\\')) return std::string(rest);
  }
  // Other verbatim forms, such as \\?\Volume{...}, keep their prefix.
  return std::string(text);
}

std::string path_for_node(const std::filesystem::path& path) {
  return path_for_node_str(text::path_text(path));
}

}  // namespace quorval::runtime_env::windows_path
