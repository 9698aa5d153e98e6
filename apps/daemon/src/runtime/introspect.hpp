#pragma once

// Where the introspection tool (quorval-introspect, the program agents start
// as an MCP server) is found, and whether the device MCP file's entry for it
// still names a usable program.
//
// resolve_introspect_binary tries, in order:
//   1. the injected binary (QUORVAL_INTROSPECT_BIN);
//   2. the bare name "quorval-introspect", when a login shell finds it on its
//      search path (`sh -lc "command -v quorval-introspect"`; no outside text
//      goes into that command) within platform::kLoginShellProbeLimit: a
//      shell still busy then is killed with its process group and finds
//      nothing;
//   3. "quorval-introspect" beside the daemon's own executable;
//   4. "quorval-introspect" in the daemon home's bin/;
//   5. the installed desktop program: the desktop entries ("*.desktop") in
//      /usr/share/applications, then ~/.local/share/applications, whose
//      MimeType lists "x-scheme-handler/<app scheme>" (with no scheme, those
//      whose Exec program is named "quorval"); the tool is looked for beside
//      the program their Exec names (an absolute path), then beside that
//      program's real path;
//   6. the development layout below the working directory:
//      build/<preset>/apps/introspect/quorval-introspect for the presets dev,
//      asan and bench.
// A candidate counts when it is a regular file (links followed).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/layout.hpp"

namespace keshd::runtime {

// QUORVAL_INTROSPECT_BIN trimmed, when it names an existing file. Set but
// naming none: logs "QUORVAL_INTROSPECT_BIN set but file missing; falling
// back" and answers none.
std::optional<std::string> injected_introspect_binary();

// False only when `entry` is an object whose "command" is a non-empty array
// whose first element is a text naming an existing file, and that text is the
// injected binary when one is set; true otherwise.
bool introspect_command_stale(const nlohmann::ordered_json& entry);

// The places of steps 2 to 6 above, so each can be pointed elsewhere.
struct IntrospectSearch {
  bool login_shell = true;
  std::optional<std::filesystem::path> own_executable;
  std::optional<std::filesystem::path> home_bin;
  std::vector<std::filesystem::path> desktop_entry_dirs;
  std::optional<std::filesystem::path> working_dir;

  // This process's places: /proc/self/exe, the layout's bin/, the two
  // desktop entry folders (the user's when HOME is set), the current folder.
  static IntrospectSearch of_process(const Layout& layout);
};

// The tool's program as the device MCP file names it: a path, or the bare
// name when the login shell finds it; none when no step finds it.
std::optional<std::string> resolve_introspect_binary(const std::optional<std::string>& app_scheme,
                                                     const IntrospectSearch& search);

// The same over IntrospectSearch::of_process(layout).
std::optional<std::string> resolve_introspect_binary(const Layout& layout,
                                                     const std::optional<std::string>& app_scheme);

}  // namespace keshd::runtime
