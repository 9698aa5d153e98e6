#pragma once

// The app declaration: the file "quorval.app.json" at the top of an app
// checkout, which says how the app is built into its deploy artifact (build)
// and how the hosting platform starts it (start).
//
// read_app_declaration is the one reader: every consumer gets the same
// validation and the same error texts. Members with other names are ignored
// at every level. A failure is one sentence that always names the bare file
// name "quorval.app.json" (only "could not read <path>: <reason>" shows the
// full path); callers pass it on unchanged. Nothing is cached: an edit takes
// effect on the next read.
//
// Written back (declaration_json), build always has kind, output, command
// (null when absent), dockerfile and context; start has fcRuntime, command,
// args, port, layers, healthCheckPath and alwaysOn in this order, leaving
// out the absent optional members and always writing port.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/records/describe.hpp"

namespace quorval::apps {

inline constexpr std::string_view kDeclarationFile = "quorval.app.json";

struct AppBuildSpec {
  std::string kind;                // trimmed: node, python, go, php, java or container
  std::string output = ".output";  // ".output" for node, "." otherwise, when not declared
  std::optional<std::string> command;
  std::string dockerfile = "Dockerfile";
  std::string context = ".";

  bool operator==(const AppBuildSpec&) const = default;

  static constexpr auto describe() {
    using R = AppBuildSpec;
    namespace rec = quorval::records;
    return rec::record("AppBuildSpec", rec::field("kind", &R::kind),
                       rec::field("output", &R::output).or_default(), rec::field("command", &R::command),
                       rec::field("dockerfile", &R::dockerfile).or_default(),
                       rec::field("context", &R::context).or_default());
  }
};

struct AppStartSpec {
  std::optional<std::string> fc_runtime;  // trimmed; blank counts as absent
  std::optional<std::vector<std::string>> command;
  std::optional<std::vector<std::string>> args;
  std::uint16_t port = 9000;
  std::optional<std::vector<std::string>> layers;
  std::optional<std::string> health_check_path;
  std::optional<bool> always_on;

  bool operator==(const AppStartSpec&) const = default;

  static constexpr auto describe() {
    using R = AppStartSpec;
    namespace rec = quorval::records;
    return rec::record("AppStartSpec", rec::field("fcRuntime", &R::fc_runtime).skip_if_none(),
                       rec::field("command", &R::command).skip_if_none(),
                       rec::field("args", &R::args).skip_if_none(), rec::field("port", &R::port).or_default(),
                       rec::field("layers", &R::layers).skip_if_none(),
                       rec::field("healthCheckPath", &R::health_check_path).skip_if_none(),
                       rec::field("alwaysOn", &R::always_on).skip_if_none());
  }
};

struct AppDeclaration {
  AppBuildSpec build;
  AppStartSpec start;

  bool operator==(const AppDeclaration&) const = default;

  static constexpr auto describe() {
    using R = AppDeclaration;
    namespace rec = quorval::records;
    return rec::record("AppDeclaration", rec::field("build", &R::build), rec::field("start", &R::start));
  }
};

// The validated, normalised declaration of the checkout in `workdir`, or the
// sentence that says what is wrong with it.
std::expected<AppDeclaration, std::string> read_app_declaration(const std::filesystem::path& workdir);

// The checks of read_app_declaration after the file was read, over the
// file's text.
std::expected<AppDeclaration, std::string> parse_app_declaration(std::string_view text);

// True when a declared path cannot leave the work directory: not blank, not
// starting with "/" or "~", and without a ".." component.
bool is_inside_workdir(std::string_view declared);

// The declaration as compact JSON in its written form (see above).
std::string declaration_json(const AppDeclaration& declaration);

}  // namespace quorval::apps
