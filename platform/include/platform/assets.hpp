// Front-end files packed into the program at build time and served under the app scheme.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

// One packed file: its path below the front-end folder ("/" separated, with a leading "/")
// and its whole content as one brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> data;
};

// The content-security hashes of one HTML page.
struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// What the app scheme asks of the packed files.
class Assets {
 public:
  virtual ~Assets() = default;
  virtual void prepare() = 0;
  // The entry's decompressed bytes, or nothing for a missing key or a damaged stream.
  virtual std::optional<std::vector<std::uint8_t>> fetch(std::string_view key) const = 0;
  virtual std::span<const AssetEntry> entries() const = 0;
  virtual std::vector<std::string_view> security_hashes(std::string_view key) const = 0;
};

// Assets answered from a constant table. Keys match exactly (byte for byte); every fetch
// decompresses anew and nothing is cached, so the provider can be used from any thread.
class AssetProvider final : public Assets {
 public:
  AssetProvider(std::span<const AssetEntry> table, std::span<const std::string_view> global_hashes,
                std::span<const PageHashes> page_hashes)
      : m_table(table), m_global_hashes(global_hashes), m_page_hashes(page_hashes) {}

  void prepare() override {}
  std::optional<std::vector<std::uint8_t>> fetch(std::string_view key) const override;
  std::span<const AssetEntry> entries() const override { return m_table; }
  std::vector<std::string_view> security_hashes(std::string_view key) const override;

 private:
  std::span<const AssetEntry> m_table;
  std::span<const std::string_view> m_global_hashes;
  std::span<const PageHashes> m_page_hashes;
};

// Decompresses one whole brotli stream; nothing when it is damaged or cut short.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace platform
