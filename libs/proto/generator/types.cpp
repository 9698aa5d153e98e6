/*
 * Spells out, as strings of C++ source, the type, codec, initializer and presence test that belong
 * to a proto field. The choice depends on the field's wire type and, for whole members, on the
 * rule in its plan. Value types and codecs are picked by separate switches that must stay in step:
 * the codec named for a scalar has to work on the C++ type named for it. Map members combine the
 * value spellings of the entry's key and value fields.
 */
#include "types.hpp"

#include <google/protobuf/descriptor.h>

#include "names.hpp"

namespace quorval::protogen {

namespace pb = google::protobuf;

// Encodings that differ only on the wire share one C++ type, so int32, sint32 and sfixed32 all
// give std::int32_t. The boxed flag matters for messages alone and is ignored for the other types.
std::string value_type(const pb::FieldDescriptor& field, bool boxed) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return "double";
    case pb::FieldDescriptor::TYPE_FLOAT:
      return "float";
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_SINT32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return "std::int32_t";
    case pb::FieldDescriptor::TYPE_INT64:
    case pb::FieldDescriptor::TYPE_SINT64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return "std::int64_t";
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_FIXED32:
      return "std::uint32_t";
    case pb::FieldDescriptor::TYPE_UINT64:
    case pb::FieldDescriptor::TYPE_FIXED64:
      return "std::uint64_t";
    case pb::FieldDescriptor::TYPE_BOOL:
      return "bool";
    case pb::FieldDescriptor::TYPE_STRING:
      return "std::string";
    case pb::FieldDescriptor::TYPE_BYTES:
      return "std::vector<std::uint8_t>";
    case pb::FieldDescriptor::TYPE_ENUM:
      return cpp_qualified(*field.enum_type());
    case pb::FieldDescriptor::TYPE_MESSAGE:
    case pb::FieldDescriptor::TYPE_GROUP: {
      const std::string type = cpp_qualified(*field.message_type());
      return boxed ? "::quorval::proto::Box<" + type + ">" : type;
    }
  }
  return "void";
}

// The prefix is pasted as it is, so it must bring its own "::". Here int32 and sint32 must stay
// apart although they share a C++ type, because their bytes differ: -1 takes ten bytes as int32
// and one as sint32.
std::string scalar_codec(const pb::FieldDescriptor& field, const std::string& ns) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return ns + "Double";
    case pb::FieldDescriptor::TYPE_FLOAT:
      return ns + "Float";
    case pb::FieldDescriptor::TYPE_INT32:
      return ns + "Int32";
    case pb::FieldDescriptor::TYPE_SINT32:
      return ns + "SInt32";
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return ns + "SFixed32";
    case pb::FieldDescriptor::TYPE_INT64:
      return ns + "Int64";
    case pb::FieldDescriptor::TYPE_SINT64:
      return ns + "SInt64";
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return ns + "SFixed64";
    case pb::FieldDescriptor::TYPE_UINT32:
      return ns + "UInt32";
    case pb::FieldDescriptor::TYPE_FIXED32:
      return ns + "Fixed32";
    case pb::FieldDescriptor::TYPE_UINT64:
      return ns + "UInt64";
    case pb::FieldDescriptor::TYPE_FIXED64:
      return ns + "Fixed64";
    case pb::FieldDescriptor::TYPE_BOOL:
      return ns + "Bool";
    case pb::FieldDescriptor::TYPE_STRING:
      return ns + "String";
    case pb::FieldDescriptor::TYPE_BYTES:
      return ns + "Bytes";
    case pb::FieldDescriptor::TYPE_ENUM:
      // Only the codec takes the prefix; the enumeration keeps its full name, as in
      // "wire::Enum<::a::Kind>".
      return ns + "Enum<" + cpp_qualified(*field.enum_type()) + ">";
    case pb::FieldDescriptor::TYPE_MESSAGE:
    case pb::FieldDescriptor::TYPE_GROUP:
      break;
  }
  return "void";
}

// The box becomes part of the codec's type argument, so the codec's Value is the same type that
// member_type gives the map's values.
std::string map_value_codec(const pb::FieldDescriptor& value, bool boxed, const std::string& ns) {
  if (value.type() == pb::FieldDescriptor::TYPE_MESSAGE) {
    return ns + "MessageCodec<" + value_type(value, boxed) + ">";
  }
  return scalar_codec(value, ns);
}

std::string member_type(const Member& member, const FilePlan& plan) {
  // This must come before the dereference below, because a one-of has a null field.
  if (member.rule == Rule::Oneof) return "std::optional<" + upper_camel(member.oneof->name()) + ">";
  const pb::FieldDescriptor& field = *member.field;
  // The lookup is by descriptor address and uses the member's own field. For a map that is the map
  // field, not the value field inside its entry, so the plan must record the map field.
  const bool boxed = plan.boxed.contains(&field);
  switch (member.rule) {
    case Rule::Singular:
      return value_type(field, false);
    case Rule::OptionalScalar:
    case Rule::OptionalMessage:
      return "std::optional<" + value_type(field, boxed) + ">";
    case Rule::RepeatedPacked:
    case Rule::RepeatedScalar:
    case Rule::RepeatedMessage:
      // List elements are never boxed: a std::vector member may be declared while its element type
      // is still incomplete, which std::map does not promise.
      return "std::vector<" + value_type(field, false) + ">";
    case Rule::Map: {
      const pb::Descriptor& entry = *field.message_type();
      return "std::map<" + value_type(*entry.map_key(), false) + ", " +
             value_type(*entry.map_value(), boxed) + ">";
    }
    case Rule::Oneof:
      break;
  }
  return "void";
}

// Optionals, vectors, maps and strings start empty by themselves. Numbers, bools and enumerations
// would be indeterminate in a default-initialized struct without the text returned here.
std::string member_initializer(const Member& member) {
  if (member.rule != Rule::Singular) return "";
  switch (member.field->type()) {
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
      return "";
    case pb::FieldDescriptor::TYPE_BOOL:
      return " = false";
    case pb::FieldDescriptor::TYPE_ENUM:
      // Braces give the zero value, whereas a scoped enumeration cannot be initialized with " =
      // 0".
      return "{}";
    default:
      return " = 0";
  }
}

// The name is pasted in unchanged, so it can be any expression that reaches the member: "count" of
// an integer type gives "count != 0".
std::string not_default_condition(const pb::FieldDescriptor& field, const std::string& name) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
      return "!" + name + ".empty()";
    case pb::FieldDescriptor::TYPE_BOOL:
      return name;
    case pb::FieldDescriptor::TYPE_ENUM:
      // The cast is needed because a scoped enumeration does not compare with an integer.
      return "static_cast<std::int32_t>(" + name + ") != 0";
    default:
      return name + " != 0";
  }
}

}  // namespace quorval::protogen
