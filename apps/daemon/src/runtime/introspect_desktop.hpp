#pragma once

// The introspection tool installed with the desktop program, found through
// the program's desktop entries (freedesktop "*.desktop" files): the entry
// that handles the app scheme's links names the program in its Exec line,
// and the tool is installed beside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keshd::runtime {

// The keys of a desktop entry's main group ("[Desktop Entry]") that the
// lookup reads.
struct DesktopEntry {
  std::string exec;
  std::vector<std::string> mime_types;
};

// Reads the main group; keys of other groups (actions) are ignored, and so
// are localised keys ("Exec[de]").
DesktopEntry parse_desktop_entry(std::string_view text);

// The program of an Exec line: its first word, or the first argument in
// double quotes with "\\", "\"", "\`" and "\$" unescaped. None when the line
// is empty or a quote is not closed.
std::optional<std::string> exec_program(std::string_view exec);

// In each folder in turn, the "*.desktop" files in name order: the first
// entry that handles "x-scheme-handler/<scheme>" (with no scheme: whose
// program is named "quorval") and has a regular file "quorval-introspect"
// beside its program (an absolute path) or beside that program's real path.
std::optional<std::filesystem::path> desktop_program_tool(const std::vector<std::filesystem::path>& dirs,
                                                          const std::optional<std::string>& scheme);

}  // namespace keshd::runtime
