/*
 * Turns a skill folder into a manifest of hash, size, modification time and execute flag per file,
 * and serialises, digests or compares that manifest. build_manifest takes its paths from the
 * package index, so ignored files and symlinks stay out. package_digest hashes the compact JSON,
 * while origin.json embeds the pretty form; both writers emit the same members in the same order.
 * inspect works the other way round and checks a recorded manifest against the folder as it is
 * now.
 */
#include "quorval/skillpack/manifest.hpp"

#include <openssl/evp.h>

#include <array>
#include <limits>
#include <memory>

#include "json_text.hpp"
#include "posix_file.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/skillpack/package_index.hpp"

namespace quorval::skillpack::manifest {
namespace {

namespace fs = std::filesystem;

// Lets unique_ptr release the context through OpenSSL, which allocated it; plain delete would be
// wrong for this opaque type.
struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  // Finalises the context, so call it once, after the last update. Each byte gives two lowercase
  // digits, high half first: 0xAF becomes "af", and the 32 digest bytes become 64 characters.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx_;
};

// One execute bit for owner, group or others is enough: mode 0744 counts as executable, 0644 does
// not.
bool is_exec(const struct stat& metadata) {
  return (metadata.st_mode & 0111) != 0;
}

// `level` is the depth of the closing brace; members sit one level deeper. At level 2 the members
// get 6 spaces and the brace 4. The opening brace follows the key on the caller's line, so it gets
// no indent.
std::expected<void, IoError> append_managed_file_pretty(std::string& out, const ManagedFile& file,
                                                        int level) {
  out.push_back('{');
  append_newline_indent(out, level + 1);
  out += "\"sha256\": ";
  if (auto written = append_json_string(out, file.sha256); !written) return written;
  out.push_back(',');
  append_newline_indent(out, level + 1);
  out += "\"size\": " + std::to_string(file.size) + ",";
  append_newline_indent(out, level + 1);
  out += "\"mtimeMs\": " + std::to_string(file.mtime_ms) + ",";
  append_newline_indent(out, level + 1);
  out += file.exec ? "\"exec\": true" : "\"exec\": false";
  append_newline_indent(out, level);
  out.push_back('}');
  return {};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

// Hashes in chunks, so memory use does not grow with the file. An error part way through discards
// the partial hash.
std::expected<std::string, IoError> file_sha256(const fs::path& file) {
  auto opened = fileio::open_regular(file);
  if (!opened) return std::unexpected(io_error_of(opened.error()));
  Sha256 sha;
  std::array<char, 256 * 1024> buffer;
  while (true) {
    auto got = fileio::read_some(opened->fd.get(), buffer);
    if (!got) return std::unexpected(IoError::from_code(got.error()));
    // A read of zero bytes marks the end of the file; an empty file therefore yields the hash of
    // empty input.
    if (*got == 0) return sha.hex();
    sha.update(buffer.data(), *got);
  }
}

// Whole milliseconds since the epoch, with the rest cut off: 12 s and 345678901 ns give 12345.
// Times before 1970 give 0.
std::uint64_t mtime_ms(const struct stat& metadata) {
  const auto seconds = metadata.st_mtim.tv_sec;
  if (seconds < 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto whole = static_cast<std::uint64_t>(seconds);
  const auto millis = static_cast<std::uint64_t>(metadata.st_mtim.tv_nsec) / 1'000'000;
  // Tests by division before multiplying, because whole * 1000 + millis could wrap around; a time
  // too large for 64 bits also gives 0.
  if (whole > (kMax - millis) / 1000) return 0;
  return whole * 1000 + millis;
}

fs::path to_native(std::string_view manifest_path) {
  return fs::path(manifest_path);
}

// Keeps just the publishable files of the index; its ignored and unpublishable lists are dropped
// here.
std::expected<std::vector<std::string>, IoError> list_managed_paths(const fs::path& root) {
  auto index = package_index::build_package_index(root);
  if (!index) return std::unexpected(index.error());
  return std::move(index->files);
}

// A path that is gone or is not a regular file is left out without an error, so the result can
// hold fewer entries than `paths`. A file that is there but cannot be hashed fails the whole
// build.
std::expected<Manifest, IoError> build_manifest_for(const fs::path& root,
                                                    const std::vector<std::string>& paths) {
  Manifest manifest;
  for (const std::string& path : paths) {
    const fs::path file = root / to_native(path);
    const auto metadata = lstat_path(file);
    if (!metadata || !S_ISREG(metadata->st_mode)) continue;
    auto hash = file_sha256(file);
    if (!hash) return std::unexpected(hash.error());
    manifest[path] = ManagedFile{
        .sha256 = std::move(*hash),
        .size = static_cast<std::uint64_t>(metadata->st_size),
        .mtime_ms = mtime_ms(*metadata),
        .exec = is_exec(*metadata),
    };
  }
  return manifest;
}

std::expected<Manifest, IoError> build_manifest(const fs::path& root) {
  auto paths = list_managed_paths(root);
  if (!paths) return std::unexpected(paths.error());
  return build_manifest_for(root, *paths);
}

// package_digest hashes exactly these bytes, so a change to spacing, member names or member order
// changes every digest. An empty manifest gives "{}".
std::expected<std::string, IoError> write_manifest_compact(const Manifest& manifest) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, file] : manifest) {
    if (!first) out.push_back(',');
    first = false;
    if (auto written = append_json_string(out, path); !written) return std::unexpected(written.error());
    out += ":{\"sha256\":";
    if (auto written = append_json_string(out, file.sha256); !written)
      return std::unexpected(written.error());
    out += ",\"size\":" + std::to_string(file.size);
    out += ",\"mtimeMs\":" + std::to_string(file.mtime_ms);
    out += file.exec ? ",\"exec\":true}" : ",\"exec\":false}";
  }
  out.push_back('}');
  return out;
}

