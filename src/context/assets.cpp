/*
 * Decodes embedded page files on demand and merges CSP hash lists. get finds a key's stored brotli
 * stream in the perfect-hash table, then decompress feeds it to a streaming decoder in chunks of
 * at most 4096 bytes. After each decoder call it drains up to 4096 output bytes, until the decoder
 * reports success or failure. iter and csp_hashes copy table views into fresh vectors without
 * decoding anything. Nothing is cached, so each get call decodes the stream again.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vesk_zarn {
namespace {

constexpr std::size_t kWorkingBufferSize = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Decodes one brotli stream that must span `stored` exactly: a cut stream and bytes after
// its end both count as damage.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored) {
  // The unique_ptr's deleter destroys the decoder state on every return path, including the early
  // failures inside the loop; the null arguments select brotli's default allocator.
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  // The compressed size is only a starting capacity; insert below grows the vector as output
  // arrives.
  out.reserve(stored.size());
  std::array<std::uint8_t, kWorkingBufferSize> in_buf;
  std::array<std::uint8_t, kWorkingBufferSize> out_buf;

  std::size_t consumed = 0;  // stored bytes moved into in_buf so far
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf.data();
  for (;;) {
    // in_buf is refilled only after the decoder has taken all of it, since refilling earlier would
    // overwrite unread bytes; a 10000-byte stream goes in as 4096, 4096 and 1808 bytes.
    if (avail_in == 0 && consumed < stored.size()) {
      const auto n = std::min(kWorkingBufferSize, stored.size() - consumed);
      std::copy_n(stored.data() + consumed, n, in_buf.data());
      consumed += n;
      next_in = in_buf.data();
      avail_in = n;
    }
    std::size_t avail_out = out_buf.size();
    std::uint8_t* next_out = out_buf.data();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in,
                                                      &avail_out, &next_out, nullptr);
    // next_out marks the end of what this call produced, so the output is appended before the
    // result is checked, whatever that result is.
    out.insert(out.end(), out_buf.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Success with bytes still unread in in_buf, or with stored bytes not yet copied in, means
        // something follows the stream's end, and that counts as damage.
        if (avail_in != 0 || consumed != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // Empty stored bytes end here on the first pass: consumed and size are both 0 when the
        // decoder asks for input.
        if (consumed == stored.size()) return std::nullopt;  // the stream is cut short
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
    // Reached only for a result value none of the cases above name.
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  const auto* stored = assets.get(key);
  if (!stored) return std::nullopt;
  return decompress(*stored);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedAssets::iter()
    const {
  // Copies the table's entry range as it stands, so the order is the table's slot order and the
  // bytes stay compressed.
  return {assets.entries.begin(), assets.entries.end()};
}

std::vector<CspHash> EmbeddedAssets::csp_hashes(std::string_view html_key) const {
  std::vector<CspHash> out(global_hashes.begin(), global_hashes.end());
  // A key with no page hashes adds nothing, so the result is never shorter than the global list.
  if (const auto* own = html_hashes.get(html_key)) out.insert(out.end(), own->begin(), own->end());
  return out;
}

}  // namespace vesk_zarn
