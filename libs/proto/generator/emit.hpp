#pragma once

#include <string>

#include "model.hpp"

namespace quorval::protogen {

// The header: enumerations, then the message structs in plan order.
std::string emit_header(const FilePlan& plan);

// The source: the operations of every message and enumeration.
std::string emit_source(const FilePlan& plan);

}  // namespace quorval::protogen
