// PNG through libpng. libpng reports a fatal error through the error
// callback, which must not return; here it keeps the message and jumps back
// to the one function that set the jump; no object with a destructor is
// alive wherever libpng may jump from. Warnings are dropped instead of printed.

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/attachments/image_decoders.hpp"

namespace keshd::runtime::attachments {
namespace {

// Text and other ancillary chunks libpng inflates are kept below this.
constexpr png_alloc_size_t kMaxChunkBytes = 8 << 20;
constexpr png_uint_32 kMaxAncillaryChunks = 1000;

struct Decoding {
  Decoding() = default;
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;
  ~Decoding() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }

  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string_view bytes;
  std::size_t offset = 0;
  RgbImage image;
  std::vector<png_bytep> rows;
  char message[200] = {};  // libpng's, filled where nothing may allocate
  std::string refusal;     // a reason of our own, when the size or layout is refused
};

Decoding& decoding_of(png_structp png) { return *static_cast<Decoding*>(png_get_error_ptr(png)); }

[[noreturn]] void fail(png_structp png, png_const_charp message) {
  Decoding& d = decoding_of(png);
  std::snprintf(d.message, sizeof d.message, "%s", message != nullptr ? message : "invalid PNG image");
  png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  Decoding& d = decoding_of(png);
  if (d.bytes.size() - d.offset < length) png_error(png, "PNG data ended early");
  std::memcpy(out, d.bytes.data() + d.offset, length);
  d.offset += length;
}

// Everything libpng may jump out of happens here; the state lives in the caller.
bool run(Decoding& d) {
  if (setjmp(png_jmpbuf(d.png)) != 0) return false;
  png_set_user_limits(d.png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(d.png, kMaxChunkBytes);
  png_set_chunk_cache_max(d.png, kMaxAncillaryChunks);
  png_set_read_fn(d.png, &d, read_bytes);
  png_read_info(d.png, d.info);
  const png_uint_32 width = png_get_image_width(d.png, d.info);
  const png_uint_32 height = png_get_image_height(d.png, d.info);
  if (auto size = check_image_size(width, height); !size) {
    d.refusal = size.error();
    return false;
  }
  // Palette, low-bit grey and 16-bit samples to 8-bit RGB; alpha, including
  // a transparency chunk, dropped.
  png_set_expand(d.png);
  png_set_strip_16(d.png);
  png_set_strip_alpha(d.png);
  png_set_gray_to_rgb(d.png);
  png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  if (png_get_rowbytes(d.png, d.info) != stride) {
    d.refusal = "unexpected PNG pixel layout";
    return false;
  }
  d.image.width = static_cast<int>(width);
  d.image.height = static_cast<int>(height);
  d.image.rgb.resize(stride * height);
  d.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    d.rows[y] = d.image.rgb.data() + stride * y;
  // The chunks after the image data are not read: the pixels are complete.
  png_read_image(d.png, d.rows.data());
  return true;
}

}  // namespace

std::expected<RgbImage, std::string> decode_png(std::string_view bytes) {
  Decoding d;
  d.bytes = bytes;
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, fail, ignore_warning);
  if (d.png == nullptr) return std::unexpected("cannot start the PNG decoder");
  d.info = png_create_info_struct(d.png);
  if (d.info == nullptr || !run(d)) {
    if (!d.refusal.empty()) return std::unexpected(d.refusal);
    return std::unexpected(d.message[0] != '\0' ? std::string(d.message) : "cannot start the PNG decoder");
  }
  return std::move(d.image);
}

}  // namespace keshd::runtime::attachments
