#pragma once

// Images for the decoding and recompression tests: real ones made from our
// own pixels with each format's own encoder, and hand-built headers and
// segments for hostile ones.

#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace keshd::runtime::attachments::fixtures {

// Pixels that compress badly, so an image of them is large.
inline std::vector<std::uint8_t> noise(int width, int height, int channels) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
  std::mt19937 random(7);
  for (auto& byte : pixels)
    byte = static_cast<std::uint8_t>(random());
  return pixels;
}

// width * height pixels of one colour.
inline std::vector<std::uint8_t> flat(int width, int height, std::vector<std::uint8_t> colour) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < width * height; ++i)
    pixels.insert(pixels.end(), colour.begin(), colour.end());
  return pixels;
}

struct PngLayout {
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;
  std::vector<std::uint8_t> transparency;  // alpha per palette entry
};

namespace detail {

struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string out;
  std::vector<png_bytep> rows;
};

inline void append_png(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngWrite*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), length);
}

inline bool write_png(PngWrite& w, int width, int height, const PngLayout& layout, std::uint8_t* samples,
                      std::size_t stride) {
  if (setjmp(png_jmpbuf(w.png)) != 0) return false;
  png_set_write_fn(w.png, &w, append_png, nullptr);
  png_set_compression_level(w.png, 1);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), layout.bit_depth,
               layout.color_type, layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty())
    png_set_PLTE(w.png, w.info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  if (!layout.transparency.empty())
    png_set_tRNS(w.png, w.info, layout.transparency.data(), static_cast<int>(layout.transparency.size()), nullptr);
  png_write_info(w.png, w.info);
  for (int y = 0; y < height; ++y)
    w.rows.push_back(samples + stride * static_cast<std::size_t>(y));
  png_write_image(w.png, w.rows.data());
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace detail

// `samples`: the rows as PNG stores them (packed below 8 bits, 16-bit
// samples big-endian), each of `samples.size() / height` bytes.
inline std::string encode_png(int width, int height, const PngLayout& layout, std::vector<std::uint8_t> samples) {
  detail::PngWrite w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  w.info = png_create_info_struct(w.png);
  const bool done = write_png(w, width, height, layout, samples.data(), samples.size() / static_cast<std::size_t>(height));
  png_destroy_write_struct(&w.png, &w.info);
  EXPECT_TRUE(done) << "libpng refused the fixture";
  return w.out;
}

inline std::string png_rgb(int width, int height, std::vector<std::uint8_t> rgb) {
  return encode_png(width, height, {}, std::move(rgb));
}

struct JpegLayout {
  J_COLOR_SPACE input = JCS_RGB;  // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
  J_COLOR_SPACE stored = JCS_UNKNOWN;  // JCS_UNKNOWN: libjpeg's default for the input
  int quality = 100;
  bool progressive = false;
};

inline std::string encode_jpeg(int width, int height, const JpegLayout& layout, std::vector<std::uint8_t> pixels) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);  // a fixture libjpeg refuses ends the test program
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = layout.input == JCS_GRAYSCALE ? 1 : layout.input == JCS_CMYK ? 4 : 3;
  cinfo.in_color_space = layout.input;
  jpeg_set_defaults(&cinfo);
  if (layout.stored != JCS_UNKNOWN) jpeg_set_colorspace(&cinfo, layout.stored);
  jpeg_set_quality(&cinfo, layout.quality, TRUE);
  if (layout.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(cinfo.input_components);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = pixels.data() + stride * cinfo.next_scanline;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

inline std::string jpeg_rgb(int width, int height, std::vector<std::uint8_t> rgb) {
  return encode_jpeg(width, height, {}, std::move(rgb));
}

inline std::string webp_lossless(int width, int height, const std::vector<std::uint8_t>& rgb) {
  std::uint8_t* encoded = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &encoded);
  std::string out(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  EXPECT_GT(size, 0u);
  return out;
}

inline void put_be16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

inline void put_be32(std::string& out, std::uint32_t value) {
  put_be16(out, value >> 16);
  put_be16(out, value & 0xFFFF);
}

inline void put_le32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// One PNG chunk, with its checksum.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string chunk;
  put_be32(chunk, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  chunk += body;
  put_be32(chunk, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return chunk;
}

// A PNG declaring an 8-bit RGB image of the given size, its image data
// empty.
inline std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", "") +
         png_chunk("IEND", "");
}

// One JPEG marker segment: FF, the code, the length, the payload.
inline std::string jpeg_segment(std::uint8_t code, std::string_view payload) {
  std::string segment = {'\xFF', static_cast<char>(code)};
  put_be16(segment, static_cast<unsigned>(payload.size() + 2));
  segment += payload;
  return segment;
}

// A baseline frame header of one grey component.
inline std::string jpeg_frame(unsigned width, unsigned height) {
  std::string sof = {'\x08'};
  put_be16(sof, height);
  put_be16(sof, width);
  sof += std::string("\x01\x01\x11\x00", 4);
  return jpeg_segment(0xC0, sof);
}

inline std::string jpeg_scan_header() { return jpeg_segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)); }

