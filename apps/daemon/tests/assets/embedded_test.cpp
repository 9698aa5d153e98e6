/*
 * Compares the table behind find, all and require with the files under KESHD_ASSETS_DIR, in both
 * directions. Lookup takes the exact relative path, and the table must be in strictly rising path
 * order.
 */
#include "assets/embedded.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace keshd::assets {
namespace {

// Binary mode keeps line endings as they are on disk; an empty file gives an empty string.
std::string read_source(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every file of the source folder is carried byte for byte, under its path
// below that folder, and nothing else is.
TEST(Embedded, CarriesEveryAssetFileByteForByte) {
  const std::filesystem::path root = KESHD_ASSETS_DIR;
  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    // generic_string joins with forward slashes on every platform, the form the lookup keys take.
    const auto rel = entry.path().lexically_relative(root).generic_string();
    const auto carried = find(rel);
    ASSERT_TRUE(carried.has_value()) << rel;
    EXPECT_EQ(*carried, read_source(entry.path())) << rel;
  }
  // The loop has found each disk file in the table; equal counts then rule out extra entries.
  EXPECT_EQ(all().size(), on_disk);
}

TEST(Embedded, LooksUpByExactPathOnly) {
  EXPECT_TRUE(find("pi.lock.json").has_value());
  EXPECT_FALSE(find("pi.lock").has_value());
  EXPECT_FALSE(find("/pi.lock.json").has_value());
  EXPECT_FALSE(find("").has_value());
  EXPECT_EQ(require("pi.lock.json"), *find("pi.lock.json"));
}

TEST(Embedded, TableIsInPathOrder) {
  const auto files = all();
  // Strictly less, so a path listed twice fails too.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
}

}  // namespace
}  // namespace keshd::assets
