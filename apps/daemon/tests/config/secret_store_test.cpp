/*
 * Checks how a team's secrets are sealed on disk and opened again. A save makes secret.key if
 * there is none, turns the record into JSON and seals it into secrets.enc beside the key; a load
 * goes the other way. The tests act through one store and then look at the two files directly, or
 * put damaged files there first and compare the error. Each test has a temporary home of its own,
 * so the order of the tests does not matter.
 */
#include "config/secret_store.hpp"
#include "fakes/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/crypto_blob.hpp"
#include "quorval/fileio/fault.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config::secret_store {
namespace {

namespace fs = std::filesystem;

using test_files::mode_of;
using test_files::read_file;
using test_files::write_file;

class SecretStoreTest : public ::testing::Test {
 protected:
  // Must stay the first member: store_ and state_ are initialised from it, and members are
  // initialised in the order they are declared.
  quorval::testing::TempHome temp_;
  SecretStore store_{Layout(temp_.keshd_home())};
  fs::path state_ = temp_.keshd_home() / "teams/t1/state";

  // Leaves oss_team_secret unset and names the wecom entry before the discord one, so that the
  // plaintext test can see both the null and the sorting.
  TeamSecrets sample() const {
    TeamSecrets record;
    record.user_jwt = "jwt-1";
    record.channel_secrets = {{"channels.wecom.bots[B1].secret", "s1"}, {"channels.discord.bot_token", "d"}};
    return record;
  }
  // Seals a plaintext the way the store does, under the team's key.
  void seal_plaintext(const std::string& plaintext) {
    // Creates the key if the team has none yet, so a test may call this helper before any save. A
    // failed ASSERT leaves only the helper; the calling test runs on.
    auto key = store_.master_key("t1");
    ASSERT_TRUE(key);
    write_file(state_ / "secrets.enc", *crypto_blob::encrypt_blob(plaintext, *key));
  }
};

TEST_F(SecretStoreTest, LoadWithoutFilesIsEmptyAndCreatesNothing) {
  auto record = store_.load("t1");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, TeamSecrets{});
  // Not even the home directory may appear: reading must leave no trace on a machine that has
  // never stored a secret.
  EXPECT_FALSE(fs::exists(temp_.keshd_home()));
}

TEST_F(SecretStoreTest, SaveSealsOwnerOnlyFilesThatLoadBack) {
  ASSERT_TRUE(store_.save("t1", sample()));
  EXPECT_EQ(mode_of(state_), 0700u);
  EXPECT_EQ(mode_of(state_ / "secret.key"), 0600u);
  EXPECT_EQ(mode_of(state_ / "secrets.enc"), 0600u);
  EXPECT_EQ(read_file(state_ / "secret.key").size(), 32u);

  const std::string sealed = read_file(state_ / "secrets.enc");
  // The header is the four letters and one byte 01. It stays readable, while the search below
  // shows that the token does not.
  EXPECT_EQ(sealed.substr(0, 5), std::string("KSHC\x01"));
  EXPECT_EQ(sealed.find("jwt-1"), std::string::npos);

  EXPECT_EQ(store_.load("t1"), sample());
}

TEST_F(SecretStoreTest, PlaintextIsCompactJsonWithEveryKeyInOrder) {
  ASSERT_TRUE(store_.save("t1", sample()));
  // Opened by hand with the raw content of secret.key: the file holds the 32 key bytes themselves,
  // without any text encoding.
  auto opened =
      crypto_blob::decrypt_blob(read_file(state_ / "secrets.enc"), read_file(state_ / "secret.key"));
  // An unset secret is written as null instead of being left out, and the channel entries come in
  // byte order, so "channels.discord" precedes "channels.wecom" although sample() names them the
  // other way round.
  EXPECT_EQ(opened,
            R"({"ossTeamSecret":null,"userJwt":"jwt-1","channelSecrets":{"channels.discord.bot_token":"d",)"
            R"("channels.wecom.bots[B1].secret":"s1"}})");
}

