#pragma once

// How a field's values are spelled in C++ and which codec of the wire
// runtime reads and writes them.

#include <string>

#include "model.hpp"

namespace google::protobuf {
class FieldDescriptor;
}

namespace quorval::protogen {

// The C++ type of one value of the field (a list element, a map value).
std::string value_type(const google::protobuf::FieldDescriptor& field, bool boxed);

// The codec of a scalar or enumeration field, prefixed with `ns`
// ("::quorval::proto::" in headers, "wire::" in sources).
std::string scalar_codec(const google::protobuf::FieldDescriptor& field, const std::string& ns);

// The codec of a map value: a scalar codec or MessageCodec<...>.
std::string map_value_codec(const google::protobuf::FieldDescriptor& value, bool boxed,
                            const std::string& ns);

// The type of the struct member that holds the field.
std::string member_type(const Member& member, const FilePlan& plan);

// The default initializer of a singular scalar member (" = 0", "{}"), or "".
std::string member_initializer(const Member& member);

// The C++ condition under which a singular scalar differs from its default.
std::string not_default_condition(const google::protobuf::FieldDescriptor& field, const std::string& name);

}  // namespace quorval::protogen
