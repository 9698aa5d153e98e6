/*
 * Checks a proto3 schema and reduces it to the FilePlan that the emitters print. plan_file first
 * rejects unsupported constructs across the file, then lets Orderer settle the declaration order
 * and the boxed fields, and last builds the members of each message, applies masks and checks
 * names. The first problem found stops the work with a text in `error`, and the plan may then be
 * partly filled. The plan points at descriptors without owning them, so it must not outlive them.
 */
#include "model.hpp"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <map>

#include "names.hpp"

namespace quorval::protogen {

namespace pb = google::protobuf;

// Gives the order used for the merge switch, the length and the writing, while `members` itself
// keeps declaration order. The pointers refer into `members`, so they go stale once that vector is
// changed or destroyed.
std::vector<const Member*> MessagePlan::members_by_tag() const {
  std::vector<const Member*> ordered;
  for (const auto& member : members)
    ordered.push_back(&member);
  // Tags are unique, so a plain sort is stable enough.
  std::sort(ordered.begin(), ordered.end(),
            [](const Member* a, const Member* b) { return a->first_tag < b->first_tag; });
  return ordered;
}

namespace {

bool is_packable(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
    case pb::FieldDescriptor::TYPE_GROUP:
      return false;
    default:
      return true;
  }
}

// The order of the tests matters: a map field is also a repeated message field, and a message
// field also has presence, so the narrower case must be taken first. What reaches Singular has no
// presence, so the emitted code writes it only when it differs from its default.
Rule rule_of(const pb::FieldDescriptor& field) {
  if (field.is_map()) return Rule::Map;
  if (field.is_repeated()) {
    if (field.type() == pb::FieldDescriptor::TYPE_MESSAGE) return Rule::RepeatedMessage;
    return is_packable(field) ? Rule::RepeatedPacked : Rule::RepeatedScalar;
  }
  if (field.type() == pb::FieldDescriptor::TYPE_MESSAGE) return Rule::OptionalMessage;
  if (field.has_presence()) return Rule::OptionalScalar;
  return Rule::Singular;
}

bool check_message(const pb::Descriptor& message, std::string& error) {
  const std::string where = message.full_name() + ": ";
  for (int i = 0; i < message.nested_type_count(); ++i) {
    // A map field brings its own nested entry type, which has a map key; a nested type without one
    // was declared in the schema.
    if (!message.nested_type(i)->map_key()) {
      error = where + "nested message declarations are not supported; declare " +
              message.nested_type(i)->name() + " at file level";
      return false;
    }
  }
  if (message.enum_type_count() != 0) {
    error = where + "nested enum declarations are not supported; declare " + message.enum_type(0)->name() +
            " at file level";
    return false;
  }
  if (message.extension_count() != 0 || message.extension_range_count() != 0) {
    error = where + "extensions are not supported";
    return false;
  }
  for (int i = 0; i < message.field_count(); ++i) {
    const pb::FieldDescriptor& field = *message.field(i);
    if (field.type() == pb::FieldDescriptor::TYPE_GROUP) {
      error = where + "group fields are not supported";
      return false;
    }
    if (field.real_containing_oneof() != nullptr && field.type() != pb::FieldDescriptor::TYPE_MESSAGE) {
      error = where + "one-of arm " + field.name() + " must be a message";
      return false;
    }
  }
  return true;
}

// Members in declaration order; a one-of takes the place of its first arm.
std::vector<Member> members_of(const pb::Descriptor& message) {
  std::vector<Member> members;
  std::set<const pb::OneofDescriptor*> seen;
  for (int i = 0; i < message.field_count(); ++i) {
    const pb::FieldDescriptor& field = *message.field(i);
    // A proto3 `optional` field sits in a synthetic one-of, for which real_containing_oneof gives
    // null, so it goes on to rule_of like an ordinary field.
    if (const pb::OneofDescriptor* oneof = field.real_containing_oneof()) {
      if (!seen.insert(oneof).second) continue;
      Member member;
      member.rule = Rule::Oneof;
      member.oneof = oneof;
      member.cpp_name = cpp_identifier(oneof->name());
      member.first_tag = static_cast<std::uint32_t>(field.number());
      // The lowest arm number places the one-of in tag order, whichever arm is declared first:
      // arms 7 and 4 give 4.
      for (int arm = 0; arm < oneof->field_count(); ++arm) {
        member.first_tag =
            std::min(member.first_tag, static_cast<std::uint32_t>(oneof->field(arm)->number()));
      }
      members.push_back(member);
      continue;
    }
    Member member;
    member.rule = rule_of(field);
    member.field = &field;
    member.cpp_name = cpp_identifier(field.name());
    member.first_tag = static_cast<std::uint32_t>(field.number());
    members.push_back(member);
  }
  return members;
}

// Fields are encoded in ascending tag order with a one-of at its set arm's
// tag; that holds as long as no other field's tag falls between the arms.
bool check_oneof_ranges(const pb::Descriptor& message, std::string& error) {
  for (int i = 0; i < message.real_oneof_decl_count(); ++i) {
    // Descriptors list synthetic one-ofs after the real ones, so indexes below
    // real_oneof_decl_count reach just the real ones.
    const pb::OneofDescriptor& oneof = *message.oneof_decl(i);
    int low = oneof.field(0)->number();
    int high = low;
    for (int arm = 0; arm < oneof.field_count(); ++arm) {
      low = std::min(low, oneof.field(arm)->number());
      high = std::max(high, oneof.field(arm)->number());
    }
    for (int f = 0; f < message.field_count(); ++f) {
      const pb::FieldDescriptor& field = *message.field(f);
      if (field.real_containing_oneof() == &oneof) continue;
      // Arms 2 and 5 reject a field numbered 3 but accept 1 or 6. A one-of with a single arm has
      // low equal to high and rejects nothing.
      if (field.number() > low && field.number() < high) {
        error = message.full_name() + ": field " + field.name() + " lies between the arms of one-of " +
                oneof.name() + "; keep one-of arms in a tag range of their own";
        return false;
      }
    }
  }
  return true;
}

// Member and nested type names of the struct must not collide.
bool check_names(const pb::Descriptor& message, const std::vector<Member>& members, std::string& error) {
  // Maps each name in the struct's scope to what holds it, for the error text. It starts with the
  // generated operations, so a field named debug_text is refused; encode_to_bytes is reserved even
  // in messages that don't get that operation.
  std::map<std::string, std::string> taken = {
      {"decode", "an operation"},      {"encode", "an operation"},     {"encode_to_bytes", "an operation"},
      {"encoded_len", "an operation"}, {"debug_text", "an operation"}, {"merge_field", "an operation"},
      {"encode_raw", "an operation"},
  };
  auto claim = [&](const std::string& name, const std::string& what) {
    auto [it, inserted] = taken.emplace(name, what);
    if (inserted) return true;
    error = message.full_name() + ": the name " + name + " of " + what + " is already " + it->second;
    return false;
  };
  for (const auto& member : members) {
    if (!claim(member.cpp_name, "a field")) return false;
    if (member.rule != Rule::Oneof) continue;
    if (!claim(upper_camel(member.oneof->name()), "a one-of type")) return false;
    for (int arm = 0; arm < member.oneof->field_count(); ++arm) {
      if (!claim(upper_camel(member.oneof->field(arm)->name()), "a one-of arm")) return false;
    }
  }
  return true;
}

// The message a field holds by value (optional message, one-of arm, map
// value), or through a list; null for scalars.
const pb::Descriptor* held_message(const pb::FieldDescriptor& field, bool& by_value) {
  // A map is also repeated, so it must be tested before the list case below. Its value counts as
  // held by value, which lets a map that leads back to its own message be boxed.
  if (field.is_map()) {
    const pb::FieldDescriptor* value = field.message_type()->map_value();
    by_value = true;
    return value->type() == pb::FieldDescriptor::TYPE_MESSAGE ? value->message_type() : nullptr;
  }
  if (field.type() != pb::FieldDescriptor::TYPE_MESSAGE) return nullptr;
  by_value = !field.is_repeated();
  return field.message_type();
}

// Depth-first over the messages of the file: every message is declared after
// those it holds, and a field that leads back to a message still being
// visited holds it in a Box (a list may hold a message not yet complete).
class Orderer {
 public:
  Orderer(const pb::FileDescriptor& file, FilePlan& plan) : file_(file), plan_(plan) {}

