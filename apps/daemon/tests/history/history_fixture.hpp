/*
 * Gives each history test a folder of its own, the means to plant records on disk without the
 * store, and readers for what the store leaves behind. envelope() builds the input, framed() turns
 * it into the bytes of one record, and spit() or append_raw() writes such bytes. slurp(),
 * sequences() and mode_of() reduce the outcome to values a test can compare.
 */
#pragma once

// A fresh history folder per test, envelopes by sequence, and the raw file
// helpers the tests use to plant or inspect records by hand.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/store/event_history.hpp"
#include "history/store/record_file.hpp"

namespace keshd::history::store::testing {

namespace fs = std::filesystem;

// Only the sequence, the turn and the text length vary, so a test can call this again with the
// same arguments to rebuild the record it expects.
inline kesh::Envelope envelope(std::uint64_t sequence, std::string turn_id = {}, std::size_t text_bytes = 8) {
  kesh::Envelope out;
  out.runtime_id = "rt";
  out.sequence = sequence;
  out.turn_id = std::move(turn_id);
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::Output{kesh::AcpOutput{std::string(text_bytes, 'x'), false}};
  out.payload = kesh::Envelope::AcpEvent{std::move(event)};
  return out;
}

inline std::string framed(const kesh::Envelope& env) {
  const auto bytes = env.encode_to_bytes();
  return *frame_record(std::string(bytes.begin(), bytes.end()));
}

inline std::vector<std::uint64_t> sequences(const std::vector<kesh::Envelope>& envelopes) {
  std::vector<std::uint64_t> out;
  for (const auto& env : envelopes)
    out.push_back(env.sequence);
  return out;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void append_raw(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

inline mode_t mode_of(const fs::path& path) {
  // lstat does not follow a symbolic link, so a link reports its own mode.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits, which lets a test compare with a plain 0600.
  return info.st_mode & 07777;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps tests of one run apart. A
    // parameterized name holds a slash, so the root can be two levels deep.
    root_ = fs::temp_directory_path() / ("history-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have ended before its TearDown.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The history folder, below a state folder that does not exist yet.
  fs::path dir() const { return root_ / "state" / "history"; }

  fs::path root_;
};

}  // namespace keshd::history::store::testing
