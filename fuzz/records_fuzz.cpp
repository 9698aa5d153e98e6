// Arbitrary bytes through the JSON and TOML readers of nested records. A
// read may fail, but must not crash, leak or hang; whatever reads must
// write back to a text that reads to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/records/json_value.hpp"
#include "quorval/records/records.hpp"

namespace {

namespace rec = quorval::records;

enum class Mode { ask, full };

constexpr auto describe(rec::Tag<Mode>) {
  return rec::string_enum<Mode>("Mode", {{Mode::ask, "ask"}, {Mode::full, "full"}});
}

// The values leave a gap between 1 and 7, so membership in the set differs from a plain range
// test.
enum class Kind : std::uint8_t { none = 0, member = 1, agent = 7 };

constexpr auto describe(rec::Tag<Kind>) {
  return rec::numeric_enum<Kind>("Kind", {Kind::none, Kind::member, Kind::agent});
}

// A record with scalar, optional, list and enum fields. The name is the only field with neither a
// default nor an optional type.
struct Leaf {
  std::string name;
  std::optional<std::int64_t> count;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> tags;
  Mode mode = Mode::ask;

  static constexpr auto describe() {
    using R = Leaf;
    return rec::record("Leaf", rec::field("name", &R::name), rec::field("count", &R::count).skip_if_none(),
                       rec::field("flag", &R::flag).or_default(), rec::field("ratio", &R::ratio).or_default(),
                       rec::field("tags", &R::tags).or_default(), rec::field("mode", &R::mode).or_default());
  }
};

// Holds Leaf as an optional, in a list and in a map, so one input can reach nested reads by three
// ways. The port and the counts are narrower than a 64-bit integer, which brings range limits into
// play.
struct Tree {
  std::string id;
  std::uint16_t port = 0;
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  rec::OrderedMap<Leaf> by_name;
  std::map<std::string, std::uint32_t> counts;
  Kind kind = Kind::none;

  static constexpr auto describe() {
    using R = Tree;
    return rec::record(
        "Tree", rec::field("id", &R::id).alias("tree_id"), rec::field("port", &R::port).or_default(),
        rec::field("leaf", &R::leaf).or_default().skip_if_none(),
        rec::field("leaves", &R::leaves).or_default(), rec::field("by_name", &R::by_name).or_default(),
        rec::field("counts", &R::counts).or_default(), rec::field("kind", &R::kind).or_default());
  }
};

// Declares two members and names `extra` as the place for the others, whose values are kept as
// untyped JSON.
struct PassThrough {
  std::string type;
  std::optional<rec::JsonValue> raw;
  rec::OrderedMap<rec::JsonValue> extra;

  static constexpr auto describe() {
    using R = PassThrough;
    return rec::record("PassThrough", rec::field("type", &R::type), rec::field("raw", &R::raw).or_default())
        .keep_unknown(&R::extra);
  }
};

void check(bool condition) {
  if (!condition) std::abort();
}

// Compares the written texts, since these records declare no operator==. Both styles are read
// back, but the comparison uses one style on both sides, so layout cannot cause a difference.
template <class T>
void json_round_trip(const T& value) {
  for (auto style : {rec::JsonStyle::compact, rec::JsonStyle::pretty}) {
    std::string written = rec::to_json(value, style);
    auto again = rec::from_json<T>(written);
    check(again.has_value());
    check(rec::to_json(*again) == rec::to_json(value));
  }
}

// Gives the same text to three independent reads; a failure in one does not stop the others.
void fuzz_json(std::string_view text) {
  if (auto tree = rec::from_json<Tree>(text)) {
    json_round_trip(*tree);
  } else {
    check(!tree.error().to_string_with_path().empty());
  }
  if (auto pass = rec::from_json<PassThrough>(text)) json_round_trip(*pass);
  if (auto value = rec::parse_json(text)) {
    // Asks only that the rewritten text parses; the values are not compared.
    check(rec::parse_json(rec::to_json(*value)).has_value());
    // Reaches the record from an already parsed value, a second way in beside the direct read from
    // text above.
    if (auto tree = rec::from_json_value<Tree>(*value)) json_round_trip(*tree);
  }
}

void fuzz_toml(std::string_view text) {
  auto document = rec::parse_toml(text);
  if (!document) return;
  std::string written = rec::write_toml(*document);
  auto again = rec::parse_toml(written);
  check(again.has_value());
  // Compares the second writing with the first and not with the input, whose spacing and comments
  // need not survive.
  check(rec::write_toml(*again) == written);

  if (auto tree = rec::from_toml_value<Tree>(rec::TomlValue(*document))) {
    auto toml = rec::to_toml(*tree);
    // Writing can report failure, but a tree that was itself read from TOML must be writable as
    // TOML.
    check(toml.has_value());
    auto back = rec::from_toml<Tree>(*toml);
    check(back.has_value());
    // JSON serves as the common form for comparing the two trees.
    check(rec::to_json(*back) == rec::to_json(*tree));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_json(text);
  fuzz_toml(text);
  return 0;
}