  std::vector<const pb::Descriptor*> run() {
    for (int i = 0; i < file_.message_type_count(); ++i)
      visit(*file_.message_type(i));
    return order_;
  }

 private:
  enum class Mark { Unvisited, Visiting, Done };

  // If A holds an optional B and B an optional A, visiting A goes down to B, finds A still
  // Visiting, boxes B's field and finishes B first, giving the order B, A.
  void visit(const pb::Descriptor& message) {
    // The first lookup of a message inserts a zero mark, which is Unvisited because that is the
    // first enumerator.
    if (marks_[&message] != Mark::Unvisited) return;
    marks_[&message] = Mark::Visiting;
    for (int i = 0; i < message.field_count(); ++i) {
      const pb::FieldDescriptor& field = *message.field(i);
      bool by_value = false;
      const pb::Descriptor* held = held_message(field, by_value);
      // Messages of other files are not declared here, and imports can't be circular, so they
      // never lead back to this file.
      if (held == nullptr || held->file() != &file_) continue;
      if (marks_[held] == Mark::Visiting) {
        // The key is the field of the holding message, for a map the map field itself and not its
        // value, because the emitter looks it up that way.
        if (by_value) plan_.boxed.insert(&field);
        continue;
      }
      visit(*held);
    }
    marks_[&message] = Mark::Done;
    order_.push_back(&message);
  }

