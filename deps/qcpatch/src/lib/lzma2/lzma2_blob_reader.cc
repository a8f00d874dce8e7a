// Compressed blob reader on liblzma's raw LZMA2 filter.
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "lzma2/lzma2_allocator.h"
#include "lzma2/lzma2_blob.h"
#include "status/failure.h"

namespace qcpatch {
namespace {

// LZMA2 cannot make more than about 7,000 bytes of one compressed byte (a
// repeated longest match costs some 0.3 bits); twice that, plus room for tiny
// streams, bounds what a stream can decode to. Used only to size buffers, never
// to refuse a stream, so a blob's declared size cannot make the reader set
// aside more than its input could fill.
constexpr uint64_t kMaxExpansion = 16384;
constexpr uint64_t kExpansionSlack = 64 * 1024;
// The output buffer starts at what typical data compresses from (executables
// and text: 3 to 10 times) and doubles while the stream goes on.
constexpr uint64_t kInitialExpansion = 32;

uint64_t ExpansionBound(uint64_t input, uint64_t factor) {
  if (input > (UINT64_MAX - kExpansionSlack) / factor) return UINT64_MAX;
  return input * factor + kExpansionSlack;
}

}  // namespace

// Decodes a raw LZMA2 stream into the space after a sink's contents, growing it
// as the stream goes on, up to exactly `declared` bytes.
class Lzma2BlobDecoder {
 public:
  Lzma2BlobDecoder(ByteSink* out, uint64_t declared) : out_(out), declared_(declared) {}
  ~Lzma2BlobDecoder() { lzma_end(&stream_); }
  Lzma2BlobDecoder(const Lzma2BlobDecoder&) = delete;
  Lzma2BlobDecoder& operator=(const Lzma2BlobDecoder&) = delete;

  // The decoder's error code, or 0 when it reported none but the size differs
  // or the space could not be had (*allocation_failed). *ok only when the
  // stream ended (end marker read) after exactly the declared bytes.
  int Decode(uint8_t property, const uint8_t* in, size_t in_size, bool* ok,
             bool* allocation_failed);
  uint64_t consumed() const { return consumed_; }

 private:
  lzma_ret Start(uint8_t property, uint64_t window_bound);
  bool Grow();

