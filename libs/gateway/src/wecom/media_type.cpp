/*
 * Works out a file's MIME type from its name and bytes, and maps types back to extensions and
 * names to media kinds. resolve_mime asks the extension table first and then
 * detect_mime_from_magic, which passes zip signatures on to detect_ooxml_from_zip for a look at
 * the entry names. The tables are searched by exact key, so the callers that accept mixed case
 * lower-case the extension first. No state is kept between calls.
 */
#include "quorval/gateway/wecom/media_type.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "quorval/types/text.hpp"

namespace quorval::gateway::wecom {
namespace {

// The three Office types are shared by both MIME tables and the zip scan, so an answer of the scan
// can be taken back to an extension by ext_for_mime.
constexpr std::string_view kSpreadsheet = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kWordProcessing =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kPresentation =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";

struct Pair {
  std::string_view key;
  std::string_view value;
};

// Keys must be lower case, since resolve_mime lower-cases the extension before it searches.
constexpr Pair kMimeByExtension[] = {
    {"md", "text/markdown"},      {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},       {"png", "image/png"},
    {"gif", "image/gif"},         {"bmp", "image/bmp"},
    {"webp", "image/webp"},       {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},   {"doc", "application/msword"},
    {"docx", kWordProcessing},    {"xls", "application/vnd.ms-excel"},
    {"xlsx", kSpreadsheet},       {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", kPresentation},      {"csv", "text/csv"},
    {"txt", "text/plain"},        {"xml", "application/xml"},
    {"json", "application/json"}, {"htm", "text/html"},
    {"html", "text/html"},        {"zip", "application/zip"},
};

// Not a plain reversal of the table above, where jpg and jpeg share a type, as do htm and html:
// here each type has one extension, jpg and html for those two.
constexpr Pair kExtensionByMime[] = {
    {"image/jpeg", "jpg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/bmp", "bmp"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
    {"text/markdown", "md"},
    {"text/plain", "txt"},
    {"text/csv", "csv"},
    {"text/html", "html"},
    {"application/pdf", "pdf"},
    {"application/xml", "xml"},
    {"application/zip", "zip"},
    {"application/json", "json"},
    {"application/msword", "doc"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {kSpreadsheet, "xlsx"},
    {kWordProcessing, "docx"},
    {kPresentation, "pptx"},
};

// svg has no row, so detect_media_type answers "file" for it although its MIME type is an image
// type.
constexpr Pair kMediaKindByExtension[] = {
    {"jpg", "image"},  {"jpeg", "image"}, {"png", "image"}, {"gif", "image"}, {"bmp", "image"},
    {"webp", "image"}, {"mp3", "voice"},  {"amr", "voice"}, {"wav", "voice"}, {"ogg", "voice"},
    {"m4a", "voice"},  {"aac", "voice"},  {"mp4", "video"}, {"mov", "video"}, {"avi", "video"},
    {"mkv", "video"},  {"wmv", "video"},
};

template <std::size_t N>
std::optional<std::string_view> lookup(const Pair (&table)[N], std::string_view key) {
  for (const auto& row : table) {
    if (row.key == key) return row.value;
  }
  return std::nullopt;
}

// For "a.tar.gz" rfind gives 5 and the result is "gz". For a trailing dot, dot + 1 equals the
// size, which substr accepts and answers with an empty view.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Stricter than extension_of: a leading dot alone (".env") or a suffix with
// other characters ("plan-1.2-final") is not an extension worth keeping.
bool has_extension(std::string_view name) {
  // Searching from index 1 passes over the dot of ".env" but finds the second one of ".env.local".
  // Once a dot is found here, the rfind below cannot return npos.
  if (name.find('.', 1) == std::string_view::npos) return false;
  const std::string_view suffix = name.substr(name.rfind('.') + 1);
  if (suffix.empty()) return false;
  for (const char c : suffix) {
    if (!is_ascii_alnum(c)) return false;
  }
  return true;
}

// Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
// bits. The caller must make sure that at + 1 lies inside the view.
std::uint32_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

// The low half comes first: "PK\x03\x04" gives 0x4B50 | 0x0403 << 16 = 0x04034B50.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return le16(bytes, at) | le16(bytes, at + 2) << 16;
}

// An entry name decides when it is the folder itself or lies below it.
bool in_folder(std::string_view name, std::string_view folder) {
  // The size is compared before the index is used, so the character after the folder is read only
  // when there is one. "xl" and "xl/a.xml" pass; "xlsx/a.xml" fails on the 's'.
  return name.starts_with(folder) && (name.size() == folder.size() || name[folder.size()] == '/');
}

}  // namespace

std::string resolve_mime(std::string_view bytes, std::optional<std::string_view> name) {
  if (name) {
    // ASCII lower-casing gives the same answers as full Unicode lower-casing
    // here: every key is ASCII, and the only characters whose full lower case
    // is ASCII are U+212A KELVIN SIGN ('k', in no key) and U+0130 (whose full
    // lower case keeps a combining dot, so it never equals a key).
    if (const auto mime = lookup(kMimeByExtension, ascii_lowercase(extension_of(*name)))) {
      return std::string(*mime);
    }
  }
  // Reached for an unknown extension as well as for no name: "report" with PNG bytes is image/png.
  if (auto mime = detect_mime_from_magic(bytes)) return std::move(*mime);
  return "application/octet-stream";
}

std::optional<std::string> detect_mime_from_magic(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  // None of the signatures holds a zero byte, so plain literals are compared in full.
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("GIF8")) return "image/gif";
  // RIFF is a container for several formats, so the tag at offset 8 has to decide. The size test
  // also keeps substr from throwing on a buffer shorter than 8 bytes.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (bytes.starts_with("BM")) return "image/bmp";
  if (bytes.starts_with("%PDF")) return "application/pdf";
  if (bytes.starts_with("PK\x03\x04") || bytes.starts_with("PK\x05\x06") || bytes.starts_with("PK\x07\x08")) {
    // Only a buffer that opens with a local file header can get an Office answer; for the other
    // two signatures the scan stops at once.
    if (auto office = detect_ooxml_from_zip(bytes)) return std::move(*office);
    return "application/zip";
  }
  if (bytes.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return "application/x-cfb";
  return std::nullopt;
}

std::optional<std::string> detect_ooxml_from_zip(std::string_view bytes) {
  constexpr std::size_t kHeaderSize = 30;
  constexpr std::size_t kWindow = 65'536;
  constexpr int kMaxHeaders = 20;
  constexpr std::uint32_t kLocalHeader = 0x04034B50;

  const std::string_view window = bytes.substr(0, kWindow);
  bool content_types_seen = false;
  // 64-bit offsets: a 32-bit compressed size added to an offset must not wrap
  // back into the window. The loop's test also turns away a buffer shorter
  // than one header.
  std::uint64_t offset = 0;
  for (int examined = 0; examined < kMaxHeaders && offset + kHeaderSize <= window.size(); ++examined) {
    const auto at = static_cast<std::size_t>(offset);
    if (le32(window, at) != kLocalHeader) break;
    // The fields end at offset 29 of the header, so the loop's bounds test covers these reads.
    const std::uint64_t name_length = le16(window, at + 26);
    const std::uint64_t extra_length = le16(window, at + 28);
    const std::uint64_t compressed_size = le32(window, at + 18);
    // A name cut off by the window is not judged by its visible part. The scan ends, and content
    // types seen earlier still count.
    if (offset + kHeaderSize + name_length > window.size()) break;

    const std::string_view raw_name = window.substr(at + kHeaderSize, static_cast<std::size_t>(name_length));
    // A name that is not UTF-8 is passed over, but its sizes still lead to the next header.
    if (types::text::is_valid_utf8(raw_name)) {
      const std::string name = ascii_lowercase(raw_name);
      if (in_folder(name, "xl")) return std::string(kSpreadsheet);
      if (in_folder(name, "word")) return std::string(kWordProcessing);
      if (in_folder(name, "ppt")) return std::string(kPresentation);
      // Only noted, because a later "word/" or "ppt/" entry must still be able to decide.
      if (name == "[content_types].xml") content_types_seen = true;
    }
    // A header at 0 with a 19-byte name, no extra field and 8 bytes of data puts the next one at
    // 30 + 19 + 0 + 8 = 57.
    offset += kHeaderSize + name_length + extra_length + compressed_size;
  }
  if (content_types_seen) return std::string(kSpreadsheet);
  return std::nullopt;
}

std::optional<std::string> ext_for_mime(std::string_view mime) {
  if (const auto extension = lookup(kExtensionByMime, mime)) return std::string(*extension);
  return std::nullopt;
}

std::string name_with_extension(std::string_view name, std::string_view mime) {
  // The stricter test means that a bare "pdf" has no extension here, though resolve_mime reads it
  // as one; with application/pdf it becomes "pdf.pdf".
  if (!has_extension(name)) {
    if (const auto extension = ext_for_mime(mime)) {
      std::string out(name);
      out += '.';
      out += *extension;
      return out;
    }
  }
  return std::string(name);
}

std::string detect_media_type(std::string_view name) {
  if (const auto kind = lookup(kMediaKindByExtension, ascii_lowercase(extension_of(name)))) {
    return std::string(*kind);
  }
  return "file";
}

}  // namespace quorval::gateway::wecom