// `indent` is the depth of the line holding the opening brace. With indent 1, as origin.json uses,
// paths get 4 spaces, their members 6 and the final brace 2. The early return keeps an empty
// manifest on one line.
std::expected<std::string, IoError> write_manifest_pretty(const Manifest& manifest, int indent) {
  if (manifest.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [path, file] : manifest) {
    if (!first) out.push_back(',');
    first = false;
    append_newline_indent(out, indent + 1);
    if (auto written = append_json_string(out, path); !written) return std::unexpected(written.error());
    out += ": ";
    if (auto written = append_managed_file_pretty(out, file, indent + 1); !written) {
      return std::unexpected(written.error());
    }
  }
  append_newline_indent(out, indent);
  out.push_back('}');
  return out;
}

std::expected<std::string, IoError> package_digest(const fs::path& root) {
  auto manifest = build_manifest(root);
  if (!manifest) return std::unexpected(manifest.error());
  auto json = write_manifest_compact(*manifest);
  // Callers see a plain I/O error code here; the message still tells what could not be written.
  if (!json) return std::unexpected(IoError{std::make_error_code(std::errc::io_error), json.error().message});
  return std::string(kDigestPrefix) + sha256_hex(*json);
}

// Sorts differences into changed, missing and added. An absent manifest and an empty one both give
// NoManifest, since there is nothing to compare with.
DirtyState inspect(const fs::path& root, const std::optional<Manifest>& manifest) {
  if (!manifest || manifest->empty()) return NoManifest{};
  const auto ignore = package_index::PackIgnore::load(root);
  Dirty dirty;
  for (const auto& [path, recorded] : *manifest) {
    // The rules in the folder today decide, so a recorded file that is now ignored is neither
    // changed nor missing.
    if (ignore.is_ignored(path, false)) continue;
    const fs::path file = root / to_native(path);
    const auto metadata = lstat_path(file);
    if (!metadata) {
      dirty.missing.push_back(path);
      continue;
    }
    // A different file type or execute flag already settles the verdict, so no hash is needed.
    if (!S_ISREG(metadata->st_mode) || is_exec(*metadata) != recorded.exec) {
      dirty.changed.push_back(path);
      continue;
    }
    const auto size = static_cast<std::uint64_t>(metadata->st_size);
    // Above the threshold, equal size and time stand in for the hash, which saves reading large
    // files. Files at or below it are hashed even when both agree.
    if (recorded.size > kHashShortcutThreshold && recorded.size == size &&
        mtime_ms(*metadata) == recorded.mtime_ms) {
      continue;
    }
    const auto hash = file_sha256(file);
    // A file that cannot be read counts as changed, because its content cannot be shown to match.
    if (!hash || *hash != recorded.sha256) dirty.changed.push_back(path);
  }
  // The first loop sees recorded paths only; new files turn up by listing the folder again.
  // Ignored files are not in that list and so are not reported as added.
  if (auto current = list_managed_paths(root)) {
    for (std::string& path : *current) {
      if (!manifest->contains(path)) dirty.added.push_back(std::move(path));
    }
  }
  if (dirty.changed.empty() && dirty.missing.empty() && dirty.added.empty()) return Clean{};
  return dirty;
}

}  // namespace quorval::skillpack::manifest
