/*
 * Prepares resolved attachments for a prompt: it names cache files, builds data URLs, and fits the
 * entries into the message text or an image list. The entries are variants, and each function
 * picks the alternatives it handles and passes over the rest. Local files can have their URL
 * mentions rewritten to cache paths, local files and remote links that go unmentioned can be
 * listed at the end, and images are split into payload and MIME type. The message is edited in
 * place, so the order of the two editing functions affects the result.
 */
#include "runtime/attachments/prompt_attachments.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "config/home_tree.hpp"
#include "core/siphash.hpp"
#include "core/text.hpp"

namespace keshd::runtime::attachments {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to uint8_t comes first because char may be signed, and a byte from 0x80 up would
    // otherwise spread its sign over the other bits.
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes may be left, padded with zero bits and then with "=". A lone "M" (0x4D) gives
  // the indexes 19 and 16, so "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Both file forms: what the message may mention and where the file is.
struct FileView {
  // The two references point into the entry the view was made from, so the entries must outlive
  // the view.
  const std::string& reference;
  std::string location;
  const std::string& file_name;
};

// A local file is located by its cached path and a remote link by its own location; other entries
// give no view.
std::optional<FileView> file_view(const ResolvedEntry& entry) {
  if (const auto* local = std::get_if<ResolvedLocalFile>(&entry)) {
    return FileView{local->reference, text::path_text(local->cached_path), local->file_name};
  }
  if (const auto* remote = std::get_if<ResolvedRemoteLink>(&entry)) {
    return FileView{remote->reference, remote->location, remote->file_name};
  }
  return std::nullopt;
}

// The payload and MIME type of a base64 data URL; none for any other text.
std::optional<std::pair<std::string, std::string>> split_base64_data_url(std::string_view url) {
  constexpr std::string_view kPrefix = "data:";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = url.substr(kPrefix.size(), comma - kPrefix.size());
  const std::string_view payload = url.substr(comma + 1);

  // Walks the parts between semicolons. For "data:image/png;base64,AAAA" the first part is the
  // MIME type, the second sets the flag, and the result is "AAAA" with "image/png". The flag must
  // match exactly, while the MIME type is trimmed.
  bool base64_part = false;
  std::string_view first;
  bool first_seen = false;
  std::size_t start = 0;
  while (true) {
    const auto semicolon = header.find(';', start);
    const std::string_view part = header.substr(
        start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start);
    if (!first_seen) {
      first = text::trim(part);
      first_seen = true;
    }
    if (part == "base64") base64_part = true;
    if (semicolon == std::string_view::npos) break;
    start = semicolon + 1;
  }
  // "data:;base64,AAAA" ends here, as it names no type.
  if (!base64_part || first.empty() || payload.empty()) return std::nullopt;
  return std::pair{std::string(payload), std::string(first)};
}

}  // namespace

// The query is cut before the dot is sought, so "a/B.PNG?v=1.2" gives "a/B.PNG" and "png". Without
// a dot the whole path, lowercased, stands in for the extension.
PathAndExt path_and_ext(std::string_view reference) {
  const std::string_view path = reference.substr(0, reference.find('?'));
  const auto dot = path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  return {std::string(path), text::ascii_lower(extension)};
}

// A path ending in a slash gives an empty name.
std::string filename_from_path(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The comparison is exact, so the extension must already be lowercase, as path_and_ext returns it.
std::string_view mime_from_ext(std::string_view extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTable{{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"md", "text/plain"},
  }};
  for (const auto& [ext, mime] : kTable) {
    if (ext == extension) return mime;
  }
  return "application/octet-stream";
}

// The list matches the extensions that mime_from_ext maps to an image type; a new image format
// belongs in both.
bool is_image_extension(std::string_view extension) {
  static constexpr std::array<std::string_view, 10> kImages{"jpg", "jpeg", "png", "gif",  "webp",
                                                            "bmp", "svg",  "ico", "heic", "heif"};
  for (std::string_view image : kImages) {
    if (image == extension) return true;
  }
  return false;
}

