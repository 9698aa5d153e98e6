#pragma once

// The managed-file manifest of a skill pack: size, SHA-256, modification
// time and executable flag of every file that belongs to the pack, the
// pack's content digest, and the check whether an installed pack was
// changed on disk since its manifest was taken.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorval/skillpack/io_error.hpp"

namespace quorval::skillpack::manifest {

// One file of a manifest; its path is the map key.
struct ManagedFile {
  std::string sha256;  // 64 lower-case hex characters
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;  // JSON key "mtimeMs"
  bool exec = false;           // any of the execute bits 0o111
  bool operator==(const ManagedFile&) const = default;
};

// Paths relative to the pack root, "/"-separated, ordered byte-wise.
using Manifest = std::map<std::string, ManagedFile>;

// Above this size `inspect` trusts an unchanged size and time without hashing.
inline constexpr std::uint64_t kHashShortcutThreshold = 5'242'880;
inline constexpr std::string_view kDigestPrefix = "sha256:";

std::string sha256_hex(std::string_view bytes);
std::expected<std::string, IoError> file_sha256(const std::filesystem::path& file);
// Milliseconds since the epoch, truncated; 0 before the epoch or when it
// does not fit.
std::uint64_t mtime_ms(const struct stat& metadata);
std::filesystem::path to_native(std::string_view manifest_path);

// The `files` list of the pack's package index.
std::expected<std::vector<std::string>, IoError> list_managed_paths(const std::filesystem::path& root);
std::expected<Manifest, IoError> build_manifest_for(const std::filesystem::path& root,
                                                    const std::vector<std::string>& paths);
std::expected<Manifest, IoError> build_manifest(const std::filesystem::path& root);
// "sha256:" and the hex SHA-256 of the compact JSON form of build_manifest.
std::expected<std::string, IoError> package_digest(const std::filesystem::path& root);

// JSON forms of a manifest: compact (the bytes the digest covers) and
// pretty, nested at `indent` levels of two spaces (the form inside
// origin.json). Both fail only on text that is not UTF-8.
std::expected<std::string, IoError> write_manifest_compact(const Manifest& manifest);
std::expected<std::string, IoError> write_manifest_pretty(const Manifest& manifest, int indent = 0);

struct Clean {
  bool operator==(const Clean&) const = default;
};
struct NoManifest {
  bool operator==(const NoManifest&) const = default;
};
struct Dirty {
  std::vector<std::string> changed;
  std::vector<std::string> missing;
  std::vector<std::string> added;
  bool operator==(const Dirty&) const = default;
};
using DirtyState = std::variant<Clean, NoManifest, Dirty>;

// Compares the pack on disk with `manifest` under the pack's current ignore
// rules. Never fails: unreadable files count as changed.
DirtyState inspect(const std::filesystem::path& root, const std::optional<Manifest>& manifest);

}  // namespace quorval::skillpack::manifest
