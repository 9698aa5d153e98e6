/*
 * Takes a new build from its manifest entry to the installed binary. check_asset_url() ties the
 * download to the manifest's origin, download() holds the answer in memory and returns it only
 * after verify() has matched size and SHA-256, and install() writes the bytes beside the target,
 * runs them once to read their version and renames them into place. install() does not check the
 * hash, so that has to happen before it is called.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#include "core/error.hpp"
#include "core/text.hpp"
#include "quorval/fileio/io.hpp"
#include "update/channel.hpp"
#include "update/fetch.hpp"

namespace keshd::update {
namespace {

namespace fs = std::filesystem;

// Room for an error page when the announced size is smaller.
constexpr std::uint64_t kErrorPageRoom = 64 * 1024;

// errno must be read before any clean-up call can change it, which is why the failure paths below
// take it ahead of their unlink.
std::error_code last_error() {
  return {errno, std::system_category()};
}

UpdateError os_failure(const std::error_code& error, std::string context) {
  return UpdateError::of(os_error_text(error)).context(std::move(context));
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  // The buffer fits the largest digest OpenSSL has; SHA-256 fills 32 bytes of it, which become 64
  // hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 becomes "a", then "7".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

// A leftover staged file is unlinked first, so the bytes go into a newly created file and not into
// whatever the old name led to.
std::expected<void, UpdateError> write_executable(const fs::path& staged, std::string_view bytes) {
  ::unlink(staged.c_str());
  auto file = quorval::fileio::open_fd(staged, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return std::unexpected(os_failure(file.error(), "create " + staged.string()));
  if (auto written = quorval::fileio::write_all(file->get(), bytes); !written) {
    return std::unexpected(os_failure(written.error(), "write " + staged.string()));
  }
  // Flushed before the later rename: otherwise a power loss could leave the binary's name on a
  // file whose contents never reached the disk.
  if (auto synced = quorval::fileio::sync_fd(file->get()); !synced) {
    return std::unexpected(os_failure(synced.error(), "write " + staged.string()));
  }
  // The descriptor has to be closed before the probe, since Linux refuses to execute a file that
  // is open for writing.
  file->reset();
  // The mode given at creation is narrowed by the umask; chmod is not, so the result is exactly
  // 0755.
  if (::chmod(staged.c_str(), 0755) != 0) {
    return std::unexpected(os_failure(last_error(), "chmod " + staged.string()));
  }
  return {};
}

std::expected<void, UpdateError> probe(const fs::path& staged, std::string_view version,
                                       const ProbeLimits& limits) {
  auto run = run_version_probe(staged, limits);
  if (!run) return std::unexpected(std::move(run.error()));
  const std::string_view expected = text::strip_leading_v(version);
  const std::string out = text::lossy_utf8(run->out);
  bool reports_version = false;
  for (std::string_view word : text::split_white_space(out)) {
    // One matching word is enough: "keshd v1.4.0" splits into "keshd" and "v1.4.0", and the second
    // equals the expected "1.4.0" once its "v" is off.
    if (text::strip_leading_v(word) == expected) reports_version = true;
  }
  // Both are required: the right version from a run that failed is refused, and so is a successful
  // run that names another version.
  if (run->success && reports_version) return {};
  return std::unexpected(UpdateError::of("the downloaded keshd does not run as " + std::string(expected) +
                                         ": `--version` exited " + run->status_text + " with " +
                                         text::debug_quoted(text::trim(out))));
}

// The previous binary is kept by a second name (a hard link) before one
// rename puts the new one in its place, so a crash at any moment leaves a
// binary at `target`.
std::expected<void, UpdateError> swap_in(const fs::path& staged, const fs::path& target,
                                         const std::function<void()>& before_swap) {
  struct stat status {};
  // lstat looks at the name itself, so even a dangling symlink counts as present. When it fails,
  // the target is taken as absent and no backup is made.
  if (::lstat(target.c_str(), &status) != 0) {
    if (before_swap) before_swap();
    if (::rename(staged.c_str(), target.c_str()) != 0) {
      const std::error_code error = last_error();
      ::unlink(staged.c_str());
      return std::unexpected(os_failure(error, "move the new binary into " + target.string()));
    }
    return {};
  }
  const fs::path backup = sibling(target, "old");
  // link() fails on an existing name, so the old backup must go first. Having none is normal at a
  // first update; only one that cannot be removed is an error.
  if (::lstat(backup.c_str(), &status) == 0 && ::unlink(backup.c_str()) != 0) {
    return std::unexpected(os_failure(last_error(), "remove the previous backup " + backup.string()));
  }
  if (::link(target.c_str(), backup.c_str()) != 0) {
    return std::unexpected(os_failure(last_error(), "move " + target.string() + " aside"));
  }
  // The backup exists and the target is still the old build, so whatever the hook does is finished
  // before the new build can be started from this path. A rename that fails afterwards does not
  // undo it.
  if (before_swap) before_swap();
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const std::error_code error = last_error();
    // The previous binary never left `target`; its second name goes too.
    ::unlink(backup.c_str());
    ::unlink(staged.c_str());
    return std::unexpected(os_failure(error, "move the new binary into " + target.string()));
  }
  return {};
}

}  // namespace

fs::path sibling(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  // The suffix is appended to the full name, so "keshd" with "old" gives "keshd.old". The
  // directory stays the same, which keeps hard links and renames within one file system.
  out.replace_filename(path.filename().string() + "." + std::string(suffix));
  return out;
}

std::expected<Asset, UpdateError> select_asset(const Manifest& manifest, std::string_view version) {
  // The platform key alone selects the build; the version serves only the error text.
  auto found = manifest.platforms.find(std::string(platform_key()));
  if (found == manifest.platforms.end()) {
    return std::unexpected(UpdateError::of("keshd " + std::string(version) + " has no build for " +
                                           std::string(platform_key())));
  }
  return found->second;
}

std::expected<void, UpdateError> check_asset_url(std::string_view manifest_url, std::string_view asset_url) {
  // Checked on its own because a matching origin is not enough: a manifest and an asset both on
  // plain http at the same remote host would match.
  if (auto allowed = ensure_transport(asset_url); !allowed) return allowed;
  auto manifest_origin = parse_origin(manifest_url);
  if (!manifest_origin) return std::unexpected(std::move(manifest_origin.error()));
  const auto asset_origin = parse_origin(asset_url);
  if (asset_origin && same_origin(*manifest_origin, *asset_origin)) return {};
  return std::unexpected(UpdateError::of("the manifest at " + std::string(manifest_url) +
                                         " points outside its own origin (" + std::string(asset_url) +
                                         "); refusing to install it"));
}

// The asset is taken by value, so the coroutine keeps its own copy while it is suspended.
boost::asio::awaitable<std::expected<std::string, UpdateError>> download(Asset asset) {
  // The listed size sets how much may be held in memory, so it is bounded before any request goes
  // out.
  if (asset.size == 0 || asset.size > kMaxAssetSize) {
    co_return std::unexpected(UpdateError::of("the manifest lists an implausible size (" +
                                              std::to_string(asset.size) + " bytes) for " + asset.url));
  }
  const std::string context = "download " + asset.url;
  quorval::transport::HttpClientOptions options;
  options.timeout = std::chrono::seconds(900);
  // The answer is refused as soon as it grows past the announced size; a
  // little room is left so that a short error page still shows its status.
  options.max_body_bytes = static_cast<std::size_t>(std::max<std::uint64_t>(asset.size, kErrorPageRoom));
  auto client = quorval::transport::HttpClient::create(std::move(options));
  if (!client) {
    co_return std::unexpected(
        UpdateError::of(client.error().display()).context("build the update HTTP client"));
  }

  const auto too_large = [&] {
    return UpdateError::of(asset.url + " is larger than the " + std::to_string(asset.size) +
                           " bytes the manifest lists");
  };
  auto response = co_await client->send(get_request(asset.url));
  if (!response) {
    const auto& error = response.error();
    if (error.kind == quorval::transport::HttpErrorKind::BodyTooLarge) co_return std::unexpected(too_large());
    co_return std::unexpected(UpdateError::of(error.display()).context(context));
  }
  // Judged before size and hash, so an error page is reported as the server's answer and not as a
  // mismatch.
  if (auto failed = status_error(*response)) co_return std::unexpected(std::move(*failed).context(context));
  // For a listed size of 10,000 bytes the client lets up to 65,536 through, so an answer of 20,000
  // gets its "larger than" message here.
  if (response->body.size() > asset.size) co_return std::unexpected(too_large());
  if (auto verified = verify(response->body, asset); !verified) co_return std::unexpected(verified.error());
  co_return std::move(response->body);
}

std::expected<void, UpdateError> verify(std::string_view bytes, const Asset& asset) {
  // Comparing sizes first names a short body for what it is and saves hashing it.
  if (bytes.size() != asset.size) {
    return std::unexpected(UpdateError::of(asset.url + ": got " + std::to_string(bytes.size()) +
                                           " bytes, the manifest lists " + std::to_string(asset.size)));
  }
  const std::string actual = sha256_hex(bytes);
  const std::string_view listed = text::trim(asset.sha256);
  // The computed digest is in lower case; the manifest may use either.
  if (iequals(actual, listed)) return {};
  return std::unexpected(UpdateError::of(asset.url + ": SHA-256 " + actual +
                                         " does not match the manifest's " + std::string(listed)));
}

std::expected<void, UpdateError> install(const fs::path& target, std::string_view bytes,
                                         std::string_view version, const ProbeLimits& limits,
                                         const std::function<void()>& before_swap) {
  // The staged name is the same for every install to this target, so two installs must not
  // overlap.
  const fs::path staged = sibling(target, "new");
  if (auto written = write_executable(staged, bytes); !written) return written;
  // Probing comes before the swap, so a build that cannot run here leaves both the target and its
  // backup untouched.
  if (auto probed = probe(staged, version, limits); !probed) {
    ::unlink(staged.c_str());
    return probed;
  }
  return swap_in(staged, target, before_swap);
}

}  // namespace keshd::update