// The headers of a grey JPEG of the given size, up to its scan: enough for
// a decoder to know the size, with no entropy-coded data.
inline std::string jpeg_header(unsigned width, unsigned height) {
  return std::string("\xFF\xD8", 2) + jpeg_segment(0xDB, std::string(1, '\0') + std::string(64, '\x01')) +
         jpeg_frame(width, height) + jpeg_scan_header();
}

// A small JPEG whose Huffman table's sixteen code counts add up to more
// than the 256 symbols a table can hold.
inline std::string jpeg_with_oversized_huffman_table() {
  std::string dht = {'\x00'};  // DC table 0
  dht += std::string(16, '\x11');  // 16 x 17 = 272 codes
  dht += std::string(64, '\x00');  // fewer symbols than the counts claim
  return std::string("\xFF\xD8", 2) + jpeg_frame(8, 8) + jpeg_segment(0xC4, dht) + jpeg_scan_header() +
         std::string(16, '\x55') + std::string("\xFF\xD9", 2);
}

// A progressive JPEG whose last scan is repeated until there are `scans`
// more: each scan is a pass over the whole image.
inline std::string jpeg_with_repeated_scans(int scans) {
  const std::string image = encode_jpeg(64, 64, {.progressive = true}, noise(64, 64, 3));
  const std::size_t last_scan = image.rfind("\xFF\xDA");
  const std::size_t end = image.rfind("\xFF\xD9");
  std::string out = image.substr(0, end);
  const std::string scan = image.substr(last_scan, end - last_scan);
  for (int i = 0; i < scans; ++i)
    out += scan;
  return out + "\xFF\xD9";
}

// A WebP (lossless) header declaring the given size, without image data.
inline std::string webp_header(std::uint32_t width, std::uint32_t height) {
  std::string vp8l = {'\x2F'};
  put_le32(vp8l, (width - 1) | ((height - 1) << 14));
  vp8l.push_back('\0');  // pad to an even size
  std::string out = "RIFF";
  put_le32(out, static_cast<std::uint32_t>(4 + 8 + vp8l.size()));
  out += "WEBPVP8L";
  put_le32(out, 5);
  return out + vp8l;
}

// A Windows bitmap header declaring a 24-bit image of the given size.
inline std::string bmp_header(std::uint32_t width, std::uint32_t height, std::size_t file_size) {
  std::string out = "BM";
  put_le32(out, static_cast<std::uint32_t>(file_size));
  put_le32(out, 0);
  put_le32(out, 54);  // pixels start after the two headers
  put_le32(out, 40);
  put_le32(out, width);
  put_le32(out, height);
  out += std::string("\x01\x00\x18\x00", 4);  // one plane, 24 bits
  out += std::string(24, '\0');
  out.resize(file_size, '\x7F');
  return out;
}

}  // namespace keshd::runtime::attachments::fixtures
