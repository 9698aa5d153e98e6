#include "config/secret_store.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/atomic_file.hpp"
#include "config/crypto_blob.hpp"
#include "config/file_io.hpp"
#include "core/error.hpp"
#include "core/private_dir.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/fileio/lock.hpp"
#include "quorval/records/json.hpp"

namespace keshd::config::secret_store {
namespace {

namespace fs = std::filesystem;
namespace file_io = config::file_io;

constexpr std::size_t kMasterKeyBytes = 32;

std::string error_text(const std::error_code& error) {
  return os_error_text(error);
}

// Creates the state directory and makes it owner-only.
SecretStoreError failure(SecretStoreErrorKind kind, std::string message) {
  return SecretStoreError{.kind = kind, .message = std::move(message)};
}

bool random_fill(std::string& bytes) {
  return RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) == 1;
}

bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Puts `key` at `path` durably: written to a fresh temporary file, fsynced,
// then linked into place, so the name only ever shows the whole key and an
// existing key is never replaced (`replace_short` drops the short one first),
// and the folder fsynced so the name survives a power cut with its bytes.
std::expected<void, std::error_code> place_key(const fs::path& path, std::string_view key,
                                               bool replace_short) {
  std::string suffix(6, '\0');
  if (!random_fill(suffix)) return std::unexpected(std::make_error_code(std::errc::io_error));
  std::string name = path.filename().string() + ".tmp-";
  for (unsigned char c : suffix)
    name += "0123456789abcdef"[c >> 4], name += "0123456789abcdef"[c & 15];
  const fs::path temp = path.parent_path() / name;

  auto fd = quorval::fileio::open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto written = quorval::fileio::write_all(fd->get(), key);
  if (written) written = quorval::fileio::sync_fd(fd->get());
  if (written) written = quorval::fileio::close_fd(std::move(*fd));
  if (written && replace_short && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    written = std::unexpected(last_error());
  if (written && ::link(temp.c_str(), path.c_str()) != 0) written = std::unexpected(last_error());
  ::unlink(temp.c_str());
  if (!written) return written;
  if (auto folder = quorval::fileio::open_fd(path.parent_path(), O_RDONLY | O_DIRECTORY)) {
    (void)quorval::fileio::sync_fd(folder->get());
  }
  return {};
}

std::expected<void, SecretStoreError> prepare_dir(const fs::path& dir) {
  if (const std::error_code error = private_dir::create(dir))
    return std::unexpected(failure(SecretStoreErrorKind::Io, error_text(error)));
  restrict(dir, 0700);
  return {};
}

}  // namespace

void restrict(const fs::path& path, unsigned mode) {
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

fs::path SecretStore::state_dir(std::string_view team) const {
  return layout_.team_state_dir(team);
}

fs::path SecretStore::secrets_path(std::string_view team) const {
  return state_dir(team) / "secrets.enc";
}

std::expected<std::string, SecretStoreError> SecretStore::master_key(std::string_view team) const {
  const fs::path dir = state_dir(team);
  const fs::path path = dir / "secret.key";
  if (auto existing = file_io::read(path); existing && existing->size() == kMasterKeyBytes) return *existing;

  if (auto prepared = prepare_dir(dir); !prepared) return std::unexpected(prepared.error());
  // One creator at a time, so that concurrent first uses agree on one key
  // and a short key is only ever replaced by one of them.
  auto lock = quorval::fileio::FileLock::acquire(dir / "secret.key.lock");
  if (!lock)
    return std::unexpected(failure(SecretStoreErrorKind::Io, "lock secret.key: " + error_text(lock.error())));

  auto existing = file_io::read(path);
  if (existing && existing->size() == kMasterKeyBytes) return *existing;
  if (!existing && existing.error() != std::errc::no_such_file_or_directory)
    return std::unexpected(
        failure(SecretStoreErrorKind::Io, "read secret.key: " + error_text(existing.error())));
  if (existing) {
    // A short key (a creation cut off before its bytes reached the disk)
    // sealed nothing, so it is replaced while no secrets.enc exists; with
    // one, it stays for the user to restore.
    const bool replaceable = existing->size() < kMasterKeyBytes && !present(secrets_path(team));
    if (!replaceable)
      return std::unexpected(failure(SecretStoreErrorKind::Key, "secret.key has wrong length"));
  }

  std::string key(kMasterKeyBytes, '\0');
  if (!random_fill(key)) {
    return std::unexpected(failure(SecretStoreErrorKind::Key, "secret.key gen: random source failed"));
  }
  if (auto placed = place_key(path, key, existing.has_value()); !placed)
    return std::unexpected(
        failure(SecretStoreErrorKind::Io, "write secret.key: " + error_text(placed.error())));
  return key;
}

std::expected<TeamSecrets, SecretStoreError> SecretStore::load(std::string_view team) const {
  auto sealed = file_io::read(secrets_path(team));
  if (!sealed && sealed.error() == std::errc::no_such_file_or_directory) return TeamSecrets{};
  if (!sealed)
    return std::unexpected(failure(SecretStoreErrorKind::Io, "read secrets: " + error_text(sealed.error())));

  auto key = master_key(team);
  if (!key) return std::unexpected(key.error());
  auto plaintext = crypto_blob::decrypt_blob(*sealed, *key);
  if (!plaintext) return std::unexpected(failure(SecretStoreErrorKind::Sealed, plaintext.error()));
  auto record = quorval::records::from_json<TeamSecrets>(*plaintext);
  if (!record)
    return std::unexpected(
        failure(SecretStoreErrorKind::Record, "parse secrets: " + record.error().to_string()));
  return std::move(*record);
}

std::expected<void, SecretStoreError> SecretStore::save(std::string_view team,
                                                        const TeamSecrets& record) const {
  auto key = master_key(team);
  if (!key) return std::unexpected(key.error());
  auto sealed = crypto_blob::encrypt_blob(quorval::records::to_json(record), *key);
  if (!sealed) return std::unexpected(failure(SecretStoreErrorKind::Sealed, sealed.error()));
  if (auto prepared = prepare_dir(state_dir(team)); !prepared) return std::unexpected(prepared.error());

  // Replaced as a whole, so a reader never meets a half-written file.
  const fs::path path = secrets_path(team);
  if (auto written = config::atomic_file::write(path, *sealed); !written) {
    return std::unexpected(
        failure(SecretStoreErrorKind::Io, "write secrets: " + error_text(written.error())));
  }
  restrict(path, 0600);
  return {};
}

}  // namespace keshd::config::secret_store
