/*
 * Builds colon-separated search paths from an inherited one. Both builders collect folders in
 * order of precedence and leave repeats to dedupe_path, so the first position of a folder is the
 * one that counts. No folder is checked for existence.
 */
#include "runtime/spawn_path.hpp"

#include <set>

#include "core/text.hpp"

namespace keshd::runtime::spawn_path {
namespace {

std::vector<std::string> enriched_entries(std::string_view inherited,
                                          const std::optional<std::filesystem::path>& home) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (true) {
    const auto colon = inherited.find(':', start);
    // Empty pieces are kept at this stage: "/a::/b" gives "/a", "" and "/b", and an empty input
    // gives one empty piece. dedupe_path drops them.
    entries.emplace_back(inherited.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (home) {
    for (const char* folder : {".local/bin", ".npm-global/bin", ".bun/bin", ".cargo/bin", ".opencode/bin"})
      entries.push_back(text::path_text(*home / folder));
  }
  for (const char* folder : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"})
    entries.emplace_back(folder);
  return entries;
}

}  // namespace

std::string enriched_spawn_path(std::string_view inherited,
                                const std::optional<std::filesystem::path>& home) {
  return dedupe_path(enriched_entries(inherited, home));
}

std::string mcp_probe_path(std::string_view inherited, const std::optional<std::filesystem::path>& home,
                           const std::optional<std::filesystem::path>& leading,
                           const std::vector<std::filesystem::path>& extra) {
  std::vector<std::string> entries;
  if (leading && !leading->empty()) entries.push_back(text::path_text(*leading));
  for (std::string& entry : enriched_entries(inherited, home))
    entries.push_back(std::move(entry));
  for (const std::filesystem::path& dir : extra) {
    if (!dir.empty()) entries.push_back(text::path_text(dir));
  }
  return dedupe_path(entries);
}

std::string dedupe_path(const std::vector<std::string>& entries) {
  // The views point into the caller's strings, which stay unchanged during the loop.
  std::set<std::string_view> seen;
  std::string joined;
  for (const std::string& entry : entries) {
    if (entry.empty() || !seen.insert(entry).second) continue;
    // Empty entries are skipped above, so an empty result means that this is the first entry and
    // needs no colon. "/a", "", "/b", "/a" become "/a:/b".
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

}  // namespace keshd::runtime::spawn_path
