#pragma once

// The leaf operations that turn a prompt's attachment references (URLs,
// paths, data URLs) into what the agent host receives (module
// prompt_attachments). The prompt turn resolves each reference into a
// ResolvedEntry with these, then rewrites the prompt text and lists the
// images for the host's "prompt" command.
//
// None of them fails on odd input: a reference without "?", ".", "/" or "#"
// still yields a path, an extension, a file name and a cache name.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/layout.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::runtime::attachments {

// An image sent inline: its data URL (a reference that was a data URL stays
// as it is) and MIME type.
struct ResolvedImage {
  std::string mime_type;
  std::string data_url;
  bool operator==(const ResolvedImage&) const = default;
};

// A file fetched into the session's attachment cache; the agent reads it by path.
struct ResolvedLocalFile {
  std::string reference;
  std::filesystem::path cached_path;  // absolute
  std::string file_name;
  std::string mime_type;
  bool operator==(const ResolvedLocalFile&) const = default;
};

// A file that could not be fetched; the agent gets the reference itself.
struct ResolvedRemoteLink {
  std::string reference;
  std::string location;  // the reference again
  std::string file_name;
  std::string mime_type;
  bool operator==(const ResolvedRemoteLink&) const = default;
};

using ResolvedEntry = std::variant<ResolvedImage, ResolvedLocalFile, ResolvedRemoteLink>;

struct PathAndExt {
  std::string path;       // the reference up to its first "?"
  std::string extension;  // after the path's last ".", lower-case; the whole path without a "."
  bool operator==(const PathAndExt&) const = default;
};

PathAndExt path_and_ext(std::string_view reference);

// After the last "/" (all of it without one; empty when it ends in "/").
std::string filename_from_path(std::string_view path);

// The MIME type of a lower-case extension; application/octet-stream for any
// extension outside the table.
std::string_view mime_from_ext(std::string_view extension);

// jpg, jpeg, png, gif, webp, bmp, svg, ico, heic, heif: fetched and sent
// inline rather than cached as files.
bool is_image_extension(std::string_view extension);

// "data:<mime>;base64,<standard base64 with padding>".
std::string format_data_url(std::string_view mime_type, std::string_view bytes);

// The MIME type a data URL names: after "data:" up to the first ";" (or the end).
std::string data_url_mime(std::string_view data_url);

// <active team state dir>/attachments/<session id, every character that is
// not an ASCII letter or digit made "_">.
std::filesystem::path attachment_cache_dir(const Layout& layout, std::string_view session_id);

// The cache file of a reference: "<8 hex digits>_<file name>" in the
// session's cache directory. The digits hash the reference without its
// fragment and query, so one URL maps to one file whatever its query, while
// equal file names from different URLs stay apart.
std::filesystem::path local_cache_path(const Layout& layout, std::string_view session_id,
                                       std::string_view reference, std::string_view file_name);

// Every "(url: <reference>)" of a cached file becomes "(path: <cached path>)".
void substitute_in_message(std::string& message, const std::vector<ResolvedEntry>& entries);

// Lists the files the message does not mention (after substitution) under
// "Attachments:", one "<file name>: <location>" line each. Images never.
void append_unreferenced(std::string& message, const std::vector<ResolvedEntry>& entries);

// One image object of the host's prompt command.
struct PromptImage {
  std::string type = "image";
  std::string data;
  std::string mime_type;
  bool operator==(const PromptImage&) const = default;

  static constexpr auto describe() {
    namespace r = quorval::records;
    using R = PromptImage;
    return r::record("PromptImage", r::field("type", &R::type), r::field("data", &R::data),
                     r::field("mimeType", &R::mime_type));
  }
};

// One object per image entry, in order: a base64 data URL split into its
// payload and MIME type, anything else sent whole with the entry's MIME type.
std::vector<PromptImage> pi_prompt_images(const std::vector<ResolvedEntry>& entries);

}  // namespace keshd::runtime::attachments
