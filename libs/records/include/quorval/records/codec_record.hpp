/*
 * Reads and writes described records in JSON and TOML by expanding index sequences over the tuple
 * of field descriptors, so each field is handled with its own member type. Reading starts from
 * T{}, fills fields by key or position through the Codec of the member type, and marks keys in a
 * Seen array indexed like the fields; a settling pass then decides about the unseen ones. Folds
 * over && and || keep declaration order and stop at the first failure or match. As a member's
 * error travels outwards, each level prepends its key or index.
 */
#pragma once

// The codec of every record described with records::record (describe.hpp).
// Included by codec.hpp.
//
// Reading a record:
// - from an object (a TOML table): keys are matched exactly against the
//   fields and their aliases; a field given twice fails with "duplicate
//   field `name`"; other keys are skipped (or kept, see keep_unknown); then
//   the fields not given are settled in declaration order: the first
//   required one fails with "missing field `name`";
// - from an array (the positional form): the values in declaration order;
//   an array that ends before a field that has no default fails with
//   "invalid length {index}, expected struct Name with N elements";
// - anything else fails with "invalid type: ..., expected struct Name".

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorval::records {

template <class T>
struct Codec;

template <class T>
concept DescribedRecord = std::is_class_v<T> && requires {
  T::describe();
};

namespace detail {
template <class T>
inline constexpr auto record_description = T::describe();
}  // namespace detail

template <class T>
struct RecordCodec {
  static constexpr const auto& description = detail::record_description<T>;
  using Description = std::remove_cvref_t<decltype(description)>;
  static constexpr std::size_t field_count = Description::field_count;
  using Indices = std::make_index_sequence<field_count>;
  using Seen = std::array<bool, field_count>;

  // The declared member type, with std::optional still around it, so the optional's own codec
  // handles null and the settling pass can recognise such fields.
  template <std::size_t I>
  using MemberOf = typename std::tuple_element_t<I, decltype(Description::fields)>::member_type;

  // ---- JSON ------------------------------------------------------------------

  static bool read_json(JsonReader& r, T& out) {
    int c;
    if (!r.peek_value(c)) return false;
    if (c == '{') {
      if (!r.enter()) return false;
      // Fields that the input leaves out keep what T{} gave them, so the reset has to come before
      // any member is read; earlier contents of out do not survive. leave() then runs on success
      // and failure alike to pair with enter(), before the closing bracket is dealt with.
      out = T{};
      bool ok = read_members(r, out);
      r.leave();
      return ok ? r.end_object() : r.close_after_failure('}');
    }
    if (c == '[' && !Description::keeps_unknown) {
      if (!r.enter()) return false;
      out = T{};
      bool ok = read_positional(r, out);
      r.leave();
      return ok ? r.end_array() : r.close_after_failure(']');
    }
    return r.fail_invalid_type({"struct ", description.name});
  }

  static void write_json(JsonWriter& w, const T& value) {
    w.begin_object();
    write_json_fields(w, value, Indices{});
    if constexpr (Description::keeps_unknown) {
      for (const auto& [key, member] : value.*(description.unknown.member)) {
        w.key(key);
        Codec<std::remove_cvref_t<decltype(member)>>::write_json(w, member);
      }
    }
    w.end_object();
  }

  // ---- TOML ------------------------------------------------------------------

  static bool read_toml(TomlContext& c, const TomlValue& value, T& out) {
    // The reset precedes the type check, so even a value of the wrong type leaves out
    // default-constructed, whereas read_json leaves it untouched in that case.
    out = T{};
    if (const TomlTable* table = value.as_table()) return read_table(c, value, *table, out);
    if (const TomlArray* array = value.as_array(); array != nullptr && !Description::keeps_unknown) {
      return read_array(c, value, *array, out);
    }
    return c.fail_invalid_type(value, std::string("struct ") + std::string(description.name));
  }

  static bool write_toml(TomlContext& c, const T& value, TomlValue& out) {
    TomlTable table;
    if (!write_toml_fields(c, value, table, Indices{})) return false;
    if constexpr (Description::keeps_unknown) {
      for (const auto& [key, member] : value.*(description.unknown.member)) {
        TomlValue converted;
        if (!Codec<std::remove_cvref_t<decltype(member)>>::write_toml(c, member, converted)) {
          c.prepend_key(key);
          return false;
        }
        table.insert_or_assign(key, std::move(converted));
      }
    }
    // Assigned last: if any member fails to convert, out keeps its old value.
    out = TomlValue(std::move(table));
    return true;
  }

 private:
  template <std::size_t I>
  static constexpr const auto& field() {
    return std::get<I>(description.fields);
  }

  // ---- JSON reading --------------------------------------------------------

  static bool read_members(JsonReader& r, T& out) {
    Seen seen{};
    bool first = true;
    std::string scratch;
    for (;;) {
      std::string_view key;
      // A negative result is a failure, 0 the end of the object, and a positive one means key is
      // set. The scratch buffer lives outside the loop and serves every key of this object; a
      // nested record has its own.
      int next = r.next_key(first, key, scratch);
      if (next < 0) return false;
      if (next == 0) break;
      int status = read_known(r, out, key, seen, Indices{});
      if (status < 0) return false;
      if (status == 0 && !read_unknown(r, out, key)) return false;
    }
    return settle_missing(r, out, seen, Indices{});
  }

  // 1: the key named a field and its value was read; 0: no field has this
  // key; -1: failure.
  template <std::size_t... I>
  static int read_known(JsonReader& r, T& out, std::string_view key, Seen& seen, std::index_sequence<I...>) {
    // Each operand of the fold yields true once its field matches, even if read_field failed, so
    // no later field is tried and the outcome travels in status alone. If a key fits two fields,
    // the one declared first gets it. With no match, status stays 0 and the caller treats the key
    // as unknown.
    int status = 0;
    (void)((field<I>().matches(key) ? (status = read_field<I>(r, out, key, seen), true) : false) || ...);
    return status;
  }

  template <std::size_t I>
  static int read_field(JsonReader& r, T& out, std::string_view key, Seen& seen) {
    // The test comes before the value is read, so a repeated key fails without parsing its second
    // value. The message uses the field's name: for a field "id" with alias "ident", giving both
    // reports "id". The path prepended below uses the key as the input spelled it.
    if (seen[I]) {
      r.fail_unplaced(message::duplicate_field(field<I>().name));
      return -1;
    }
    seen[I] = true;
    if (!r.parse_colon()) return -1;
    if (!Codec<MemberOf<I>>::read_json(r, out.*(field<I>().member))) {
      r.prepend_key(key);
      return -1;
    }
    return 1;
  }

  static bool read_unknown(JsonReader& r, T& out, std::string_view key) {
    if (!r.parse_colon()) return false;
    if constexpr (Description::keeps_unknown) {
      auto& kept = out.*(description.unknown.member);
      typename std::remove_cvref_t<decltype(kept)>::mapped_type member{};
      if (!Codec<decltype(member)>::read_json(r, member)) {
        r.prepend_key(key);
        return false;
      }
      // Unknown keys have no Seen entry, so a repeated one is not a duplicate error here; its last
      // value replaces the earlier one.
      kept.insert_or_assign(std::string(key), std::move(member));
      return true;
    } else {
      (void)out;
      // The value has to be consumed even though it is dropped, or the next next_key would start
      // in front of it. A failure while skipping still fails the whole record.
      if (!r.skip_value()) {
        r.prepend_key(key);
        return false;
      }
      return true;
    }
  }

  template <std::size_t... I>
  static bool settle_missing(JsonReader& r, T& out, const Seen& seen, std::index_sequence<I...>) {
    return (settle_one<I>(r, out, seen[I]) && ...);
  }

  // The order of the tests matters for optionals. With a member std::optional<int> n = 5, an
  // absent key leaves 5 if the field has or_default(), and none if it does not, because the reset
  // discards the initializer.
  template <std::size_t I>
  static bool settle_one(JsonReader& r, T& out, bool seen) {
    if (seen || field<I>().defaulted) return true;
    if constexpr (detail::is_optional_v<MemberOf<I>>) {
      (out.*(field<I>().member)).reset();
      return true;
    } else {
      return r.fail_unplaced(message::missing_field(field<I>().name));
    }
  }

  // Surplus elements are treated by source. A text reader returns at once and leaves them to
  // end_array in read_json; a parsed array is walked to its end so that the error can give the
  // full length. With 3 fields and 5 elements, length starts at 3 and two more steps make it 5.
  static bool read_positional(JsonReader& r, T& out) {
    bool first = true;
    bool ended = false;
    if (!read_elements(r, out, first, ended, Indices{})) return false;
    if (ended || !r.reading_value()) return true;
    // A parsed array longer than the record: count what is left.
    std::size_t length = field_count;
    for (;;) {
      int next = r.next_element(first);
      if (next < 0) return false;
      if (next == 0) break;
      if (!r.skip_value()) return false;
      ++length;
    }
    if (length == field_count) return true;
    return r.fail_unplaced(message::invalid_length(length, "fewer elements in array"));
  }

  template <std::size_t... I>
  static bool read_elements(JsonReader& r, T& out, bool& first, bool& ended, std::index_sequence<I...>) {
    return (read_element<I>(r, out, first, ended) && ...);
  }

  template <std::size_t I>
  static bool read_element(JsonReader& r, T& out, bool& first, bool& ended) {
    // The flag is shared by all fields: once next_element has returned 0 it is not called again,
    // and the remaining fields go straight to the check below.
    if (!ended) {
      int next = r.next_element(first);
      if (next < 0) return false;
      ended = next == 0;
    }
    // An optional member gets no exemption here, unlike in settle_one: without or_default() it
    // must be present. The index doubles as the number of elements found, so for 3 required fields
    // and an array of one element the failure comes at I = 1 and reports length 1.
    if (ended) {
      if (field<I>().defaulted) return true;
      return r.fail_unplaced(
          message::invalid_length(I, message::positional_length(description.name, field_count)));
    }
    if (!Codec<MemberOf<I>>::read_json(r, out.*(field<I>().member))) {
      r.prepend_index(I);
      return false;
    }
    return true;
  }

  // ---- JSON writing ----------------------------------------------------------

  template <std::size_t... I>
  static void write_json_fields(JsonWriter& w, const T& value, std::index_sequence<I...>) {
    (write_json_field<I>(w, value), ...);
  }

  template <std::size_t I>
  static bool skipped(const MemberOf<I>& member) {
    switch (field<I>().write) {
      case WriteRule::always:
        return false;
      case WriteRule::skip_if_none:
        return detail::is_none(member);
      case WriteRule::skip_if_empty:
        return detail::is_empty(member);
      case WriteRule::never:
        return true;
    }
    // Reached just when the rule holds no named enumerator; the field is then written.
    return false;
  }

  template <std::size_t I>
  static void write_json_field(JsonWriter& w, const T& value) {
    const auto& member = value.*(field<I>().member);
    if (skipped<I>(member)) return;
    w.key(field<I>().name);
    Codec<MemberOf<I>>::write_json(w, member);
  }

  // ---- TOML ------------------------------------------------------------------

  static bool read_table(TomlContext& c, const TomlValue& value, const TomlTable& table, T& out) {
    // Mirrors read_members without a parser: the values are already built, so an unknown entry
    // needs no skipping and is passed over unless the record keeps it.
    Seen seen{};
    for (const auto& entry : table.entries()) {
      int status = read_toml_known(c, value, entry, out, seen, Indices{});
      if (status < 0) return false;
      if (status > 0) continue;
      if constexpr (Description::keeps_unknown) {
        auto& kept = out.*(description.unknown.member);
        typename std::remove_cvref_t<decltype(kept)>::mapped_type member{};
        if (!Codec<decltype(member)>::read_toml(c, entry.value, member)) {
          c.prepend_key(entry.key);
          return false;
        }
        kept.insert_or_assign(entry.key, std::move(member));
      }
    }
    return settle_toml(c, value, out, seen, Indices{});
  }

  template <std::size_t... I>
  static int read_toml_known(TomlContext& c, const TomlValue& table, const TomlTable::Entry& entry, T& out,
                             Seen& seen, std::index_sequence<I...>) {
    int status = 0;
    (void)((field<I>().matches(entry.key) ? (status = read_toml_field<I>(c, table, entry, out, seen), true)
                                          : false) ||
           ...);
    return status;
  }

  template <std::size_t I>
  static int read_toml_field(TomlContext& c, const TomlValue& table, const TomlTable::Entry& entry, T& out,
                             Seen& seen) {
    // TOML itself forbids repeating a key in a table, so this arises when a field's name and an
    // alias, or two aliases, both appear. The error is placed at the whole table, not at the
    // entry.
    if (seen[I]) {
      c.fail(message::duplicate_field(field<I>().name), table);
      return -1;
    }
    seen[I] = true;
    if (!Codec<MemberOf<I>>::read_toml(c, entry.value, out.*(field<I>().member))) {
      c.prepend_key(entry.key);
      return -1;
    }
    return 1;
  }

  template <std::size_t... I>
  static bool settle_toml(TomlContext& c, const TomlValue& table, T& out, const Seen& seen,
                          std::index_sequence<I...>) {
    return (settle_toml_one<I>(c, table, out, seen[I]) && ...);
  }

  template <std::size_t I>
  static bool settle_toml_one(TomlContext& c, const TomlValue& table, T& out, bool seen) {
    if (seen || field<I>().defaulted) return true;
    if constexpr (detail::is_optional_v<MemberOf<I>>) {
      (out.*(field<I>().member)).reset();
      return true;
    } else {
      return c.fail(message::missing_field(field<I>().name), table);
    }
  }

  // The length is checked after the elements, so a bad element among the first field_count is
  // reported in preference to an array that is too long.
  static bool read_array(TomlContext& c, const TomlValue& value, const TomlArray& array, T& out) {
    if (!read_toml_elements(c, value, array, out, Indices{})) return false;
    if (array.size() <= field_count) return true;
    return c.fail(message::invalid_length(array.size(), "fewer elements in array"), value);
  }

  template <std::size_t... I>
  static bool read_toml_elements(TomlContext& c, const TomlValue& value, const TomlArray& array, T& out,
                                 std::index_sequence<I...>) {
    return (read_toml_element<I>(c, value, array, out) && ...);
  }

  template <std::size_t I>
  static bool read_toml_element(TomlContext& c, const TomlValue& value, const TomlArray& array, T& out) {
    // The array's size is known up front, so the index comparison replaces the ended flag of the
    // JSON path; the rule for fields past the end is the same.
    if (I >= array.size()) {
      if (field<I>().defaulted) return true;
      return c.fail(message::invalid_length(I, message::positional_length(description.name, field_count)),
                    value);
    }
    if (!Codec<MemberOf<I>>::read_toml(c, array[I], out.*(field<I>().member))) {
      c.prepend_index(I);
      return false;
    }
    return true;
  }

  template <std::size_t... I>
  static bool write_toml_fields(TomlContext& c, const T& value, TomlTable& table, std::index_sequence<I...>) {
    return (write_toml_field<I>(c, value, table) && ...);
  }

  template <std::size_t I>
  static bool write_toml_field(TomlContext& c, const T& value, TomlTable& table) {
    // is_none is asked about each member that its write rule does not skip, whatever the type, so
    // it has to accept members that are not optional too.
    const auto& member = value.*(field<I>().member);
    // TOML has no null: an empty optional is always left out.
    if (skipped<I>(member) || detail::is_none(member)) return true;
    TomlValue converted;
    if (!Codec<MemberOf<I>>::write_toml(c, member, converted)) {
      c.prepend_key(field<I>().name);
      return false;
    }
    // Stored under the field's name, never an alias, so a record read through an alias is written
    // back under the main key.
    table.insert_or_assign(std::string(field<I>().name), std::move(converted));
    return true;
  }
};

// Adds nothing of its own: the concept selects this specialization for classes with a static
// describe(), and the static functions are inherited from RecordCodec.
template <DescribedRecord T>
struct Codec<T> : RecordCodec<T> {};

}  // namespace quorval::records
