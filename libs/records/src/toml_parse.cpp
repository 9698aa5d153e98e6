// The one place that knows toml++: it turns a parsed document into our own
// value tree, positions included.

#include <toml++/toml.h>

#include "quorval/records/toml_value.hpp"
#include "toml_screen.hpp"

namespace quorval::records {
namespace {

// Positions are copied into our own type, so the value tree and the errors carry no toml++ types.
Position position_of(const toml::source_region& region) {
  return Position{static_cast<std::size_t>(region.begin.line), static_cast<std::size_t>(region.begin.column)};
}

TomlTable convert_table(const toml::table& table);

TomlDate convert_date(const toml::date& d) {
  return TomlDate{d.year, d.month, d.day};
}

TomlTime convert_time(const toml::time& t) {
  return TomlTime{t.hour, t.minute, t.second, t.nanosecond};
}

// Copies one node and, through convert_table and the array case, everything below it. The
// recursion is as deep as the document's nesting, which parse_toml has bounded by screening the
// text first.
TomlValue convert(const toml::node& node) {
  TomlValue value;
  switch (node.type()) {
    case toml::node_type::string:
      value = TomlValue(std::string(node.as_string()->get()));
      break;
    case toml::node_type::integer:
      value = TomlValue(node.as_integer()->get());
      break;
    case toml::node_type::floating_point:
      value = TomlValue(node.as_floating_point()->get());
      break;
    case toml::node_type::boolean:
      value = TomlValue(node.as_boolean()->get());
      break;
    case toml::node_type::date: {
      // Dates, times and date-times share one type; the parts left unset tell them apart.
      TomlDateTime dt;
      dt.date = convert_date(node.as_date()->get());
      value = TomlValue(dt);
      break;
    }
    case toml::node_type::time: {
      TomlDateTime dt;
      dt.time = convert_time(node.as_time()->get());
      value = TomlValue(dt);
      break;
    }
    case toml::node_type::date_time: {
      const toml::date_time& source = node.as_date_time()->get();
      TomlDateTime dt;
      dt.date = convert_date(source.date);
      dt.time = convert_time(source.time);
      // A local date-time has no offset and leaves the field empty, which differs from an offset
      // of zero. An offset of +01:30 is stored as 90.
      if (source.offset) dt.offset_minutes = source.offset->minutes;
      value = TomlValue(dt);
      break;
    }
    case toml::node_type::array: {
      TomlArray array;
      for (const toml::node& element : *node.as_array())
        array.push_back(convert(element));
      value = TomlValue(std::move(array));
      break;
    }
    case toml::node_type::table:
      value = TomlValue(convert_table(*node.as_table()));
      break;
    case toml::node_type::none:
      break;
  }
  // Set last because the cases above assign a whole new value, which would overwrite a position
  // stored earlier.
  value.position = position_of(node.source());
  return value;
}

TomlTable convert_table(const toml::table& table) {
  TomlTable out;
  // A toml++ table iterates in key order, not in the order of the document, so the entries arrive
  // here sorted.
  for (auto&& [key, node] : table)
    out.insert_or_assign(std::string(key.str()), convert(node));
  return out;
}

Error syntax_error(const toml::parse_error& error) {
  Error out;
  out.message = std::string(error.description());
  out.position = position_of(error.source());
  out.kind = ErrorKind::syntax;
  out.source = ErrorSource::toml;
  return out;
}

}  // namespace

std::expected<TomlTable, Error> parse_toml(std::string_view text) {
  // Must come before toml::parse, since the screen refuses text on which the parser could recurse
  // too deeply or hit undefined behaviour.
  if (auto refused = detail::screen_toml(text)) return std::unexpected(std::move(*refused));
#if TOML_EXCEPTIONS
  // With exceptions enabled, toml::parse returns a table and throws on bad syntax; otherwise it
  // returns a result that must be tested. Both branches give the caller the same Error.
  try {
    toml::table table = toml::parse(text);
    return convert_table(table);
  } catch (const toml::parse_error& error) {
    return std::unexpected(syntax_error(error));
  }
#else
  toml::parse_result result = toml::parse(text);
  if (!result) return std::unexpected(syntax_error(result.error()));
  return convert_table(result.table());
#endif
}

}  // namespace quorval::records
