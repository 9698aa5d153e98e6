// toml++'s compiled part: consumers include the headers with
// TOML_HEADER_ONLY=0 and the definitions live here, once.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
