#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
class EnumDescriptor;
class EnumValueDescriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace quorval::protogen {

// "create_session" -> "CreateSession"; "IN_PROGRESS" -> "InProgress".
std::string upper_camel(std::string_view snake);

// "AgentCapabilityKind" -> "AGENT_CAPABILITY_KIND".
std::string screaming_snake(std::string_view camel);

// The value name without the enumeration's prefix, in upper camel case:
// AGENT_STATUS_IDLE of AgentStatus -> "Idle"; HUMAN of ActorType -> "Human".
std::string enum_short_name(const google::protobuf::EnumValueDescriptor& value);

// A field or type name made safe as a C++ identifier (keywords get a "_").
std::string cpp_identifier(std::string_view name);

// Package "a.b" -> "a::b".
std::string cpp_namespace(const google::protobuf::FileDescriptor& file);

// "::kesh::Envelope".
std::string cpp_qualified(const google::protobuf::Descriptor& message);
std::string cpp_qualified(const google::protobuf::EnumDescriptor& enumeration);

// "kesh::Envelope" as encode-to-bytes names the message.
std::string display_qualified(const google::protobuf::Descriptor& message);

// "kesh/envelope.proto" -> "quorval/proto/kesh/envelope.pb.hpp" (and .pb.cpp).
std::string generated_header_path(const google::protobuf::FileDescriptor& file);
std::string generated_source_path(const google::protobuf::FileDescriptor& file);

}  // namespace quorval::protogen
