/*
 * Converts values by choosing a codec from the C++ type at compile time, with containers handing
 * their elements on to the element type's codec. JSON is read and written as a stream, while TOML
 * goes through a tree of TomlValue. Reads fill the caller's object directly, so after a failure it
 * may hold part of the input; the TOML writers here set their output once the conversion has
 * succeeded.
 */
#pragma once

// Codec<T> reads and writes one C++ type in JSON and TOML. This header has
// the codecs of the built-in types; records and enumerations described with
// describe.hpp get theirs from codec_record.hpp and codec_enum.hpp, included
// at the end.
//
// A type of one's own (a duration, a date) gets a codec by specialising
// Codec<T> with the same four functions:
//
//   static bool read_json(JsonReader& r, T& out);
//   static void write_json(JsonWriter& w, const T& value);
//   static bool read_toml(TomlContext& c, const TomlValue& value, T& out);
//   static bool write_toml(TomlContext& c, const T& value, TomlValue& out);
//
// A read that fails leaves the error in the reader or context and returns
// false; a codec of a container adds the failing member's key or index to
// the error's path on the way out.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quorval/records/describe.hpp"
#include "quorval/records/error.hpp"
#include "quorval/records/json_reader.hpp"
#include "quorval/records/json_writer.hpp"
#include "quorval/records/ordered_map.hpp"
#include "quorval/records/toml_value.hpp"

namespace quorval::records {

// Only declared at this point. Containers can name Codec<T> for an element type whose own codec is
// defined later, as long as it is visible when the container's codec is instantiated.
template <class T>
struct Codec;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool is_optional_v = IsOptional<T>::value;

// True just for an optional without a value. Unlike is_empty, it does not count an empty string or
// list.
template <class T>
bool is_none(const T& value) {
  if constexpr (is_optional_v<T>) {
    return !value.has_value();
  } else {
    return false;
  }
}

// The optional case must come first: an optional holding an empty string has a value and so is not
// empty. Types without empty(), such as numbers, are never empty, so 0 does not count.
template <class T>
bool is_empty(const T& value) {
  if constexpr (is_optional_v<T>) {
    return !value.has_value();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;
  }
}

// The name follows signedness and size, not the C++ type, so long and long long share a name where
// they have the same size. Sizes other than 1, 2 and 4 fall into the 64-bit name.
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return "i8";
      case 2:
        return "i16";
      case 4:
        return "i32";
      default:
        return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return "u8";
      case 2:
        return "u16";
      case 4:
        return "u32";
      default:
        return "u64";
    }
  }
}

// Whether v fits T.
template <class T>
bool integer_fits(std::int64_t v) {
  if constexpr (std::is_unsigned_v<T>) {
    // The sign is tested before the cast, since -1 would turn into the largest 64-bit number. For
    // an 8-bit type 255 fits, while 256 and -1 do not.
    return v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max();
  } else {
    return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
  }
}

template <class T>
bool integer_fits(std::uint64_t v) {
  // v cannot be negative, so the upper bound is enough even for a signed T: with an 8-bit signed
  // type 127 fits and 128 does not.
  return v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
}

}  // namespace detail

// Leaves out bool, which has its own codec below, and the character types, so that a char is not
// silently written as a number. signed char and unsigned char still count as integers, which keeps
// the 8-bit types working.
template <class T>
concept Integer =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
    !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// ---- bool ------------------------------------------------------------------

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static bool read_json(JsonReader& r, bool& out) { return r.read_bool(out); }
  static void write_json(JsonWriter& w, bool value) { w.bool_value(value); }
  static bool read_toml(TomlContext& c, const TomlValue& value, bool& out) {
    if (const bool* b = value.as_bool()) {
      out = *b;
      return true;
    }
    return c.fail_invalid_type(value, expected);
  }
  static bool write_toml(TomlContext&, bool value, TomlValue& out) {
    // Naming the alternative outright keeps the value from landing in another one through an
    // implicit conversion. The writers below do the same.
    out = TomlValue(TomlValue::Data(std::in_place_type<bool>, value));
    return true;
  }
};

// ---- integers: JSON takes only integers, within the type's range ----------

