#pragma once

// Typed JSON and TOML records with the system's reader error texts. See
// describe.hpp for declaring a record, json.hpp and toml.hpp for reading
// and writing whole documents, and json_value.hpp for order-preserving JSON
// values (which brings in nlohmann::json).

#include "quorval/records/codec.hpp"
#include "quorval/records/describe.hpp"
#include "quorval/records/error.hpp"
#include "quorval/records/json.hpp"
#include "quorval/records/ordered_map.hpp"
#include "quorval/records/toml.hpp"
#include "quorval/records/toml_value.hpp"
