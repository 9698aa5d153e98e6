/*
 * Turns the text of an app's declaration into a normalised value or one sentence of refusal. The
 * text is first parsed to a plain JSON tree, which answers questions the typed value no longer
 * can: whether old members are present and whether a default was written out. The tree is then
 * converted, and the typed value is trimmed, completed and checked field by field. The first
 * failed check returns, so the order of the checks decides which error a declaration with several
 * mistakes gets. No state is kept between calls.
 */
#include "quorval/apps/declaration.hpp"

#include <algorithm>
#include <array>

#include "quorval/fileio/read.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/types/text.hpp"

namespace quorval::apps {
namespace {

using records::JsonValue;
using types::text::debug_quoted;
using types::text::trim;

// A declaration is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxDeclarationBytes = 1024 * 1024;

constexpr std::string_view kExample =
    R"({"build":{"kind":"node","output":".output"},"start":{"fcRuntime":"custom.debian10","command":["node"],"args":["server/index.mjs"],"port":9000}})";

// Serves both as the accepted set and, in this order, as the list in the error text. Keep the
// count exact: a larger one would add an empty entry, and a blank kind would then match it.
constexpr std::array<std::string_view, 6> kKinds = {"node", "python", "go", "php", "java", "container"};
constexpr std::array<std::string_view, 4> kCodeRuntimes = {"custom", "custom.debian10", "custom.debian11",
                                                           "custom.debian12"};

// Gives a std::string so that the messages can be built with +, which a string_view does not offer
// with a literal.
std::string file_name() {
  return std::string(kDeclarationFile);
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Joins for the error texts: "go" and "php" become "go, php".
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& values) {
  std::string out;
  for (std::string_view value : values) {
    if (!out.empty()) out += ", ";
    out += value;
  }
  return out;
}

bool has_member(const JsonValue& object, std::string_view name) {
  return object.is_object() && object.contains(name);
}

// A `start` that is not an object counts as having no members, which leaves the complaint about
// its type to the conversion.
bool has_nested_member(const JsonValue& object, std::string_view outer, std::string_view inner) {
  if (!has_member(object, outer)) return false;
  return has_member(object.at(std::string(outer)), inner);
}

std::string code_apps_need_runtime_and_command() {
  return file_name() + " code apps require non-empty start.fcRuntime and start.command";
}

// The start checks of an app that is not a container (fcRuntime already
// trimmed, blank made absent).
std::expected<void, std::string> check_code_start(const AppStartSpec& start) {
  if (!start.fc_runtime) return std::unexpected(code_apps_need_runtime_and_command());
  if (!one_of(*start.fc_runtime, kCodeRuntimes)) {
    return std::unexpected(file_name() + " has invalid start.fcRuntime " + debug_quoted(*start.fc_runtime) +
                           "; expected one of " + joined(kCodeRuntimes));
  }
  // Refuses an absent command, an empty list and a list with any blank word: ["node", " "] fails
  // as a whole.
  const bool command_ok = start.command && !start.command->empty() &&
                          std::none_of(start.command->begin(), start.command->end(),
                                       [](const std::string& word) { return types::text::is_blank(word); });
  if (!command_ok) return std::unexpected(code_apps_need_runtime_and_command());
  // Tests presence only, so [] passes while a left-out list does not.
  if (!start.args || !start.layers) {
    return std::unexpected(file_name() +
                           " code apps require explicit start.args and start.layers; use [] for none and run "
                           "`keshd app runtime` for available choices");
  }
  return {};
}

}  // namespace

// Judges the text alone, so the path need not exist. Whole components are compared: "a/../b" is
// refused, but "..a/b" passes.
bool is_inside_workdir(std::string_view declared) {
  const std::string_view path = trim(declared);
  if (path.empty() || path.front() == '/' || path.front() == '~') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    // The min turns "not found" into the end of the path. For "a/.." the pieces are 0 to 1 and 2
    // to 4, and the second is refused. Without it, npos + 1 would wrap to 0 and the loop would
    // start over.
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::expected<AppDeclaration, std::string> parse_app_declaration(std::string_view text) {
  auto raw = records::parse_json(text);
  if (!raw) return std::unexpected("invalid " + file_name() + ": " + raw.error().to_string());
  if (!raw->is_object()) return std::unexpected(file_name() + " must be a JSON object with build+start");
  // Comes before the conversion, which ignores unknown members and so could not point to the old
  // form.
  if (has_member(*raw, "runtime") || has_member(*raw, "entry")) {
    return std::unexpected(file_name() + " uses legacy runtime/entry; replace it with build+start, e.g. " +
                           std::string(kExample));
  }
  if (has_nested_member(*raw, "start", "entry")) {
    return std::unexpected(
        file_name() +
        " start.entry is no longer supported; declare start.fcRuntime, start.command, "
        "start.args and start.layers explicitly. Run `keshd app runtime` for available choices");
  }
  // Asked of the raw tree, because after the conversion a filled-in default looks the same as a
  // written value.
  const bool output_declared = has_nested_member(*raw, "build", "output");
  const bool port_declared = has_nested_member(*raw, "start", "port");

  auto converted = records::from_json_value<AppDeclaration>(*raw);
  if (!converted) {
    return std::unexpected("invalid " + file_name() +
                           " build+start declaration: " + converted.error().to_string_with_path());
  }
  AppDeclaration declaration = std::move(*converted);
  AppBuildSpec& build = declaration.build;
  AppStartSpec& start = declaration.start;

  build.kind = std::string(trim(build.kind));
  if (!one_of(build.kind, kKinds)) {
    return std::unexpected(file_name() + " has invalid build.kind " + debug_quoted(build.kind) +
                           "; expected one of " + joined(kKinds));
  }
  const bool container = build.kind == "container";
  // A container may leave the port out and then keeps the default 9000.
  if (!container && !port_declared)
    return std::unexpected(file_name() + " start.port is required for code apps");
  // The struct's own default fits node alone; a python app without an output gets "." here.
  if (!output_declared) build.output = build.kind == "node" ? ".output" : ".";

  // All three are checked for every kind, including a dockerfile that a code app does not need. A
  // declared but blank output is refused here too, as it is not replaced by the default.
  const std::pair<const std::string*, std::string_view> paths[] = {{&build.output, "build.output"},
                                                                   {&build.dockerfile, "build.dockerfile"},
                                                                   {&build.context, "build.context"}};
  for (const auto& [value, label] : paths) {
    if (!is_inside_workdir(*value)) {
      return std::unexpected(file_name() + " " + std::string(label) + " must stay inside the workdir");
    }
  }
  // The 16-bit field cannot hold more than 65535, so 0 is the one value left to refuse.
  if (start.port == 0) return std::unexpected(file_name() + " start.port must be between 1 and 65535");

  if (start.fc_runtime) {
    const std::string_view trimmed = trim(*start.fc_runtime);
    if (trimmed.empty()) {
      // Made absent before the checks below, so a blank runtime is a missing one for a code app
      // and simply unset for a container.
      start.fc_runtime.reset();
    } else {
      start.fc_runtime = std::string(trimmed);
    }
  }
  if (container) {
    if (start.fc_runtime && *start.fc_runtime != "custom-container") {
      return std::unexpected(file_name() +
                             " start.fcRuntime for container must be \"custom-container\" when set");
    }
  } else if (auto checked = check_code_start(start); !checked) {
    return std::unexpected(checked.error());
  }
  // Not trimmed first: both an empty path and " /health" are refused.
  if (start.health_check_path && !start.health_check_path->starts_with('/')) {
    return std::unexpected(file_name() + " start.healthCheckPath must start with '/'");
  }
  return declaration;
}

std::expected<AppDeclaration, std::string> read_app_declaration(const std::filesystem::path& workdir) {
  const std::filesystem::path path = workdir / kDeclarationFile;
  auto text = fileio::read_text(path, {.max_bytes = kMaxDeclarationBytes});
  if (!text) {
    // Told apart from other read errors so that a checkout without the file gets an example to
    // start from.
    if (text.error().kind == fileio::ReadErrorKind::NotFound) {
      return std::unexpected(file_name() + " is required; add e.g. " + std::string(kExample));
    }
    return std::unexpected("could not read " + types::text::path_text(path) + ": " + text.error().message());
  }
  return parse_app_declaration(*text);
}

// Writes the value as given, without checking it again.
std::string declaration_json(const AppDeclaration& declaration) {
  return records::to_json(declaration);
}

}  // namespace quorval::apps
