/*
 * Carries out one parsed config action against a TOML settings file and prints the outcome as a
 * JSON envelope. run picks the file and emits what run_action returns; run_action calls the editor
 * functions, turns their values into JSON through shown and to_json, and turns their errors into
 * failure envelopes through failed. Errors travel as return values, so success and failure leave
 * by the same path. Credentials are masked at two levels: shown checks the key the operator named,
 * and to_json checks the entry keys inside tables.
 */
#include "cli/config_cmd.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include "cli/app/emit.hpp"
#include "cli/app/envelope.hpp"
#include "config/edit/config_edit.hpp"
#include "config/edit/inline_value.hpp"
#include "config/edit/keys.hpp"
#include "core/layout.hpp"
#include "core/text.hpp"

namespace keshd::cli::config_cmd {
namespace {

using Json = nlohmann::ordered_json;
using quorval::records::TomlValue;

Json success(Json data) {
  return Json{{"v", 1}, {"ok", true}, {"data", std::move(data)}};
}

// What a setting shows: "(set)" for a credential key, else its value.
Json shown(std::string_view key, const TomlValue& value) {
  return config::edit::is_secret_key(key) ? Json("(set)") : to_json(value);
}

Json run_action(const Layout& layout, const ConfigArgs::Action& action, const std::filesystem::path& path) {
  namespace edit = config::edit;
  // The final else takes whichever alternative is not named above it, which today is the unset
  // action. A new action needs its own branch before it, or its key would be handed to
  // unset_config_value.
  return std::visit(
      [&](const auto& chosen) -> Json {
        using T = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<T, ConfigArgs::Path>) {
          return success(Json{{"path", text::path_text(path)}});
        } else if constexpr (std::is_same_v<T, ConfigArgs::Ls>) {
          auto pairs = edit::flatten_config(layout, path);
          if (!pairs) return failed(pairs.error());
          Json items = Json::array();
          for (const auto& pair : *pairs)
            items.push_back(Json{{"key", pair.key}, {"value", shown(pair.key, pair.value)}});
          return success(Json{{"items", std::move(items)}});
        } else if constexpr (std::is_same_v<T, ConfigArgs::Show>) {
          // The editor answers "missing key" for a key without parts; the
          // command tells the operator the key itself is empty.
          if (auto parts = edit::key_parts(chosen.key); !parts) return failed(parts.error());
          auto value = edit::get_config_toml_value(layout, path, chosen.key);
          if (!value) return failed(value.error());
          return success(Json{{"key", chosen.key}, {"value", shown(chosen.key, *value)}});
        } else if constexpr (std::is_same_v<T, ConfigArgs::Set>) {
          if (auto done = edit::set_config_value(layout, path, chosen.key, chosen.value); !done)
            return failed(done.error());
          // A credential is never read back, so it cannot be echoed.
          if (edit::is_secret_key(chosen.key)) return success(Json{{"key", chosen.key}, {"value", "(set)"}});
          // Reads the setting back so the envelope reports what the file now holds, in its TOML
          // type, rather than the text passed in. The edit is already made at this point, even if
          // this read fails.
          auto stored = edit::get_config_toml_value(layout, path, chosen.key);
          if (!stored) return failed(stored.error());
          return success(Json{{"key", chosen.key}, {"value", to_json(*stored)}});
        } else {
          if (auto done = edit::unset_config_value(layout, path, chosen.key); !done)
            return failed(done.error());
          return success(Json{{"key", chosen.key}, {"removed", true}});
        }
      },
      action);
}

}  // namespace

Json to_json(const TomlValue& value) {
  return std::visit(
      [&](const auto& data) -> Json {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, bool>) {
          return Json(data);
        } else if constexpr (std::is_same_v<T, double>) {
          // The JSON library writes infinities and NaN as null, which would lose the value, so
          // they go out as their TOML text in a string.
          if (!std::isfinite(data)) return Json(config::edit::format_inline_value(value));
          return Json(data);
        } else if constexpr (std::is_same_v<T, quorval::records::TomlArray>) {
          // Starting from an explicit array makes an empty TOML array print as [] instead of null;
          // the table branch starts from an object for the same reason.
          Json out = Json::array();
          for (const auto& element : data)
            out.push_back(to_json(element));
          return out;
        } else if constexpr (std::is_same_v<T, quorval::records::TomlTable>) {
          // The key check covers this level only, and deeper tables are checked when to_json calls
          // itself. A credential key masks its whole value, even when that value is a table.
          Json out = Json::object();
          for (const auto& entry : data.entries())
            out[entry.key] = config::edit::is_secret_key(entry.key) ? Json("(set)") : to_json(entry.value);
          return out;
        } else {
          // Date-times keep their TOML text.
          return Json(config::edit::format_inline_value(value));
        }
      },
      value.data());
}

Json failed(const config::edit::EditError& error) {
  // The kind of error is told apart by the start of its message, so rewording the editor's
  // "missing key" text would turn exit code 5 into 2 and drop the hint to list the keys.
  if (error.message.starts_with("missing key")) {
    return app::error_envelope("not_found", error.message, std::string("keshd config ls"), 5, false);
  }
  return app::error_envelope("config_error", error.message, std::nullopt, 2, false);
}

std::int32_t run(const Layout& layout, const ConfigArgs& args, std::ostream& out) {
  // A path given on the command line replaces the daemon.toml of the layout for all actions,
  // including the one that prints the path.
  const std::filesystem::path path = args.config.value_or(layout.daemon_toml());
  const std::int32_t exit = app::emit(args.output, run_action(layout, args.action, path), out);
  out.flush();
  return exit;
}

}  // namespace keshd::cli::config_cmd
