#pragma once

#include <string_view>

namespace quorval::mqtt {

// Whether `text` is well-formed UTF-8 without U+0000, as every MQTT text
// field must be: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_mqtt_utf8(std::string_view text);

}  // namespace quorval::mqtt