  ByteSink* out_;
  uint64_t declared_;
  uint64_t produced_ = 0;
  uint64_t room_ = 0;  // bytes after the sink's contents that may be written
  uint64_t consumed_ = 0;
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

lzma_ret Lzma2BlobDecoder::Start(uint8_t property, uint64_t window_bound) {
  lzma_filter filters[2];
  filters[0].id = LZMA_FILTER_LZMA2;
  filters[0].options = nullptr;
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = nullptr;
  lzma_ret ret = lzma_properties_decode(&filters[0], nullptr, &property, 1);
  if (ret != LZMA_OK) return ret;
  lzma_options_lzma* options = static_cast<lzma_options_lzma*>(filters[0].options);
  // No match reaches further back than the output goes, so a dictionary beyond
  // what the stream can produce (but at least the minimum) is never needed; the
  // decoder allocates its dictionary whole when it starts.
  if (options->dict_size > window_bound) {
    options->dict_size = window_bound < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN
                                                           : static_cast<uint32_t>(window_bound);
  }
  stream_.allocator = Lzma2Allocator();
  ret = lzma_raw_decoder(&stream_, filters);
  std::free(options);  // lzma_raw_decoder copies what it needs
  return ret;
}

// Doubles the space after the sink's contents (at most to the declared size),
// keeping the bytes decoded so far.
bool Lzma2BlobDecoder::Grow() {
  const uint64_t wanted = std::min(declared_, std::max<uint64_t>(room_ * 2, 4096));
  // Reserve keeps the sink's first Length() bytes: count the decoded ones in
  // for the copy, then give them back until the stream is known to be good.
  const uint64_t start = out_->length_;
  out_->length_ = start + produced_;
  const bool reserved = out_->Reserve(wanted - produced_);
  if (!reserved) return false;  // the sink is failed and empty now
  out_->length_ = start;
  room_ = wanted;
  return true;
}

int Lzma2BlobDecoder::Decode(uint8_t property, const uint8_t* in, size_t in_size, bool* ok,
                       bool* allocation_failed) {
  *ok = false;
  *allocation_failed = false;
  const uint64_t bound = std::min(declared_, ExpansionBound(in_size, kMaxExpansion));
  lzma_ret ret = Start(property, bound);
  if (ret != LZMA_OK) return static_cast<int>(ret);

  room_ = std::min(declared_, ExpansionBound(in_size, kInitialExpansion));
  if (!out_->Reserve(room_)) {
    *allocation_failed = true;
    return 0;
  }
  static uint8_t dummy;
  stream_.next_in = in_size != 0 ? in : &dummy;
  stream_.avail_in = in_size;
  // liblzma needs a repeated call to report that nothing more can be done
  // (LZMA_BUF_ERROR after a call without progress).
  int calls_without_progress = 0;
  while (true) {
    uint8_t* space = out_->data_ + out_->length_;
    stream_.next_out = room_ > produced_ ? space + produced_ : &dummy;
    stream_.avail_out = static_cast<size_t>(room_ - produced_);
    const size_t in_before = stream_.avail_in;
    const size_t out_before = stream_.avail_out;
    ret = lzma_code(&stream_, LZMA_FINISH);
    produced_ += out_before - stream_.avail_out;
    if (ret != LZMA_OK) break;
    if (stream_.avail_out == 0 && room_ < declared_) {
      if (!Grow()) {
        *allocation_failed = true;
        return 0;
      }
      calls_without_progress = 0;
      continue;
    }
    if (stream_.avail_in == in_before && stream_.avail_out == out_before) {
      if (++calls_without_progress >= 3) break;
    } else {
      calls_without_progress = 0;
    }
  }
  consumed_ = in_size - stream_.avail_in;

  if (ret == LZMA_STREAM_END) {
    *ok = produced_ == declared_;
    return 0;  // when not ok: the stream ended early, the size differs
  }
  if (ret == LZMA_OK) return 0;
  if (ret == LZMA_BUF_ERROR && stream_.avail_out == 0 && stream_.avail_in != 0) {
    // The output limit was reached while input was still there: the stream holds
    // more than the declared size. The decoder reported no data error.
    return 0;
  }
  return static_cast<int>(ret);
}

bool PeekLzma2BlobSize(const ByteSource& source, uint32_t* size) {
  ByteSource cursor = source;
  uint8_t property = 0;
  return size != nullptr && cursor.Read(&property, 1) && cursor.ReadUVarint(size);
}

bool ReadLzma2Blob(ByteSource* source, ByteSink* out, uint64_t max_output) {
  if (source == nullptr || out == nullptr) return false;
  ByteSource cursor = *source;
  uint8_t property = 0;
  if (!cursor.Read(&property, 1)) {
    LogFailure("Error read LZMA2 properties");
    return false;
  }
  uint32_t size = 0;
  if (!cursor.ReadUVarint(&size)) {
    LogFailure("Error read LZMA2 unpack size");
    return false;
  }
  if (size > max_output) {
    LogFailure("LZMA2 unpack size of " + std::to_string(size) + " bytes exceeds the limit of " +
             std::to_string(max_output) + " bytes");
    return false;
  }
  if (out->IsFailed()) {
    LogFailure("unable to allocate sink space");
    return false;
  }
  Lzma2BlobDecoder decoder(out, size);
  bool ok = false;
  bool allocation_failed = false;
  const int code = decoder.Decode(property, cursor.Current(), cursor.Remaining(), &ok,
                                  &allocation_failed);
  if (allocation_failed) {
    LogFailure("unable to allocate sink space");
    return false;
  }
  if (!ok) {
    LogFailure("Error uncompressing data " + std::to_string(code));
    return false;
  }
  cursor.Skip(static_cast<size_t>(decoder.consumed()));
  *source = cursor;
  out->length_ += size;
  return true;
}

bool ByteSource::ReadLzma2Blob(ByteSink* out, uint64_t max_output) {
  return qcpatch::ReadLzma2Blob(this, out, max_output);
}

}  // namespace qcpatch