std::string format_data_url(std::string_view mime_type, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime_type, base64(bytes));
}

// Reads up to the first semicolon, so "data:image/png;base64,AAAA" gives "image/png". Without a
// semicolon, everything after the prefix is returned.
std::string data_url_mime(std::string_view data_url) {
  std::string_view rest = data_url;
  if (rest.starts_with("data:")) rest.remove_prefix(5);
  return std::string(rest.substr(0, rest.find(';')));
}

// Slashes and dots in the session id become "_" too, so the name stays one path component:
// "a/../b" gives "a____b".
std::filesystem::path attachment_cache_dir(const Layout& layout, std::string_view session_id) {
  std::string name;
  name.reserve(session_id.size());
  for (char c : session_id) {
    // One "_" per character: the continuation bytes of a UTF-8 sequence add none.
    if (is_ascii_alnum(c)) {
      name.push_back(c);
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      // A lead byte such as 0xC3 in a two-byte letter gives the "_"; the 0xA9 that follows it is
      // skipped.
      name.push_back('_');
    }
  }
  return config::home_tree::active_state_dir(layout) / "attachments" / name;
}

std::filesystem::path local_cache_path(const Layout& layout, std::string_view session_id,
                                       std::string_view reference, std::string_view file_name) {
  // Fragment and query are left out of the key, so a link whose query changes between messages
  // still maps to the same cached file.
  std::string_view key = reference.substr(0, reference.find('#'));
  key = key.substr(0, key.find('?'));
  // The hasher's arguments and the extra byte written after the key both shape the file name;
  // changing either would make existing cache files unreachable under their references.
  siphash::Hasher hasher(siphash::Key{0, 0}, 1, 3);
  hasher.write(key);
  hasher.write(std::string_view("\xFF", 1));
  // The hex text is not padded, so this takes the leading digits, at most eight.
  const std::string digits = fmt::format("{:x}", hasher.finish()).substr(0, 8);
  return attachment_cache_dir(layout, session_id) / fmt::format("{}_{}", digits, file_name);
}

// Only the exact form "(url: reference)" is rewritten; a bare mention of the reference stays as it
// is.
void substitute_in_message(std::string& message, const std::vector<ResolvedEntry>& entries) {
  for (const ResolvedEntry& entry : entries) {
    const auto* local = std::get_if<ResolvedLocalFile>(&entry);
    if (local == nullptr) continue;
    const std::string from = "(url: " + local->reference + ")";
    if (message.find(from) == std::string::npos) continue;
    replace_all(message, from, "(path: " + text::path_text(local->cached_path) + ")");
  }
}

// The search is for the reference, not the cached path. A local file whose reference vanished from
// the message through substitute_in_message therefore counts as unreferenced if this runs
// afterwards.
void append_unreferenced(std::string& message, const std::vector<ResolvedEntry>& entries) {
  // Collected before anything is appended, since a line already added could contain a later
  // entry's reference and hide that entry.
  std::vector<FileView> unreferenced;
  for (const ResolvedEntry& entry : entries) {
    auto view = file_view(entry);
    if (view && message.find(view->reference) == std::string::npos) unreferenced.push_back(std::move(*view));
  }
  if (unreferenced.empty()) return;
  message += "\n\nAttachments:\n";
  for (const FileView& view : unreferenced)
    message += fmt::format("{}: {}\n", view.file_name, view.location);
}

std::vector<PromptImage> pi_prompt_images(const std::vector<ResolvedEntry>& entries) {
  std::vector<PromptImage> images;
  for (const ResolvedEntry& entry : entries) {
    const auto* image = std::get_if<ResolvedImage>(&entry);
    if (image == nullptr) continue;
    // The type written in the data URL wins over the entry's own mime_type, which is used only
    // when the URL cannot be split; the text is then passed on whole.
    if (auto split = split_base64_data_url(image->data_url)) {
      images.push_back({.data = std::move(split->first), .mime_type = std::move(split->second)});
    } else {
      images.push_back({.data = image->data_url, .mime_type = image->mime_type});
    }
  }
  return images;
}

}  // namespace keshd::runtime::attachments