  const pb::FileDescriptor& file_;
  FilePlan& plan_;
  std::map<const pb::Descriptor*, Mark> marks_;
  std::vector<const pb::Descriptor*> order_;
};

}  // namespace

bool plan_file(const pb::FileDescriptor& file, const Options& options, FilePlan& plan, std::string& error) {
  plan.file = &file;
  if (file.syntax() != pb::FileDescriptor::SYNTAX_PROTO3) {
    error = file.name() + ": only proto3 files are supported";
    return false;
  }
  if (file.package().empty()) {
    error = file.name() + ": a package is required (it becomes the C++ namespace)";
    return false;
  }
  if (file.service_count() != 0 || file.extension_count() != 0) {
    error = file.name() + ": services and extensions are not supported";
    return false;
  }
  for (int i = 0; i < file.message_type_count(); ++i) {
    const pb::Descriptor& message = *file.message_type(i);
    if (!check_message(message, error) || !check_oneof_ranges(message, error)) return false;
  }

  Orderer orderer(file, plan);
  for (const pb::Descriptor* message : orderer.run()) {
    MessagePlan message_plan;
    message_plan.message = message;
    message_plan.members = members_of(*message);
    message_plan.encode_to_bytes = options.encode_to_bytes.contains(message->full_name());
    for (auto& member : message_plan.members) {
      // A one-of member has no field and is passed over. In the emitted source a mask changes just
      // debug_text, where the value is wrapped; encoding still writes the real string.
      if (member.field == nullptr || !options.masked.contains(member.field->full_name())) continue;
      if (member.rule != Rule::Singular || member.field->type() != pb::FieldDescriptor::TYPE_STRING) {
        error = member.field->full_name() + ": only a singular string field can be masked";
        return false;
      }
      member.masked = true;
    }
    if (!check_names(*message, message_plan.members, error)) return false;
    plan.messages.push_back(std::move(message_plan));
  }
  return true;
}

}  // namespace quorval::protogen
