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
#include "quorval/fileio/io.hpp"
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

std::expected<void, SecretStoreError> prepare_dir(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::unexpected(failure(SecretStoreErrorKind::Io, error_text(error)));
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

  std::string key(kMasterKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return std::unexpected(failure(SecretStoreErrorKind::Key, "secret.key gen: random source failed"));
  }

  // Exclusive creation makes concurrent first uses agree on one key: the
  // loser reads the winner's file. An existing key is never replaced.
  auto fd = quorval::fileio::open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) {
    const std::error_code error = fd.error();
    if (error != std::errc::file_exists) {
      return std::unexpected(failure(SecretStoreErrorKind::Io, "create secret.key: " + error_text(error)));
    }
    auto winner = file_io::read(path);
    if (!winner)
      return std::unexpected(
          failure(SecretStoreErrorKind::Io, "read secret.key: " + error_text(winner.error())));
    if (winner->size() != kMasterKeyBytes)
      return std::unexpected(failure(SecretStoreErrorKind::Key, "secret.key has wrong length"));
    return *winner;
  }
  auto written = quorval::fileio::write_all(fd->get(), key);
  if (written) written = quorval::fileio::close_fd(std::move(*fd));
  if (!written)
    return std::unexpected(
        failure(SecretStoreErrorKind::Io, "write secret.key: " + error_text(written.error())));
  restrict(path, 0600);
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
