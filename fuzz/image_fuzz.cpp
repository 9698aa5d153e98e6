// Arbitrary bytes through the recompression of prompt images: the format's
// own decoder within the pixel budget, then scaling and JPEG encoding of
// whatever decodes. An image may be refused, but nothing may crash, leak,
// overrun a buffer or grow past the budget's memory.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/attachments/image_recompress.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refusal logs a warning; thousands a second would drown the fuzzer's own output.
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)keshd::runtime::attachments::compress_image_for_prompt(bytes, size);
  return 0;
}
