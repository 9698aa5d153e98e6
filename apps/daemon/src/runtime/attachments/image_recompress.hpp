#pragma once

// Large images are shrunk before they are inlined into the host's command
// line: decoded (JPEG, PNG or WebP, told apart by their content, within the
// pixel budget of image_decode.hpp), scaled to fit 2048 x 2048 with a
// triangle filter, and re-encoded as JPEG at quality 85. Other formats (BMP,
// TIFF, ...) count as undecodable and are inlined as they came. Blocking
// work: the prompt turn runs it on a worker thread, and only for images over
// 512 KiB that are not GIFs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keshd::runtime::attachments {

// The JPEG bytes when they are fewer than `input_size`; none when the image
// cannot be decoded or encoded (logged as a warning) or would not shrink.
// The caller then sends the original bytes.
std::optional<std::string> compress_image_for_prompt(std::string_view bytes, std::size_t input_size);

}  // namespace keshd::runtime::attachments
