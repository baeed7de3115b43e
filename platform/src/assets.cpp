/*
 * Looks up assets by key and unpacks them from Brotli, and gathers the hashes that belong to a
 * page. fetch hands the first table entry with the key to brotli_decompress, which builds a new
 * vector on each call, so nothing unpacked is kept. An empty optional stands for an unknown key as
 * well as for a stream that did not decode.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace platform {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::vector<std::uint8_t> out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    // With no output space and no output pointer the decoder keeps its output in its own buffer,
    // and BrotliDecoderTakeOutput hands that over piece by piece.
    std::size_t available_out = 0;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
    std::size_t chunk = 0;
    const std::uint8_t* produced = BrotliDecoderTakeOutput(state.get(), &chunk);
    out.insert(out.end(), produced, produced + chunk);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not one clean stream.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream was cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> AssetProvider::fetch(std::string_view key) const {
  for (const AssetEntry& entry : m_table) {
    if (entry.key == key) return brotli_decompress(entry.data);
  }
  return std::nullopt;
}

std::vector<std::string_view> AssetProvider::security_hashes(std::string_view key) const {
  // The global hashes come first, and they are all a key without page entries gets.
  std::vector<std::string_view> hashes(m_global_hashes.begin(), m_global_hashes.end());
  for (const PageHashes& page : m_page_hashes) {
    if (page.key == key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
  }
  return hashes;
}

}  // namespace platform