TEST_F(SecretStoreTest, EverySaveUsesTheSameKeyAndAFreshNonce) {
  ASSERT_TRUE(store_.save("t1", sample()));
  const std::string key = read_file(state_ / "secret.key");
  const std::string first = read_file(state_ / "secrets.enc");
  ASSERT_TRUE(store_.save("t1", sample()));
  EXPECT_EQ(read_file(state_ / "secret.key"), key);
  // The record and the key are the same, so only a new nonce can make the bytes differ. AES-GCM
  // loses its protection when a nonce is used twice under one key.
  EXPECT_NE(read_file(state_ / "secrets.enc"), first);
}

TEST_F(SecretStoreTest, JsonIsReadLeniently) {
  // An unknown key is skipped and an absent one reads as unset; a key given twice, further down,
  // is still refused.
  seal_plaintext(R"({"channelSecrets":{"k":"v"},"extra":true})");
  auto record = store_.load("t1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->oss_team_secret, std::nullopt);
  EXPECT_EQ(record->user_jwt, std::nullopt);
  EXPECT_EQ(record->channel_secrets, (std::map<std::string, std::string>{{"k", "v"}}));

  seal_plaintext(R"({"userJwt":"a","userJwt":"b"})");
  EXPECT_EQ(store_.load("t1").error().message.substr(0, 15), "parse secrets: ");
}

// Only a missing secrets.enc is the empty record: reading anything else as
// empty would let the next save drop the secrets that could not be read.
TEST_F(SecretStoreTest, AnUnreadableRecordIsAnErrorNotTheEmptyRecord) {
  ASSERT_TRUE(store_.save("t1", sample()));
  fs::remove(state_ / "secrets.enc");
  // A directory under the file's name makes the read fail with EISDIR, which is 21 on Linux.
  // Unlike a missing permission bit, this also works when the tests run as root.
  fs::create_directories(state_ / "secrets.enc");
  auto record = store_.load("t1");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind, SecretStoreErrorKind::Io);
  EXPECT_EQ(record.error().message, "read secrets: Is a directory (os error 21)");
}

// Only a missing secrets.enc is the empty record: a file that cannot be read
// is an error, so no caller saves a record that drops the stored secrets.
TEST_F(SecretStoreTest, AnUnreadableSecretsFileIsAnErrorNotTheEmptyRecord) {
  ASSERT_TRUE(store_.save("t1", sample()));
  const std::string sealed = read_file(state_ / "secrets.enc");
  {
    quorval::fileio::fault::ScopedFault fault(quorval::fileio::fault::Call::Read, EIO);
    auto loaded = store_.load("t1");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, SecretStoreErrorKind::Io);
    EXPECT_EQ(loaded.error().message, "read secrets: Input/output error (os error 5)");
  }
  EXPECT_EQ(read_file(state_ / "secrets.enc"), sealed);

  fs::remove(state_ / "secrets.enc");
  fs::create_directory(state_ / "secrets.enc");
  auto loaded = store_.load("t1");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, SecretStoreErrorKind::Io);
}

TEST_F(SecretStoreTest, DamagedFilesGiveTheirErrors) {
  ASSERT_TRUE(store_.save("t1", sample()));
  write_file(state_ / "secrets.enc", "PK\x03\x04 plain text");
  // The four bytes found are printed in decimal: 'P' is 80, 'K' is 75, then 3 and 4.
  EXPECT_EQ(store_.load("t1").error().message, "crypto: invalid magic: expected KSHC, got [80, 75, 3, 4]");
  EXPECT_EQ(store_.load("t1").error().kind, SecretStoreErrorKind::Sealed);

  // A well-formed blob under another key passes the check of the magic and fails only when it is
  // decrypted. Just the prefix is compared, since the detail after it is not part of what is
  // tested.
  write_file(state_ / "secrets.enc", *crypto_blob::encrypt_blob("{}", std::string(32, 'z')));
  EXPECT_EQ(store_.load("t1").error().message.substr(0, 32), "crypto: AES-GCM decrypt failed: ");

  // This one decrypts, but an array is not a record, so the kind is Record and not Sealed.
  seal_plaintext("[1, 2]");
  EXPECT_EQ(store_.load("t1").error().message.substr(0, 15), "parse secrets: ");
  EXPECT_EQ(store_.load("t1").error().kind, SecretStoreErrorKind::Record);
}

