// JPEG through libjpeg-turbo. libjpeg reports a fatal error by calling
// error_exit, whose default prints to stderr and ends the process; here it
// keeps the message and jumps back to the one function that set the jump;
// no object with a destructor is alive wherever libjpeg may jump from. Warnings (corrupt data that the
// library papers over, as a truncated scan) are not printed and do not stop
// the decoding.

#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "runtime/attachments/image_decoders.hpp"

namespace keshd::runtime::attachments {
namespace {

// A progressive image may repeat its scans without end, and every scan
// passes over the whole image. Encoders write about ten.
constexpr int kMaxScans = 100;
// libjpeg's own memory: a progressive image keeps every coefficient, two
// bytes for each of three components per pixel at the largest size allowed
// (so a four-component one that large is refused).
constexpr long kMaxLibraryMemory = static_cast<long>(kMaxImagePixels * 3 * 2 + (16 << 20));

struct ErrorManager {
  jpeg_error_mgr library{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

ErrorManager& manager_of(j_common_ptr cinfo) {
  // `library` is the first member, and libjpeg hands back the pointer it was given.
  return *reinterpret_cast<ErrorManager*>(cinfo->err);
}

[[noreturn]] void fail(j_common_ptr cinfo) {
  ErrorManager& manager = manager_of(cinfo);
  (*cinfo->err->format_message)(cinfo, manager.message);
  std::longjmp(manager.jump, 1);
}

void stay_quiet(j_common_ptr) {}

void limit_scans(j_common_ptr cinfo) {
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompress->input_scan_number <= kMaxScans) return;
  ErrorManager& manager = manager_of(cinfo);
  std::snprintf(manager.message, sizeof manager.message, "JPEG has more than %d scans", kMaxScans);
  std::longjmp(manager.jump, 1);
}

// Adobe's CMYK, as libjpeg hands it out (inverted: 255 is no ink), to RGB.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, JDIMENSION width) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const unsigned k = cmyk[3];
    for (int c = 0; c < 3; ++c)
      rgb[c] = static_cast<std::uint8_t>((cmyk[c] * k + 127) / 255);
  }
}

struct Decoding {
  Decoding() = default;
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;
  // Also when the creation failed or never ran: libjpeg then frees nothing.
  ~Decoding() { jpeg_destroy_decompress(&cinfo); }

  jpeg_decompress_struct cinfo{};
  ErrorManager errors;
  jpeg_progress_mgr progress{};
  std::string_view bytes;
  RgbImage image;
  std::vector<std::uint8_t> cmyk_row;
  std::string refusal;  // a reason of our own, when the size or layout is refused
};

// Everything libjpeg may jump out of happens here; the state lives in the caller.
bool run(Decoding& d) {
  if (setjmp(d.errors.jump) != 0) return false;
  jpeg_create_decompress(&d.cinfo);  // clears all but the error manager
  d.cinfo.mem->max_memory_to_use = kMaxLibraryMemory;
  d.progress.progress_monitor = limit_scans;
  d.cinfo.progress = &d.progress;
  jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char*>(d.bytes.data()),
               static_cast<unsigned long>(d.bytes.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  if (auto size = check_image_size(d.cinfo.image_width, d.cinfo.image_height); !size) {
    d.refusal = size.error();
    return false;
  }
  const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&d.cinfo);
  if (d.cinfo.output_components != (cmyk ? 4 : 3)) {
    d.refusal = "unexpected JPEG colour layout";
    return false;
  }
  const JDIMENSION width = d.cinfo.output_width;
  d.image.width = static_cast<int>(width);
  d.image.height = static_cast<int>(d.cinfo.output_height);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  d.image.rgb.resize(stride * d.cinfo.output_height);
  if (cmyk) d.cmyk_row.resize(static_cast<std::size_t>(width) * 4);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    std::uint8_t* row = d.image.rgb.data() + stride * d.cinfo.output_scanline;
    JSAMPROW target = cmyk ? d.cmyk_row.data() : row;
    if (jpeg_read_scanlines(&d.cinfo, &target, 1) != 1) {
      d.refusal = "JPEG data ended early";
      return false;
    }
    if (cmyk) cmyk_to_rgb(d.cmyk_row.data(), row, width);
  }
  return true;
}

}  // namespace

std::expected<RgbImage, std::string> decode_jpeg(std::string_view bytes) {
  Decoding d;
  d.bytes = bytes;
  d.cinfo.err = jpeg_std_error(&d.errors.library);
  d.errors.library.error_exit = fail;
  d.errors.library.output_message = stay_quiet;
  if (!run(d)) return std::unexpected(d.refusal.empty() ? std::string(d.errors.message) : d.refusal);
  return std::move(d.image);
}

}  // namespace keshd::runtime::attachments