template <Integer T>
struct Codec<T> {
  static constexpr std::string_view expected = detail::integer_name<T>();

  static bool read_json(JsonReader& r, T& out) {
    JsonNumber n;
    if (!r.read_number(n, {expected})) return false;
    // A whole number outside T's range is reported as an invalid value, and a floating one as an
    // invalid type. Nothing is rounded or cut to fit, and out is set only after the range check.
    switch (n.kind) {
      case JsonNumber::Kind::unsigned_integer:
        if (!detail::integer_fits<T>(n.unsigned_value)) {
          return r.fail_here_showing_value(message::invalid_value(n.unexpected(), expected),
                                           message::invalid_value_without_value(n.unexpected(), expected));
        }
        out = static_cast<T>(n.unsigned_value);
        return true;
      case JsonNumber::Kind::signed_integer:
        if (!detail::integer_fits<T>(n.signed_value)) {
          return r.fail_here_showing_value(message::invalid_value(n.unexpected(), expected),
                                           message::invalid_value_without_value(n.unexpected(), expected));
        }
        out = static_cast<T>(n.signed_value);
        return true;
      case JsonNumber::Kind::floating:
        break;
    }
    return r.fail_here_showing_value(message::invalid_type(n.unexpected(), expected),
                                     message::invalid_type_without_value(n.unexpected(), expected));
  }

  static void write_json(JsonWriter& w, T value) {
    if constexpr (std::is_signed_v<T>) {
      w.signed_value(value);
    } else {
      w.unsigned_value(value);
    }
  }

  static bool read_toml(TomlContext& c, const TomlValue& value, T& out) {
    const std::int64_t* v = value.as_integer();
    if (v == nullptr) return c.fail_invalid_type(value, expected);
    if (!detail::integer_fits<T>(*v)) return c.fail_invalid_value(value, expected);
    out = static_cast<T>(*v);
    return true;
  }

  static bool write_toml(TomlContext& c, T value, TomlValue& out) {
    // Only an unsigned 64-bit value can exceed the signed range: 9223372036854775807 is written,
    // and one more fails. Smaller types skip the test at compile time, and the cast below then
    // keeps their value.
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      // TOML integers are signed 64-bit.
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return c.fail_write("u64 value was too large");
      }
    }
    out = TomlValue(TomlValue::Data(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(value)));
    return true;
  }
};

// ---- floating point: any number --------------------------------------------

template <std::floating_point T>
struct Codec<T> {
  static constexpr std::string_view expected = sizeof(T) == 4 ? "f32" : "f64";

  static bool read_json(JsonReader& r, T& out) {
    JsonNumber n;
    if (!r.read_number(n, {expected})) return false;
    // Whole numbers are accepted too, and large ones are rounded to the nearest value T can hold
    // or a neighbour of it: 9007199254740993 has no exact f64.
    switch (n.kind) {
      case JsonNumber::Kind::unsigned_integer:
        out = static_cast<T>(n.unsigned_value);
        break;
      case JsonNumber::Kind::signed_integer:
        out = static_cast<T>(n.signed_value);
        break;
      case JsonNumber::Kind::floating:
        out = static_cast<T>(n.float_value);
        break;
    }
    return true;
  }

  static void write_json(JsonWriter& w, T value) { w.float_value(static_cast<double>(value)); }

  static bool read_toml(TomlContext& c, const TomlValue& value, T& out) {
    if (const double* f = value.as_float()) {
      out = static_cast<T>(*f);
      return true;
    }
    // A TOML integer is accepted where a float is wanted, so 3 reads as 3.0. Writing produces a
    // float value, so the integer form is not kept.
    if (const std::int64_t* i = value.as_integer()) {
      out = static_cast<T>(*i);
      return true;
    }
    return c.fail_invalid_type(value, expected);
  }

  static bool write_toml(TomlContext&, T value, TomlValue& out) {
    out = TomlValue(TomlValue::Data(std::in_place_type<double>, static_cast<double>(value)));
    return true;
  }
};

