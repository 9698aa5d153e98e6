#pragma once

// How a record or an enumeration is declared once, for every reader and
// writer of this library.
//
//   struct FeishuChannel {
//     bool enabled = false;
//     std::string app_id;
//     std::string app_secret;
//     std::optional<std::string> workspace_id;
//
//     static constexpr auto describe() {
//       using R = FeishuChannel;
//       return records::record("FeishuChannel",
//                              records::field("enabled", &R::enabled),
//                              records::field("app_id", &R::app_id),
//                              records::field("app_secret", &R::app_secret).or_default(),
//                              records::field("workspace_id", &R::workspace_id).or_default().skip_if_none());
//     }
//   };
//
// The record's name is what type errors show ("struct FeishuChannel"). Fields
// are listed in declaration order, which is the order of the positional
// (array) form, of missing-field checks and of writing.
//
// A field is one of:
//   required   the default: an absent key fails with "missing field `x`",
//              and the positional form must reach it. A std::optional
//              member is the exception: an absent key or null gives none.
//   defaulted  .or_default(): an absent key, or a positional form that ends
//              before it, keeps the value of a default-constructed record
//              (null is still a type error unless the member is optional).
//
// and is written always (an empty optional as null in JSON; TOML leaves it
// out), or .skip_if_none(), .skip_if_empty(), or never (.read_only()).
// .alias("other") accepts another key for the field (up to two); giving two
// of them is a duplicate of the field's own name.
//
// .keep_unknown(&R::extra) keeps members that no field names in an ordered
// map (records::OrderedMap<V>) instead of skipping them; they are written
// after the fields. Such a record has no positional form.
//
// Enumerations are described by a free function found by argument-dependent
// lookup:
//
//   enum class ApplyOutcome { applied_live, reload_required };
//   constexpr auto describe(records::Tag<ApplyOutcome>) {
//     return records::string_enum<ApplyOutcome>(
//         "ApplyOutcome", {{ApplyOutcome::applied_live, "applied_live"},
//                          {ApplyOutcome::reload_required, "reload_required"}});
//   }
//
// or records::numeric_enum<E>("AgentType", {E::unknown, E::pi}) for an
// enumeration written as its underlying integer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace quorval::records {

template <class T>
struct Tag {};

enum class WriteRule : std::uint8_t { always, skip_if_none, skip_if_empty, never };

template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;

  std::string_view name;
  M R::*member;
  bool defaulted = false;
  WriteRule write = WriteRule::always;
  std::array<std::string_view, 2> aliases{};

  constexpr Field or_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
  constexpr Field alias(std::string_view other) const {
    Field f = *this;
    (f.aliases[0].empty() ? f.aliases[0] : f.aliases[1]) = other;
    return f;
  }
  constexpr Field skip_if_none() const { return with_rule(WriteRule::skip_if_none); }
  constexpr Field skip_if_empty() const { return with_rule(WriteRule::skip_if_empty); }
  constexpr Field read_only() const { return with_rule(WriteRule::never); }

  constexpr bool matches(std::string_view key) const {
    return key == name || (!aliases[0].empty() && key == aliases[0]) ||
           (!aliases[1].empty() && key == aliases[1]);
  }

 private:
  constexpr Field with_rule(WriteRule rule) const {
    Field f = *this;
    f.write = rule;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return Field<R, M>{name, member};
}

// The record skips unknown members.
struct SkipUnknown {};

// The record keeps unknown members in this map member.
template <class R, class M>
struct KeepUnknown {
  M R::*member;
};

template <class R, class Unknown, class... Fields>
struct Record {
  using record_type = R;
  static constexpr std::size_t field_count = sizeof...(Fields);
  static constexpr bool keeps_unknown = !std::is_same_v<Unknown, SkipUnknown>;

  std::string_view name;
  std::tuple<Fields...> fields;
  Unknown unknown{};

  template <class M>
  constexpr Record<R, KeepUnknown<R, M>, Fields...> keep_unknown(M R::*member) const {
    return {name, fields, KeepUnknown<R, M>{member}};
  }
};

template <class First, class... Rest>
constexpr auto record(std::string_view name, First first, Rest... rest) {
  using R = typename First::record_type;
  return Record<R, SkipUnknown, First, Rest...>{name, std::tuple<First, Rest...>{first, rest...}};
}

// ---- enumerations ----------------------------------------------------------

template <class E>
struct Variant {
  E value;
  std::string_view name;
};

template <class E, std::size_t N>
struct StringEnum {
  std::string_view name;
  std::array<Variant<E>, N> variants;
};

template <class E, std::size_t N>
constexpr StringEnum<E, N> string_enum(std::string_view name, const Variant<E> (&variants)[N]) {
  StringEnum<E, N> result{name, {}};
  for (std::size_t i = 0; i < N; ++i)
    result.variants[i] = variants[i];
  return result;
}

template <class E, std::size_t N>
struct NumericEnum {
  std::string_view name;
  std::array<E, N> values;
};

template <class E, std::size_t N>
constexpr NumericEnum<E, N> numeric_enum(std::string_view name, const E (&values)[N]) {
  NumericEnum<E, N> result{name, {}};
  for (std::size_t i = 0; i < N; ++i)
    result.values[i] = values[i];
  return result;
}

}  // namespace quorval::records
