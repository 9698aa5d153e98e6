/*
 * Goes from desktop entry files to the tool installed beside the program they launch. Each file is
 * parsed into a DesktopEntry, its Exec line is reduced to a program path, and the entry must match
 * the scheme before the folders around that program are checked. A failure at any stage moves on
 * to the next file, so one broken entry does not end the search.
 */
#include "runtime/introspect_desktop.hpp"

#include <algorithm>
#include <system_error>

#include "core/text.hpp"
#include "quorval/fileio/read.hpp"

namespace keshd::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToolName = "quorval-introspect";
constexpr std::string_view kDesktopProgramName = "quorval";
// Desktop entries are a few KiB; a larger file is not one of ours.
constexpr std::size_t kMaxEntryBytes = 1024 * 1024;

// Empty items are dropped, so the usual closing semicolon adds nothing: "a;;b;" gives a and b.
std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    const auto end = value.find(';');
    std::string_view item = text::trim_ascii(value.substr(0, end));
    if (!item.empty()) items.emplace_back(item);
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return items;
}

std::vector<fs::path> desktop_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code error;
  // A missing folder sets error at once and yields an empty list; an error midway ends the loop
  // and keeps the files found so far.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".desktop") files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the first match the same on every run.
  std::sort(files.begin(), files.end());
  return files;
}

// With a scheme only the MIME list counts, compared exactly and with case; the program's name
// matters only without one.
bool handles(const DesktopEntry& entry, const std::string& program,
             const std::optional<std::string>& scheme) {
  if (!scheme) return fs::path(program).filename() == kDesktopProgramName;
  const std::string wanted = "x-scheme-handler/" + *scheme;
  return std::find(entry.mime_types.begin(), entry.mime_types.end(), wanted) != entry.mime_types.end();
}

std::optional<fs::path> tool_beside(const fs::path& program) {
  std::error_code error;
  // The path as written comes first, then the link target. For /usr/bin/quorval linking to
  // /opt/q/quorval, the folders tried are /usr/bin and /opt/q. When canonical fails it returns an
  // empty path, which the loop skips.
  for (const fs::path& place : {program, fs::canonical(program, error)}) {
    if (place.empty()) continue;
    fs::path tool = place.parent_path() / kToolName;
    std::error_code status_error;
    if (fs::is_regular_file(tool, status_error)) return tool;
  }
  return std::nullopt;
}

}  // namespace

// When a key appears twice in the main group, the last one wins. Lines without "=" are skipped,
// and an entry without Exec leaves exec empty.
DesktopEntry parse_desktop_entry(std::string_view text) {
  DesktopEntry entry;
  bool in_main_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text::trim_ascii(text.substr(0, end));
    // The text is shortened before any continue below, so each pass makes progress and the loop
    // ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    // Only the first "=" splits the line, so "Exec=/opt/q --mode=x" keeps "/opt/q --mode=x" whole.
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    std::string_view key = text::trim_ascii(line.substr(0, equals));
    std::string_view value = text::trim_ascii(line.substr(equals + 1));
    if (key == "Exec") entry.exec = std::string(value);
    if (key == "MimeType") entry.mime_types = split_list(value);
  }
  return entry;
}

// Unquoted, "/usr/bin/quorval %u" gives /usr/bin/quorval; quoted, "/opt/My App/quorval" keeps its
// space. Whatever follows the program is ignored.
std::optional<std::string> exec_program(std::string_view exec) {
  exec = text::trim_ascii(exec);
  if (exec.empty()) return std::nullopt;
  if (exec.front() != '"') return std::string(exec.substr(0, exec.find_first_of(" \t")));
  std::string program;
  for (std::size_t i = 1; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '"') return program;
    // A backslash before any other character is kept as an ordinary character.
    if (c == '\\' && i + 1 < exec.size() &&
        std::string_view("\\\"`$").find(exec[i + 1]) != std::string_view::npos)
      program.push_back(exec[++i]);
    else
      program.push_back(c);
  }
  return std::nullopt;
}

std::optional<fs::path> desktop_program_tool(const std::vector<fs::path>& dirs,
                                             const std::optional<std::string>& scheme) {
  for (const fs::path& dir : dirs) {
    for (const fs::path& file : desktop_files(dir)) {
      auto text = quorval::fileio::read_text(file, {.max_bytes = kMaxEntryBytes});
      if (!text) continue;
      const DesktopEntry entry = parse_desktop_entry(*text);
      auto program = exec_program(entry.exec);
      // A relative program is refused because there would be no fixed folder to look in.
      if (!program || !fs::path(*program).is_absolute() || !handles(entry, *program, scheme)) continue;
      // A matching entry without the tool beside it does not stop the search.
      if (auto tool = tool_beside(*program)) return tool;
    }
  }
  return std::nullopt;
}

}  // namespace keshd::runtime