// ---- strings -----------------------------------------------------------------

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static bool read_json(JsonReader& r, std::string& out) { return r.read_string(out); }
  static void write_json(JsonWriter& w, const std::string& value) { w.string_value(value); }
  static bool read_toml(TomlContext& c, const TomlValue& value, std::string& out) {
    if (const std::string* s = value.as_string()) {
      out = *s;
      return true;
    }
    return c.fail_invalid_type(value, expected);
  }
  static bool write_toml(TomlContext&, const std::string& value, TomlValue& out) {
    out = TomlValue(TomlValue::Data(std::in_place_type<std::string>, value));
    return true;
  }
};

// ---- optional: JSON null is none --------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  // take_null gives two answers: its result says whether reading went well, and was_null whether a
  // null was there. Without a null the inner codec reads straight into a fresh value, so T must be
  // default-constructible, and a failed read leaves the optional filled.
  static bool read_json(JsonReader& r, std::optional<T>& out) {
    bool was_null = false;
    if (!r.take_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::read_json(r, *out);
  }
  static void write_json(JsonWriter& w, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write_json(w, *value);
    } else {
      w.null_value();
    }
  }
  // TOML has no null, so a value that is present means a filled optional. A missing key never gets
  // here and is the caller's matter.
  static bool read_toml(TomlContext& c, const TomlValue& value, std::optional<T>& out) {
    out.emplace();
    return Codec<T>::read_toml(c, value, *out);
  }
  // A record's field leaves an empty optional out; anywhere else TOML has
  // no way to write it.
  static bool write_toml(TomlContext& c, const std::optional<T>& value, TomlValue& out) {
    // A list of optionals with one empty element therefore fails as a whole, and the list's codec
    // adds that element's index to the error.
    if (!value) return c.fail_write("unsupported None value");
    return Codec<T>::write_toml(c, *value, out);
  }
};

// ---- sequences -----------------------------------------------------------------

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static constexpr std::string_view expected = "a sequence";

  // The opening bracket is checked before out is cleared, so a value of the wrong type leaves out
  // as it was. Later failures leave the elements read so far. leave is called on both outcomes to
  // match enter, before the closing bracket is dealt with.
  static bool read_json(JsonReader& r, std::vector<T, A>& out) {
    int c;
    if (!r.peek_value(c)) return false;
    if (c != '[') return r.fail_invalid_type({expected});
    if (!r.enter()) return false;
    out.clear();
    bool ok = read_elements(r, out);
    r.leave();
    return ok ? r.end_array() : r.close_after_failure(']');
  }

  static void write_json(JsonWriter& w, const std::vector<T, A>& value) {
    w.begin_array();
    for (const T& element : value)
      Codec<T>::write_json(w, element);
    w.end_array();
  }

  static bool read_toml(TomlContext& c, const TomlValue& value, std::vector<T, A>& out) {
    const TomlArray* array = value.as_array();
    if (array == nullptr) return c.fail_invalid_type(value, expected);
    out.clear();
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      // A new element for each round keeps one entry's contents from carrying over into the next.
      // It also lets vector<bool> work, whose elements cannot be bound to a bool reference.
      T element{};
      if (!Codec<T>::read_toml(c, (*array)[i], element)) {
        // The innermost codec fails first and each list around it puts its own index in front. If
        // the second entry of the first inner list is wrong, 1 is added first and then 0, so the
        // path reads from the outside in.
        c.prepend_index(i);
        return false;
      }
      out.push_back(std::move(element));
    }
    return true;
  }

  static bool write_toml(TomlContext& c, const std::vector<T, A>& value, TomlValue& out) {
    TomlArray array;
    array.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      TomlValue element;
      if (!Codec<T>::write_toml(c, value[i], element)) {
        c.prepend_index(i);
        return false;
      }
      array.push_back(std::move(element));
    }
    // Assigned only when the whole array has been converted, so a failed element leaves out
    // untouched.
    out = TomlValue(std::move(array));
    return true;
  }

 private:
  static bool read_elements(JsonReader& r, std::vector<T, A>& out) {
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      int next = r.next_element(first);
      // A positive result means another element follows, zero that the array has ended, and a
      // negative one that reading failed.
      if (next <= 0) return next == 0;
      T element{};
      if (!Codec<T>::read_json(r, element)) {
        r.prepend_index(i);
        return false;
      }
      out.push_back(std::move(element));
    }
  }
};

