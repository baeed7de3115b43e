/*
 * Checks the edition's asset provider: the one page it holds comes back decompressed under its
 * exact key, and stored bytes that were shortened, altered or extended are not served as that
 * page. The second test takes the compressed bytes from the real provider and feeds changed copies
 * to a provider of its own.
 */
#include <gtest/gtest.h>

#include "test_files.hpp"

#include "context.hpp"

namespace {

std::string placeholder_page() {
  return test_support::read_file(std::string(QUILLET_SOURCE_DIR) + "/assets/dist-stub/index.html");
}

TEST(Assets, FetchGivesThePlaceholderPageByItsExactKeyOnly) {
  auto assets = shell::edition_asset_provider();
  auto page = assets.fetch("/index.html");
  ASSERT_TRUE(page);
  const std::string expected = placeholder_page();
  EXPECT_EQ(std::string(page->begin(), page->end()), expected);
  EXPECT_FALSE(assets.fetch("index.html"));
  EXPECT_FALSE(assets.fetch("/INDEX.html"));
  EXPECT_FALSE(assets.fetch("/"));

  // The size is asserted, not just expected, because the lines below index entry 0.
  ASSERT_EQ(assets.entries().size(), 1u);
  EXPECT_EQ(assets.entries()[0].key, "/index.html");
  EXPECT_LT(assets.entries()[0].data.size(), expected.size());  // stored compressed
  EXPECT_TRUE(assets.security_hashes("/index.html").empty());
  EXPECT_TRUE(assets.security_hashes("/other").empty());
}

TEST(Assets, ADamagedOrCutStreamGivesNothing) {
  auto assets = shell::edition_asset_provider();
  const auto stored = assets.entries()[0].data;
  std::vector<std::uint8_t> cut(stored.begin(), stored.end() - 1);
  std::vector<std::uint8_t> damaged(stored.begin(), stored.end());
  // Flipping bits in the middle keeps the length, so only the content can give the damage away.
  damaged[damaged.size() / 2] ^= 0xA5;
  std::vector<std::uint8_t> trailing(stored.begin(), stored.end());
  trailing.push_back(0);
  const platform::AssetEntry entries[] = {{"/cut", cut}, {"/damaged", damaged}, {"/trailing", trailing}};
  platform::AssetProvider provider(entries, {}, {});
  EXPECT_FALSE(provider.fetch("/cut"));
  EXPECT_FALSE(provider.fetch("/trailing"));
  // A flipped byte is usually caught by the format; when it is not, the page must not come
  // back unchanged either.
  auto out = provider.fetch("/damaged");
  if (out) {
    EXPECT_NE(std::string(out->begin(), out->end()), placeholder_page());
  }
}

}  // namespace
