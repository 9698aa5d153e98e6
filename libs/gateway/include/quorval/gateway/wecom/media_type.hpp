#pragma once

// What kind of file a byte buffer holds, and how it is named and sent.
//
// Pure functions: no I/O, no shared state, no errors. Every input, however
// malformed, has an answer. The chat channel core, the MCP send handler, the
// runtime-context attach route and WeCom's explicit file sends all use them.
//
// The extension of a name is the text after its last "."; a name without a
// "." is its own extension ("pdf" -> "pdf", "Makefile" -> "makefile" once
// lower-cased) and a name ending in "." has an empty one.

#include <optional>
#include <string>
#include <string_view>

namespace quorval::gateway::wecom {

// The MIME type of a file, never empty: the extension of `name` (when given
// and known, case-insensitively) wins over the bytes; otherwise the magic
// number of `bytes` (the whole content); otherwise "application/octet-stream".
std::string resolve_mime(std::string_view bytes, std::optional<std::string_view> name);

// The MIME type read from the first bytes: JPEG, PNG, GIF, WebP, BMP, PDF, a
// zip archive (an Office Open XML type when it is one, else
// "application/zip") or a compound file ("application/x-cfb"). Nothing for a
// buffer shorter than 4 bytes or an unknown signature.
std::optional<std::string> detect_mime_from_magic(std::string_view bytes);

// The Office Open XML type of a zip buffer, read from its local file headers
// without decompressing: an entry under "xl/", "word/" or "ppt/" decides, and
// "[content_types].xml" alone means a spreadsheet. Only the first 64 KiB and
// at most 20 headers are looked at; the sizes are taken from the local
// headers as they stand, so an entry written with a data descriptor ends the
// scan. Nothing for a buffer shorter than 30 bytes or no Office entry.
std::optional<std::string> detect_ooxml_from_zip(std::string_view bytes);

// The extension (without a dot) of an exact, case-sensitive MIME type;
// nothing for any other text, parameters included.
std::optional<std::string> ext_for_mime(std::string_view mime);

// `name` unchanged when it has an extension (a "." after its first character,
// followed by ASCII letters and digits only, at least one); otherwise `name`,
// "." and the extension of `mime` when it has one, else `name` unchanged.
std::string name_with_extension(std::string_view name, std::string_view mime);

// The WeCom media kind of a file by its name alone: "image", "voice",
// "video", or "file" for anything else.
std::string detect_media_type(std::string_view name);

}  // namespace quorval::gateway::wecom