// ---- maps with string keys: a repeated key keeps the later value -----------

template <class Map>
struct MapCodec {
  using V = typename Map::mapped_type;
  static constexpr std::string_view expected = "a map";

  // Goes through the same steps as the sequence codec, with braces: a wrong type leaves out alone,
  // and leave matches enter whether or not the members could be read.
  static bool read_json(JsonReader& r, Map& out) {
    int c;
    if (!r.peek_value(c)) return false;
    if (c != '{') return r.fail_invalid_type({expected});
    if (!r.enter()) return false;
    out.clear();
    bool ok = read_members(r, out);
    r.leave();
    return ok ? r.end_object() : r.close_after_failure('}');
  }

  static void write_json(JsonWriter& w, const Map& value) {
    w.begin_object();
    // Members are written in the map's own iteration order, so a std::map comes out sorted by its
    // comparator.
    for (const auto& [key, element] : value) {
      w.key(key);
      Codec<V>::write_json(w, element);
    }
    w.end_object();
  }

  static bool read_toml(TomlContext& c, const TomlValue& value, Map& out) {
    const TomlTable* table = value.as_table();
    if (table == nullptr) return c.fail_invalid_type(value, expected);
    out.clear();
    for (const auto& entry : table->entries()) {
      V element{};
      if (!Codec<V>::read_toml(c, entry.value, element)) {
        // The key is added after the nested codec has recorded its own part of the path, so outer
        // keys end up in front of inner ones.
        c.prepend_key(entry.key);
        return false;
      }
      out.insert_or_assign(entry.key, std::move(element));
    }
    return true;
  }

  static bool write_toml(TomlContext& c, const Map& value, TomlValue& out) {
    TomlTable table;
    for (const auto& [key, element] : value) {
      TomlValue converted;
      if (!Codec<V>::write_toml(c, element, converted)) {
        c.prepend_key(key);
        return false;
      }
      table.insert_or_assign(key, std::move(converted));
    }
    out = TomlValue(std::move(table));
    return true;
  }

 private:
  static bool read_members(JsonReader& r, Map& out) {
    bool first = true;
    // Each call has its own scratch string, so a nested map read as an element cannot overwrite
    // the key of the map around it, which is still needed after the element is read.
    std::string scratch;
    for (;;) {
      std::string_view key;
      int next = r.next_key(first, key, scratch);
      if (next <= 0) return next == 0;
      if (!r.parse_colon()) return false;
      V element{};
      if (!Codec<V>::read_json(r, element)) {
        r.prepend_key(key);
        return false;
      }
      // key is only a view, so the map gets a string of its own. Reading a:1 and then a:2 leaves 2
      // under a.
      out.insert_or_assign(std::string(key), std::move(element));
    }
  }
};

// The functions come from MapCodec by inheritance. Another map type can join in the same way if it
// offers mapped_type, clear, insert_or_assign and iteration over key and value pairs.
template <class V>
struct Codec<OrderedMap<V>> : MapCodec<OrderedMap<V>> {};

// The key type is fixed to std::string, so a std::map with other keys does not match; the
// comparator and allocator are free.
template <class V, class Compare, class A>
struct Codec<std::map<std::string, V, Compare, A>> : MapCodec<std::map<std::string, V, Compare, A>> {};

// ---- a TOML value kept as it is (TOML only) ---------------------------------

template <>
struct Codec<TomlValue> {
  // With no JSON functions here, a container of TomlValue can still be used for TOML, because
  // member functions of a template are instantiated only when they are used. Using its JSON side
  // does not compile.
  static bool read_toml(TomlContext&, const TomlValue& value, TomlValue& out) {
    out = value;
    return true;
  }
  static bool write_toml(TomlContext&, const TomlValue& value, TomlValue& out) {
    out = value;
    return true;
  }
};

}  // namespace quorval::records

#include "quorval/records/codec_enum.hpp"
#include "quorval/records/codec_record.hpp"