TEST_F(SecretStoreTest, AKeyOfTheWrongLengthIsKeptWhileSecretsAreSealed) {
  // This content is never opened: the length of the key is checked first, which is why load
  // reports the key and not a failed decryption.
  write_file(state_ / "secrets.enc", "KSHC\x01 anything");
  for (const std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    const std::string odd(length, 'q');
    write_file(state_ / "secret.key", odd);
    EXPECT_EQ(store_.save("t1", sample()).error().message, "secret.key has wrong length");
    EXPECT_EQ(store_.load("t1").error().message, "secret.key has wrong length");
    // A new key could not open what is already sealed, so the odd file has to stay byte for byte.
    EXPECT_EQ(read_file(state_ / "secret.key"), odd);
  }
}

TEST_F(SecretStoreTest, AShortKeyIsReplacedWhileNothingIsSealed) {
  for (const std::size_t length : {0u, 1u, 31u}) {
    SCOPED_TRACE(length);
    // Each round ends with a sealed file, and with that in place the next short key would be
    // refused instead of replaced. In the first round there is nothing to remove, which fs::remove
    // does not treat as an error.
    fs::remove(state_ / "secrets.enc");
    write_file(state_ / "secret.key", std::string(length, 'q'));
    ASSERT_TRUE(store_.save("t1", sample()));
    EXPECT_EQ(read_file(state_ / "secret.key").size(), 32u);
    EXPECT_EQ(mode_of(state_ / "secret.key"), 0600u);
    EXPECT_EQ(store_.load("t1"), sample());
  }
  // A long key is not a cut-off creation: it stays.
  fs::remove(state_ / "secrets.enc");
  write_file(state_ / "secret.key", std::string(33, 'q'));
  EXPECT_EQ(store_.save("t1", sample()).error().message, "secret.key has wrong length");
}

// The key reaches the disk before its name does: a failed fsync leaves no
// secret.key (and no temporary file), so nothing is ever sealed under a key
// that a power cut could lose.
TEST_F(SecretStoreTest, AKeyWhoseFsyncFailsIsNeverPutInPlace) {
  {
    quorval::fileio::fault::ScopedFault fault(quorval::fileio::fault::Call::Fsync, EIO);
    auto key = store_.master_key("t1");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "write secret.key: Input/output error (os error 5)");
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_FALSE(fs::exists(state_ / "secret.key"));
  // The iterator throws if the directory is missing, so this also relies on master_key making the
  // directory before it writes the key.
  for (const auto& entry : fs::directory_iterator(state_))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  // The failed attempt must leave nothing behind that blocks the next one.
  ASSERT_TRUE(store_.master_key("t1"));
  EXPECT_EQ(read_file(state_ / "secret.key").size(), 32u);
}

TEST_F(SecretStoreTest, ConcurrentFirstUsesAgreeOnOneKey) {
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Each thread writes only its own element of a vector that is already at full size, so no lock
    // is needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] {
      auto key = store_.master_key("t1");
      // An error text is stored in place of the key, so a failed thread shows its reason in the
      // comparison at the end.
      keys[i] = key ? *key : key.error().message;
    });
  }
  for (auto& thread : threads)
    thread.join();
  const std::string stored = read_file(state_ / "secret.key");
  ASSERT_EQ(stored.size(), 32u);
  for (const auto& key : keys)
    EXPECT_EQ(key, stored);
}

TEST_F(SecretStoreTest, TeamIdsAreTrimmedAndBlankMeansUnclaimed) {
  EXPECT_EQ(store_.secrets_path("  t1 "), state_ / "secrets.enc");
  EXPECT_EQ(store_.secrets_path(" "), temp_.keshd_home() / "teams/_unclaimed/state/secrets.enc");
  // The id with blanks around it and the bare id must reach the same directory, or the load below
  // would find the empty record.
  ASSERT_TRUE(store_.save(" t1\t", sample()));
  EXPECT_EQ(store_.load("t1"), sample());
}

TEST_F(SecretStoreTest, UncreatableStateDirectoryIsTheOsErrorAlone) {
  // A plain file where the team's directory should be makes creating the state directory fail with
  // ENOTDIR, 20. The message has no prefix, unlike the "write secret.key: " of a failed key write.
  write_file(temp_.keshd_home() / "teams/t1", "a file");
  EXPECT_EQ(store_.save("t1", sample()).error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace keshd::config::secret_store
