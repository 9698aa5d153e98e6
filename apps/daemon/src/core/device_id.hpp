#pragma once

// The device identifier: one stable text naming the machine a daemon runs on,
// the same across restarts and updates, and computed by the same rules in the
// desktop program.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace keshd::device_id {

// The namespace of the name-based identifier. The desktop program uses the
// same bytes, so both programs derive the same identifier on one machine.
inline constexpr std::array<std::uint8_t, 16> kNamespace = {0xd2, 0xc8, 0x07, 0x52, 0x46, 0xf6, 0x46, 0x0f,
                                                            0xb3, 0x40, 0xc7, 0x95, 0xc1, 0xf1, 0x46, 0x1a};

// "linux": the text before the colon in the name the identifier is derived
// from.
inline constexpr const char* kPlatformUuidPrefix = "linux";

// Where one computation looks, in order.
struct Sources {
  std::optional<std::string> env_override;                    // KESHD_DEVICE_ID
  std::filesystem::path id_file;                              // device-id in the daemon home
  std::function<std::optional<std::string>()> platform_uuid;  // the machine's own identifier
};

// One computation: the override, else the stored file, else the name-based
// identifier of the platform UUID, else a random one. A derived or invented
// identifier is stored in `id_file`; a failure to store it is ignored.
std::string compute_device_id(const Sources& sources);

// The version-5 UUID of "<platform>:<platform uuid>" in kNamespace, lower-case
// and hyphenated.
std::string name_based_id(std::string_view platform_uuid);

}  // namespace keshd::device_id
