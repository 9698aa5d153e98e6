/*
 * Turns one result envelope into output for the chosen mode and returns the exit code. `emit`
 * takes the code from the envelope and picks one of three printers; the JSON printer shortens a
 * copy, so the caller's envelope stays as it was. Members are mostly looked up through
 * `member_or_null`, which makes a missing one read as null. An unknown mode or an unwritable file
 * is answered with an error envelope built here instead of the given one.
 */
#include "cli/app/emit.hpp"

#include <fcntl.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/app/envelope.hpp"
#include "quorval/fileio/io.hpp"

namespace keshd::cli::app {
namespace {

using Json = nlohmann::ordered_json;

// Longest strings printed whole in json mode, longest printed line, and the
// share of it a preview keeps.
constexpr std::size_t kMaxStringBytes = 2048;
constexpr std::size_t kMaxLineBytes = 65536;
constexpr std::size_t kMaxPreviewBytes = 64512;

constexpr const char* kTruncatedNext = "rerun with -o file:<path> for the full result";
constexpr const char* kPreviewNext =
    "rerun with -o file:<path> for the full result, or narrow it (--limit, --since)";

std::string compact(const Json& value) {
  // Indent -1 keeps the text on one line, and the replace handler turns invalid UTF-8 into U+FFFD
  // where the default would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Bytes of `text` kept when it is cut to at most `max` bytes without
// splitting a UTF-8 character.
std::size_t prefix_on_boundary(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text.size();
  // Steps back while the first byte left out is a continuation byte. With max 2048 and a
  // three-byte character starting at 2047, text[2048] is its second byte, so `keep` becomes 2047
  // and the character is dropped whole.
  std::size_t keep = max;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
    --keep;
  return keep;
}

// Cuts every over-long string inside `value`; tells whether any was cut.
bool cap_strings(Json& value) {
  bool cut = false;
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    if (text.size() > kMaxStringBytes) {
      // A 3000-byte ASCII string keeps 2048 bytes and gains "…[952 more bytes]", so the result is
      // a little longer than the cap.
      const std::size_t keep = prefix_on_boundary(text, kMaxStringBytes);
      const std::size_t removed = text.size() - keep;
      text.resize(keep);
      text += "…[" + std::to_string(removed) + " more bytes]";
      cut = true;
    }
  } else if (value.is_structured()) {
    // The recursive call stands left of the || so that it runs for each child; the other way
    // round, the first cut would end the capping.
    for (Json& child : value)
      cut = cap_strings(child) || cut;
  }
  return cut;
}

Json member_or_null(const Json& object, const char* key) {
  if (object.is_object() && object.contains(key)) return object.at(key);
  return nullptr;
}

bool ok_is_true(const Json& envelope) {
  const Json ok = member_or_null(envelope, "ok");
  return ok.is_boolean() && ok.get<bool>();
}

std::int32_t exit_code_of(const Json& envelope) {
  if (ok_is_true(envelope)) return 0;
  const Json exit = member_or_null(member_or_null(envelope, "error"), "exit");
  // The unsigned test comes first because is_number_integer also holds for unsigned numbers; one
  // beyond the int64 range gives 7.
  if (exit.is_number_unsigned()) {
    const auto value = exit.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 7;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  if (exit.is_number_integer()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(exit.get<std::int64_t>()));
  }
  return 7;
}

void print_json(const Json& envelope, std::ostream& out) {
  Json copy = envelope;
  bool cut = false;
  if (copy.is_object()) {
    for (const char* key : {"data", "error"}) {
      if (copy.contains(key)) cut = cap_strings(copy[key]) || cut;
    }
    if (cut) {
      copy["truncated"] = true;
      copy["next"] = kTruncatedNext;
    }
  }
  const std::string line = compact(copy);
  // Capping limits each string but not their number: 33 strings of 2048 bytes make 67584 bytes and
  // still overflow the line.
  if (line.size() <= kMaxLineBytes) {
    out << line << '\n';
    return;
  }

  // Too long for one line: a preview of `data` in its place.
  Json preview = Json::object();
  preview["v"] = 1;
  preview["ok"] = member_or_null(copy, "ok");
  preview["truncated"] = true;
  if (ok_is_true(copy)) {
    // The preview is serialized JSON cut by length and stored as a string, so it may break off
    // inside a value.
    std::string data = compact(member_or_null(copy, "data"));
    data.resize(prefix_on_boundary(data, kMaxPreviewBytes));
    preview["data_preview"] = std::move(data);
  } else {
    const Json error = member_or_null(copy, "error");
    Json kept = Json::object();
    for (const char* key : {"code", "message", "next", "retryable", "kind", "exit", "op"}) {
      if (error.is_object() && error.contains(key)) kept[key] = error.at(key);
    }
    preview["error"] = std::move(kept);
  }
  preview["next"] = kPreviewNext;
  out << compact(preview) << '\n';
}

std::string cell(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return compact(value);
}

// Objects of the rows as a tab-separated table: one column per member name,
// in order of first appearance.
std::string table_of(const Json& rows) {
  // Rows may differ in their members, so one pass collects the columns and a second fills them.
  // Rows {a:1} and {b:2} give the columns a and b, with one empty cell in each row.
  std::vector<std::string> columns;
  for (const Json& row : rows) {
    for (const auto& [name, value] : row.items()) {
      if (std::find(columns.begin(), columns.end(), name) == columns.end()) columns.push_back(name);
    }
  }
  std::string text;
  for (std::size_t i = 0; i < columns.size(); ++i)
    text += (i == 0 ? "" : "\t") + columns[i];
  for (const Json& row : rows) {
    text += "\n";
    for (std::size_t i = 0; i < columns.size(); ++i)
      text += (i == 0 ? "" : "\t") + cell(member_or_null(row, columns[i].c_str()));
  }
  return text;
}

void print_table(const Json& envelope, std::ostream& out) {
  if (!ok_is_true(envelope)) {
    const Json error = member_or_null(envelope, "error");
    std::string text =
        "error [" + cell(member_or_null(error, "code")) + "]: " + cell(member_or_null(error, "message"));
    const Json next = member_or_null(error, "next");
    if (next.is_string()) text += "\nnext: " + next.get<std::string>();
    out << text << '\n';
    return;
  }
  const Json data = member_or_null(envelope, "data");
  Json rows;
  if (data.is_array()) {
    rows = data;
  } else if (data.is_object()) {
    // The first array among the members becomes the rows: for a `data` of {total, items}, a list
    // of objects in `items` is printed as the table and `total` is left out.
    for (const auto& [name, value] : data.items()) {
      if (value.is_array()) {
        rows = value;
        break;
      }
    }
  }
  // An empty array is no table, as it has no columns; a bare one prints as [], and an object falls
  // back to one "name: value" line per member.
  const bool all_objects =
      rows.is_array() && !rows.empty() &&
      std::all_of(rows.begin(), rows.end(), [](const Json& row) { return row.is_object(); });
  if (all_objects) {
    out << table_of(rows) << '\n';
    return;
  }
  if (data.is_object()) {
    std::string text;
    for (const auto& [name, value] : data.items())
      text += (text.empty() ? "" : "\n") + name + ": " + cell(value);
    out << text << '\n';
    return;
  }
  out << cell(data) << '\n';
}

// Writes the whole text, creating the file (0666 less the umask) or
// truncating it. Any kind of file is written: the user chose the path and may
// name a pipe or /dev/stdout. The system's error text when that fails.
std::optional<std::string> write_file(const std::string& path, const std::string& text) {
  auto file = quorval::fileio::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return file.error().message();
  if (auto written = quorval::fileio::write_all(file->get(), text); !written)
    return written.error().message();
  // The close is checked as well, since some file systems report a failed write only then.
  if (auto closed = quorval::fileio::close_fd(std::move(*file)); !closed) return closed.error().message();
  return std::nullopt;
}

std::int32_t print_to_file(const std::string& path, const Json& envelope, std::ostream& out) {
  // Nothing is capped here: this is the full result that `next` in a truncated answer points to.
  const std::string text = envelope.dump(2, ' ', false, Json::error_handler_t::replace);
  if (auto failure = write_file(path, text); failure) {
    // A failed write gives exit code 2 even when the envelope reports success.
    out << compact(error_envelope("output_unwritable", "could not write " + path + ": " + *failure,
                                  std::nullopt, 2, false))
        << '\n';
    return 2;
  }
  Json receipt = Json::object();
  receipt["v"] = 1;
  receipt["ok"] = member_or_null(envelope, "ok");
  receipt["written"] = path;
  receipt["bytes"] = text.size();
  if (!ok_is_true(envelope)) receipt["error"] = member_or_null(envelope, "error");
  out << compact(receipt) << '\n';
  return exit_code_of(envelope);
}

}  // namespace

std::int32_t emit(std::string_view output, const nlohmann::ordered_json& envelope, std::ostream& out) {
  const std::int32_t exit = exit_code_of(envelope);
  if (output == "json") {
    print_json(envelope, out);
    return exit;
  }
  if (output == "table") {
    print_table(envelope, out);
    return exit;
  }
  // The length test refuses a bare "file:", which names no path; it ends in the invalid_output
  // answer below.
  if (output.starts_with("file:") && output.size() > 5)
    return print_to_file(std::string(output.substr(5)), envelope, out);

  const std::string message = "-o takes json, table or file:<path> (got " + compact(Json(output)) + ")";
  out << compact(error_envelope("invalid_output", message, "-o table", 2, false)) << '\n';
  return 2;
}

std::int32_t emit(std::string_view output, const nlohmann::ordered_json& envelope) {
  const std::int32_t exit = emit(output, envelope, std::cout);
  // Flushed here so that the text is out even if the process then ends without running static
  // destructors.
  std::cout.flush();
  return exit;
}

}  // namespace keshd::cli::app
