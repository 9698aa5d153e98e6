// Indexing and digesting a large skill pack (5,000 files, 200 MB) next to
// `sha256sum` of the same files, in the same run and on the same warm cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorval/skillpack/manifest.hpp"
#include "quorval/skillpack/package_index.hpp"
#include "quorval/testing/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
namespace manifest = quorval::skillpack::manifest;
namespace package_index = quorval::skillpack::package_index;

constexpr int kFiles = 5000;
// Divided by kFiles this gives the 40,000 byte average. That quotient must stay at or above
// 30,000, since the constructor subtracts 30,000 from it in unsigned arithmetic.
constexpr std::uint64_t kTotalBytes = 200'000'000;

// The generated pack, made once per process in the temporary folder and
// removed at exit.
class PackTree {
 public:
  // The first caller generates the tree. The benchmarks call this ahead of their loops, which
  // keeps the generation out of the measured time.
  static PackTree& get() {
    static PackTree tree;
    return tree;
  }
  const fs::path& root() const { return root_; }
  const std::vector<std::string>& paths() const { return paths_; }
  std::uint64_t bytes() const { return bytes_; }

  // A copy would delete the same folder a second time from its destructor.
  PackTree(const PackTree&) = delete;
  PackTree& operator=(const PackTree&) = delete;
  ~PackTree() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  PackTree() {
    std::string pattern = (fs::temp_directory_path() / "skillpack-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so root_ can be set only after it.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::string block;
    // A fixed seed makes the file contents the same in each run. The top byte is taken because the
    // low bits of such a generator repeat after short periods.
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < 64 * 1024; ++i) {
      state = state * 1664525u + 1013904223u;
      block.push_back(static_cast<char>(state >> 24));
    }
    // Sizes from 10 kB to 70 kB averaging 40 kB, in 50 folders two levels deep.
    const std::uint64_t average = kTotalBytes / kFiles;
    for (int i = 0; i < kFiles; ++i) {
      // File 1 gets 10,000 + 7,919 = 17,919 bytes. As 7919 and 60,001 share no factor, no two of
      // the 5,000 files have the same size.
      const std::uint64_t size = average - 30'000 + (static_cast<std::uint64_t>(i) * 7919 % 60'001);
      // i % 50 already fixes i % 10, hence 50 folders and not 500: file 23 goes to group3/part23.
      const std::string rel = "group" + std::to_string(i % 10) + "/part" + std::to_string(i % 50) + "/file" +
                              std::to_string(i) + ".md";
      fs::create_directories((root_ / rel).parent_path());
      std::ofstream out(root_ / rel, std::ios::binary);
      for (std::uint64_t written = 0; written < size;) {
        // Starting at offset i % 1000 varies the contents between files, and the chunk stops at
        // the end of block. File 15 has 68,784 bytes and takes two writes, 65,521 and then 3,263.
        const std::uint64_t chunk = std::min<std::uint64_t>(size - written, block.size() - i % 1000);
        out.write(block.data() + i % 1000, static_cast<std::streamsize>(chunk));
        written += chunk;
      }
      paths_.push_back(rel);
      bytes_ += size;
    }
    std::ofstream(root_ / "SKILL.md") << "---\nname: bench\n---\n";
    paths_.push_back("SKILL.md");
  }

  fs::path root_;
  std::vector<std::string> paths_;
  std::uint64_t bytes_ = 0;
};

void BM_BuildPackageIndex(benchmark::State& state) {
  const PackTree& tree = PackTree::get();
  for (auto _ : state) {
    auto index = package_index::build_package_index(tree.root());
    // The expected count is 5,001, as paths() also lists SKILL.md.
    if (!index || index->files.size() != tree.paths().size()) state.SkipWithError("indexing failed");
    benchmark::DoNotOptimize(index);
  }
}

void BM_PackageDigest(benchmark::State& state) {
  const PackTree& tree = PackTree::get();
  for (auto _ : state) {
    auto digest = manifest::package_digest(tree.root());
    if (!digest) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree.bytes()));
}

void BM_Sha256sum(benchmark::State& state) {
  const PackTree& tree = PackTree::get();
  std::vector<std::string> argv = {"sha256sum", "--"};
  argv.insert(argv.end(), tree.paths().begin(), tree.paths().end());
  quorval::testing::RunOptions options;
  // The paths in argv are relative to the root, so the program has to run there.
  options.cwd = tree.root();
  options.timeout = std::chrono::minutes(5);
  for (auto _ : state) {
    const auto result = quorval::testing::run(argv, options);
    if (result.exit_code != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree.bytes()));
}

BENCHMARK(BM_BuildPackageIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageDigest)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
// Wall time is needed because the hashing runs in a child process, whose CPU time the benchmark's
// own thread does not show. BM_PackageDigest uses the same clock so that the two compare.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
