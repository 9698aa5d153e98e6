#pragma once

// The JSON value of configuration files: objects keep their members in the
// order they were read or added.

#include "quorval/records/json_value.hpp"

namespace quorval::runtime_env {

using JsonValue = records::JsonValue;

// JSON equality as configuration files need it: objects are equal when they
// hold the same members whatever their order; an integer never equals a
// number written with a fraction or an exponent.
bool json_equal(const JsonValue& a, const JsonValue& b);

}  // namespace quorval::runtime_env
