#include <google/protobuf/descriptor.h>

#include <set>

#include "emit.hpp"
#include "names.hpp"
#include "types.hpp"

namespace quorval::protogen {

namespace pb = google::protobuf;

namespace {

const std::string kWire = "wire::";

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

std::string tag_text(const pb::FieldDescriptor& field) {
  return std::to_string(field.number());
}

void emit_enum(const pb::EnumDescriptor& enumeration, std::string& out) {
  const std::string& name = enumeration.name();
  out += "std::optional<std::string_view> short_name(" + name + " value) {\n";
  out += "  switch (value) {\n";
  std::set<int> seen;
  for (int i = 0; i < enumeration.value_count(); ++i) {
    const pb::EnumValueDescriptor& value = *enumeration.value(i);
    if (!seen.insert(value.number()).second) continue;  // an alias shows as the first name
    out += "    case " + name + "::" + value.name() + ":\n";
    out += "      return " + quoted(enum_short_name(value)) + ";\n";
  }
  out += "  }\n";
  out += "  return std::nullopt;\n";
  out += "}\n\n";
}

std::string map_codecs(const pb::FieldDescriptor& field, const FilePlan& plan) {
  const pb::Descriptor& entry = *field.message_type();
  return scalar_codec(*entry.map_key(), kWire) + ", " +
         map_value_codec(*entry.map_value(), plan.boxed.contains(&field), kWire);
}

// The read of one field occurrence, as an expression giving wire::Status.
std::string merge_expression(const Member& member, const FilePlan& plan) {
  const pb::FieldDescriptor& field = *member.field;
  const std::string& name = member.cpp_name;
  switch (member.rule) {
    case Rule::Singular:
      return kWire + "merge_scalar<" + scalar_codec(field, kWire) + ">(wire_type, " + name + ", in)";
    case Rule::OptionalScalar:
      return kWire + "merge_optional_scalar<" + scalar_codec(field, kWire) + ">(wire_type, " + name + ", in)";
    case Rule::RepeatedPacked:
    case Rule::RepeatedScalar:
      return kWire + "merge_repeated_scalar<" + scalar_codec(field, kWire) + ">(wire_type, " + name + ", in)";
    case Rule::OptionalMessage:
      return kWire + "merge_optional_message(wire_type, " + name + ", in, budget)";
    case Rule::RepeatedMessage:
      return kWire + "merge_repeated_message(wire_type, " + name + ", in, budget)";
    case Rule::Map:
      return kWire + "merge_map_entry<" + map_codecs(field, plan) + ">(wire_type, " + name + ", in, budget)";
    case Rule::Oneof:
      break;
  }
  return "";
}

void emit_merge_field(const MessagePlan& message_plan, const FilePlan& plan, std::string& out) {
  const std::string& name = message_plan.message->name();
  out += "wire::Status " + name +
         "::merge_field(std::uint32_t tag, wire::WireType wire_type, wire::Reader& in, int budget) {\n";
  if (message_plan.members.empty()) {
    out += "  return wire::skip_field(wire_type, tag, in, budget);\n}\n\n";
    return;
  }
  out += "  switch (tag) {\n";
  for (const Member* member : message_plan.members_by_tag()) {
    if (member->rule == Rule::Oneof) {
      const pb::OneofDescriptor& oneof = *member->oneof;
      for (int i = 0; i < oneof.field_count(); ++i) {
        const pb::FieldDescriptor& arm = *oneof.field(i);
        out += "    case " + tag_text(arm) + ":\n";
        out += "      return wire::in_field(wire::merge_oneof_arm<" + name + "::" + upper_camel(arm.name()) +
               ">(wire_type, " + member->cpp_name + ", in, budget),\n";
        out += "                            " + quoted(name) + ", " + quoted(oneof.name()) + ");\n";
      }
      continue;
    }
    out += "    case " + tag_text(*member->field) + ":\n";
    out += "      return wire::in_field(" + merge_expression(*member, plan) + ",\n";
    out += "                            " + quoted(name) + ", " + quoted(member->field->name()) + ");\n";
  }
  out += "    default:\n";
  out += "      return wire::skip_field(wire_type, tag, in, budget);\n";
  out += "  }\n}\n\n";
}

// `verb` is "len" (adds to `len`) or "write" (writes to `out`).
std::string field_statement(const Member& member, const FilePlan& plan, bool measure) {
  if (member.rule == Rule::Oneof) {
    return measure ? "len += wire::oneof_len(" + member.cpp_name + ");"
                   : "wire::write_oneof(out, " + member.cpp_name + ");";
  }
  const pb::FieldDescriptor& field = *member.field;
  const std::string& name = member.cpp_name;
  const std::string tag = tag_text(field);
  const std::string prefix = measure ? "len += wire::" : "wire::";
  const std::string out_arg = measure ? "" : "out, ";
  switch (member.rule) {
    case Rule::Singular:
      return "if (" + not_default_condition(field, name) + ") " + prefix +
             (measure ? "scalar_field_len<" : "write_scalar_field<") + scalar_codec(field, kWire) + ">(" +
             out_arg + tag + ", " + name + ");";
    case Rule::OptionalScalar:
      return "if (" + name + ") " + prefix + (measure ? "scalar_field_len<" : "write_scalar_field<") +
             scalar_codec(field, kWire) + ">(" + out_arg + tag + ", *" + name + ");";
    case Rule::OptionalMessage:
      return "if (" + name + ") " + prefix + (measure ? "message_field_len(" : "write_message_field(") +
             out_arg + tag + ", *" + name + ");";
    case Rule::RepeatedPacked:
      return prefix + (measure ? "packed_field_len<" : "write_packed_field<") + scalar_codec(field, kWire) +
             ">(" + out_arg + tag + ", " + name + ");";
    case Rule::RepeatedScalar:
      return prefix + (measure ? "repeated_field_len<" : "write_repeated_field<") +
             scalar_codec(field, kWire) + ">(" + out_arg + tag + ", " + name + ");";
    case Rule::RepeatedMessage:
      return prefix + (measure ? "repeated_message_len(" : "write_repeated_message(") + out_arg + tag + ", " +
             name + ");";
    case Rule::Map:
      return prefix + (measure ? "map_field_len<" : "write_map_field<") + map_codecs(field, plan) + ">(" +
             out_arg + tag + ", " + name + ");";
    case Rule::Oneof:
      break;
  }
  return "";
}

void emit_message(const MessagePlan& message_plan, const FilePlan& plan, std::string& out) {
  const pb::Descriptor& message = *message_plan.message;
  const std::string& name = message.name();
  out += "// ---- " + name + " ----\n\n";

  out += "std::expected<" + name + ", wire::DecodeError> " + name +
         "::decode(std::span<const std::uint8_t> bytes) {\n";
  out += "  return wire::decode_message<" + name + ">(bytes);\n}\n\n";

  out +=
      "std::expected<void, wire::EncodeError> " + name + "::encode(std::vector<std::uint8_t>& buf) const {\n";
  out += "  return wire::encode_message(*this, buf);\n}\n\n";

  if (message_plan.encode_to_bytes) {
    out += "std::vector<std::uint8_t> " + name + "::encode_to_bytes() const {\n";
    out += "  return wire::encode_to_bytes(*this, " + quoted("encode " + display_qualified(message)) +
           ");\n}\n\n";
  }

  const auto by_tag = message_plan.members_by_tag();
  out += "std::size_t " + name + "::encoded_len() const {\n";
  if (by_tag.empty()) {
    out += "  return 0;\n}\n\n";
  } else {
    out += "  std::size_t len = 0;\n";
    for (const Member* member : by_tag)
      out += "  " + field_statement(*member, plan, true) + "\n";
    out += "  return len;\n}\n\n";
  }

  if (by_tag.empty()) {
    out += "void " + name + "::encode_raw(wire::Writer&) const {}\n\n";
  } else {
    out += "void " + name + "::encode_raw(wire::Writer& out) const {\n";
    for (const Member* member : by_tag)
      out += "  " + field_statement(*member, plan, false) + "\n";
    out += "}\n\n";
  }

  out += "std::string " + name + "::debug_text() const {\n";
  out += "  return wire::DebugStruct(" + quoted(name) + ")";
  for (const auto& member : message_plan.members) {
    const std::string shown = member.rule == Rule::Oneof ? member.oneof->name() : member.field->name();
    const std::string value = member.masked ? "wire::Masked{" + member.cpp_name + "}" : member.cpp_name;
    out += "\n      .field(" + quoted(shown) + ", " + value + ")";
  }
  out += "\n      .finish();\n}\n\n";

  emit_merge_field(message_plan, plan, out);
}

}  // namespace

std::string emit_source(const FilePlan& plan) {
  const pb::FileDescriptor& file = *plan.file;
  std::string out;
  out += "// Generated by protoc-gen-quorval from " + file.name() + ". Do not edit.\n";
  out += "#include \"" + generated_header_path(file) + "\"\n\n";
  out += "namespace wire = ::quorval::proto;\n\n";
  out += "namespace " + cpp_namespace(file) + " {\n\n";
  for (int i = 0; i < file.enum_type_count(); ++i)
    emit_enum(*file.enum_type(i), out);
  for (const auto& message_plan : plan.messages)
    emit_message(message_plan, plan, out);
  out += "}  // namespace " + cpp_namespace(file) + "\n";
  return out;
}

}  // namespace quorval::protogen
