// Compressed blob writer on liblzma's raw LZMA2 filter.
#include <lzma.h>

#include <algorithm>

#include <qclog/log.h>

#include "lzma2/lzma2_allocator.h"
#include "lzma2/lzma2_blob.h"
#include "lzma2/lzma2_blob_writer.h"
#include "status/failure.h"

namespace qcpatch {
namespace {

// Where the encoder-creation assertion reports itself (fixed places of the format).
const char kLzmaIoOutSourcePath[] = "../../../../deps/qcpatch/src/lib/lzmaioout";
constexpr int kSourceVariantAssertLine = 52;
constexpr int kMemoryVariantAssertLine = 63;

// The preset of the quick estimate: its hash-chain match finder runs many
// times faster than level 9's binary trees.
constexpr uint32_t kEstimatePreset = 1;

// The longest match LZMA codes.
constexpr uint32_t kLongestMatch = 273;

// How many candidates the match finder tries when looking for long matches
// (level 9 tries 16 + nice length / 2, 152 for the longest). On the
// benchmark's patch bodies 300 makes them 0.2 % (python-x86_64) to 1.9 %
// (git-x86_64) smaller in about the same time, and deeper searches change
// nothing.
constexpr uint32_t kLongMatchDepth = 300;

// Level-9 options with the dictionary capped at dictionary bytes and at the
// input's size and the nice length set when not 0, and the property byte of
// the uncapped dictionary.
bool LevelNineOptions(size_t n, uint32_t dictionary, uint32_t nice_length,
                      lzma_options_lzma* options, uint8_t* property) {
  if (lzma_lzma_preset(options, 9) != 0) return false;
  lzma_filter filter;
  filter.id = LZMA_FILTER_LZMA2;
  filter.options = options;
  if (lzma_properties_encode(&filter, property) != LZMA_OK) return false;
  const uint64_t wanted = std::min<uint64_t>({options->dict_size, dictionary, n});
  options->dict_size = static_cast<uint32_t>(std::max<uint64_t>(wanted, LZMA_DICT_SIZE_MIN));
  if (nice_length != 0) {
    options->nice_len = std::min(nice_length, kLongestMatch);
    options->depth = kLongMatchDepth;
  }
  return true;
}

}  // namespace

bool WriteLzma2BlobWithDictionary(const uint8_t* data, size_t n, uint32_t dictionary,
                                  uint32_t nice_length, ByteSink* out) {
  if (out == nullptr || out->IsFailed() || (data == nullptr && n != 0)) return false;
  lzma_options_lzma options;
  uint8_t property = 0;
  if (!LevelNineOptions(n, dictionary, nice_length, &options, &property)) {
    LogFailure("Error Lzma2Enc_SetProps");
    return false;
  }
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = Lzma2Allocator();
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
    lzma_end(&stream);
    LogFailure("Error Lzma2Enc_SetProps");
    return false;
  }
  // Gathered apart, so that a failure leaves out as it was.
  ByteSink encoded;
  bool ok = encoded.Write(&property, 1) && encoded.WriteSize(n);
  uint8_t piece[64 * 1024];
  stream.next_in = data;
  stream.avail_in = n;
  while (ok) {
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    ok = (ret == LZMA_OK || ret == LZMA_STREAM_END) &&
         encoded.Write(piece, sizeof piece - stream.avail_out);
    if (ret == LZMA_STREAM_END) break;
  }
  lzma_end(&stream);
  if (!ok || !out->Write(encoded.Data(), encoded.Length())) {
    LogFailure("Error Lzma2Enc_Encode");
    return false;
  }
  return true;
}

uint64_t EstimateLzma2BlobLength(const uint8_t* data, size_t n, uint32_t dictionary) {
  if (data == nullptr && n != 0) return 0;
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, kEstimatePreset) != 0) return 0;
  options.dict_size = static_cast<uint32_t>(
      std::max<uint64_t>(std::min<uint64_t>({options.dict_size, dictionary, n}),
                         LZMA_DICT_SIZE_MIN));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = Lzma2Allocator();
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
    lzma_end(&stream);
    return 0;
  }
  // Only the length counts: the output goes through one small buffer.
  uint8_t piece[64 * 1024];
  uint64_t length = 0;
  stream.next_in = data;
  stream.avail_in = n;
  for (;;) {
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    length += sizeof piece - stream.avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      length = 0;
      break;
    }
  }
  lzma_end(&stream);
  return length;
}

