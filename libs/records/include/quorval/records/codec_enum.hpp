/*
 * Converts enumerations to and from JSON and TOML through two specializations of Codec, chosen by
 * what the enumeration's describe(Tag<E>) returns. Both search the described list from front to
 * back for the incoming name or number, and a miss becomes an error built with the known entries.
 * The string form checks the value's type itself, while the numeric form leaves number parsing and
 * writing to the codec of the underlying integer and adds a membership check when reading. The
 * lists are compile-time constants, so the codecs hold no run-time state.
 */
#pragma once

// Codecs of enumerations described with records::string_enum (written as
// their variant names) or records::numeric_enum (written as numbers).
// Included by codec.hpp.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorval::records {

template <class E>
struct Codec;

namespace detail {

template <class D>
struct IsStringEnum : std::false_type {};
template <class E, std::size_t N>
struct IsStringEnum<StringEnum<E, N>> : std::true_type {};

template <class D>
struct IsNumericEnum : std::false_type {};
template <class E, std::size_t N>
struct IsNumericEnum<NumericEnum<E, N>> : std::true_type {};

}  // namespace detail

// Tag<E> carries E as a template argument, so argument-dependent lookup finds describe in E's own
// namespace. Its result has one type, hence at most one of the two concepts holds and the Codec
// specializations below cannot be ambiguous.
template <class E>
concept DescribedStringEnum = std::is_enum_v<E> && requires {
  describe(Tag<E>{});
} && detail::IsStringEnum<std::remove_cvref_t<decltype(describe(Tag<E>{}))>>::value;

template <class E>
concept DescribedNumericEnum = std::is_enum_v<E> && requires {
  describe(Tag<E>{});
} && detail::IsNumericEnum<std::remove_cvref_t<decltype(describe(Tag<E>{}))>>::value;

template <DescribedStringEnum E>
struct Codec<E> {
  static constexpr auto description = describe(Tag<E>{});
  static constexpr std::size_t count = description.variants.size();
  // The unknown-variant message takes the names alone, so they are copied out of the variants
  // here, in described order.
  static constexpr auto names = [] {
    std::array<std::string_view, count> out{};
    for (std::size_t i = 0; i < count; ++i)
      out[i] = description.variants[i].name;
    return out;
  }();

  static bool read_json(JsonReader& r, E& out) {
    int c;
    if (!r.peek_value(c)) return false;
    if (c != '"') {
      // A parsed value names its type; the text reader stops at the byte.
      return r.reading_value() ? r.fail_invalid_type({"string or map"}) : r.fail_expected_value();
    }
    std::string scratch;
    std::string_view name;
    if (!r.read_string_view(name, scratch)) return false;
    if (lookup(name, out)) return true;
    return r.fail_here(message::unknown_variant(name, names));
  }

  static void write_json(JsonWriter& w, E value) { w.string_value(name_of(value)); }

  static bool read_toml(TomlContext& c, const TomlValue& value, E& out) {
    const std::string* name = value.as_string();
    if (name == nullptr) return c.fail_invalid_type(value, "string or map");
    if (lookup(*name, out)) return true;
    return c.fail(message::unknown_variant(*name, names), value);
  }

  static bool write_toml(TomlContext&, E value, TomlValue& out) {
    out = TomlValue(TomlValue::Data(std::in_place_type<std::string>, std::string(name_of(value))));
    return true;
  }

  // The first variant with the value wins: given {a, "x"} and {a, "y"}, both names read as a, and
  // a is written as "x". A value that no variant lists gives an empty view, not an error, so
  // neither writer reports it.
  static std::string_view name_of(E value) {
    for (const auto& variant : description.variants) {
      if (variant.value == value) return variant.name;
    }
    return {};
  }

 private:
  static bool lookup(std::string_view name, E& out) {
    for (const auto& variant : description.variants) {
      if (variant.name == name) {
        out = variant.value;
        return true;
      }
    }
    return false;
  }
};

template <DescribedNumericEnum E>
struct Codec<E> {
  using Underlying = std::underlying_type_t<E>;
  static constexpr auto description = describe(Tag<E>{});

  static bool read_json(JsonReader& r, E& out) {
    Underlying raw{};
    if (!Codec<Underlying>::read_json(r, raw)) return false;
    if (lookup(raw, out)) return true;
    // The number itself was fine; the enclosing value places the error.
    return r.fail_unplaced(unknown(raw));
  }

  // There is no membership check when writing: a value missing from the described list still goes
  // out as its number, which the read functions would then reject.
  static void write_json(JsonWriter& w, E value) {
    Codec<Underlying>::write_json(w, static_cast<Underlying>(value));
  }

  static bool read_toml(TomlContext& c, const TomlValue& value, E& out) {
    Underlying raw{};
    if (!Codec<Underlying>::read_toml(c, value, raw)) return false;
    if (lookup(raw, out)) return true;
    return c.fail(unknown(raw), value);
  }

  static bool write_toml(TomlContext& c, E value, TomlValue& out) {
    return Codec<Underlying>::write_toml(c, static_cast<Underlying>(value), out);
  }

 private:
  // Assigns out on a match alone, so a rejected number leaves the caller's value as it was.
  static bool lookup(Underlying raw, E& out) {
    for (E value : description.values) {
      if (static_cast<Underlying>(value) == raw) {
        out = value;
        return true;
      }
    }
    return false;
  }

  static std::string unknown(Underlying raw) {
    std::array<std::int64_t, description.values.size()> known{};
    for (std::size_t i = 0; i < known.size(); ++i)
      known[i] = static_cast<std::int64_t>(description.values[i]);
    return message::unknown_number(static_cast<std::int64_t>(raw), known);
  }
};

}  // namespace quorval::records