// Friend of ByteSink: encodes straight into the sink's buffer.
bool WriteLzma2BlobImpl(const uint8_t* data, size_t n, ByteSink* out, int assert_line);

bool WriteLzma2BlobImpl(const uint8_t* data, size_t n, ByteSink* out, int assert_line) {
  if (out == nullptr || out->IsFailed()) return false;
  if (data == nullptr && n != 0) return false;

  // Encoder properties: the defaults of compression level 9, nothing else changed.
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 9) != 0) {
    LogFailure("Error Lzma2Enc_SetProps");
    return false;
  }
  lzma_filter filters[2];
  filters[0].id = LZMA_FILTER_LZMA2;
  filters[0].options = &options;
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = nullptr;

  // The property byte names the level-9 dictionary, as every reader expects.
  uint8_t property = 0;
  if (lzma_properties_encode(&filters[0], &property) != LZMA_OK) {
    LogFailure("Error Lzma2Enc_SetProps");
    return false;
  }
  // A match never reaches back past the start of the input, so a dictionary
  // larger than the input only costs memory: encode with one that just covers
  // it. The stream stays valid for the announced (larger) dictionary.
  options.dict_size = static_cast<uint32_t>(
      std::min<uint64_t>(options.dict_size, std::max<uint64_t>(n, LZMA_DICT_SIZE_MIN)));

  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = Lzma2Allocator();
  const lzma_ret init = lzma_raw_encoder(&stream, filters);
  if (init == LZMA_MEM_ERROR) {
    lzma_end(&stream);
    qclog::LogAssertionFailure("encHandle", kLzmaIoOutSourcePath, assert_line);
  }
  if (init != LZMA_OK) {
    lzma_end(&stream);
    LogFailure("Error Lzma2Enc_SetProps");
    return false;
  }

  const uint64_t original_length = out->Length();
  if (!out->Write(&property, 1) || !out->WriteSize(n)) {
    lzma_end(&stream);
    if (!out->IsFailed()) out->length_ = original_length;
    LogFailure("Error Lzma2Enc_Encode");
    return false;
  }

  // Room for the worst case of raw LZMA2 (uncompressed chunks of 64 KiB with a
  // 3-byte header each, plus the end marker) and some slack; grown if needed.
  uint64_t reserve = static_cast<uint64_t>(n) + static_cast<uint64_t>(n) / 64 + 1024;
  stream.next_in = data;
  stream.avail_in = n;
  lzma_ret ret = LZMA_OK;
  bool ok = true;
  while (ok) {
    if (out->capacity_ - out->length_ < 256 && !out->Reserve(reserve)) {
      ok = false;
      break;
    }
    stream.next_out = out->data_ + out->length_;
    stream.avail_out = static_cast<size_t>(out->capacity_ - out->length_);
    const size_t before = stream.avail_out;
    ret = lzma_code(&stream, LZMA_FINISH);
    out->length_ += before - stream.avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) ok = false;
    reserve = out->capacity_;  // grow geometrically from here on
  }
  lzma_end(&stream);
  if (!ok) {
    if (!out->IsFailed()) out->length_ = original_length;
    LogFailure("Error Lzma2Enc_Encode");
    return false;
  }
  return true;
}

bool WriteLzma2Blob(const uint8_t* data, size_t n, ByteSink* out) {
  return WriteLzma2BlobImpl(data, n, out, kMemoryVariantAssertLine);
}

bool WriteLzma2Blob(const ByteSource& source, ByteSink* out) {
  return WriteLzma2BlobImpl(source.Current(), source.Remaining(), out, kSourceVariantAssertLine);
}

}  // namespace qcpatch
