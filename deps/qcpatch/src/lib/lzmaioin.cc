// Compressed blob reader on liblzma's raw LZMA2 filter.
#include <lzma.h>

#include <cstdlib>
#include <string>

#include "lzma2_blob.h"
#include "log.h"

namespace qcpatch {
namespace {

void LogError(const std::string& message) { qclog::LogMessage(message, qclog::LOG_ERROR); }

// Decodes the raw LZMA2 stream in [in, in + in_size) into at most out_size bytes
// at out. *ok is true only when the stream ended (end marker read) after exactly
// out_size bytes. Otherwise the result is the decoder's error code, or 0 when the
// decoder reported no error but the size differs. *consumed receives the
// compressed bytes used, end marker included.
int DecodeRaw(uint8_t property, const uint8_t* in, size_t in_size, uint8_t* out,
              size_t out_size, size_t* consumed, bool* ok) {
  *ok = false;
  *consumed = 0;
  lzma_filter filters[2];
  filters[0].id = LZMA_FILTER_LZMA2;
  filters[0].options = nullptr;
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = nullptr;
  lzma_ret ret = lzma_properties_decode(&filters[0], nullptr, &property, 1);
  if (ret != LZMA_OK) return static_cast<int>(ret);
  lzma_options_lzma* options = static_cast<lzma_options_lzma*>(filters[0].options);
  // The output never exceeds out_size bytes, so no match can reach further back:
  // a dictionary larger than that (but at least the minimum) is never needed.
  if (options->dict_size > out_size) {
    options->dict_size =
        out_size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : static_cast<uint32_t>(out_size);
  }

  lzma_stream stream = LZMA_STREAM_INIT;
  ret = lzma_raw_decoder(&stream, filters);
  std::free(options);  // lzma_raw_decoder copies what it needs
  if (ret != LZMA_OK) {
    lzma_end(&stream);
    return static_cast<int>(ret);
  }
  static uint8_t dummy;
  stream.next_in = in_size != 0 ? in : &dummy;
  stream.avail_in = in_size;
  stream.next_out = out_size != 0 ? out : &dummy;
  stream.avail_out = out_size;
  // One pass over all input; liblzma needs a repeated call to report that
  // nothing more can be done (LZMA_BUF_ERROR after a call without progress).
  int calls_without_progress = 0;
  while (true) {
    const size_t in_before = stream.avail_in;
    const size_t out_before = stream.avail_out;
    ret = lzma_code(&stream, LZMA_FINISH);
    if (ret != LZMA_OK) break;
    if (stream.avail_in == in_before && stream.avail_out == out_before) {
      if (++calls_without_progress >= 3) break;
    } else {
      calls_without_progress = 0;
    }
  }
  const size_t produced = out_size - stream.avail_out;
  *consumed = in_size - stream.avail_in;
  lzma_end(&stream);

  if (ret == LZMA_STREAM_END) {
    if (produced == out_size) {
      *ok = true;
      return 0;
    }
    return 0;  // the stream ended early: size differs
  }
  if (ret == LZMA_OK) return 0;
  if (ret == LZMA_BUF_ERROR && stream.avail_out == 0 && stream.avail_in != 0) {
    // The output limit was reached while input was still there: the stream holds
    // more than the declared size. The decoder reported no data error.
    return 0;
  }
  return static_cast<int>(ret);
}

}  // namespace

bool ReadLzma2Blob(ByteSource* source, ByteSink* out) {
  if (source == nullptr || out == nullptr) return false;
  ByteSource cursor = *source;
  uint8_t property = 0;
  if (!cursor.Read(&property, 1)) {
    LogError("Error read LZMA2 properties");
    return false;
  }
  uint32_t size = 0;
  if (!cursor.ReadUVarint(&size)) {
    LogError("Error read LZMA2 unpack size");
    return false;
  }
  if (!out->Reserve(size)) {
    LogError("unable to allocate sink space");
    return false;
  }
  size_t consumed = 0;
  bool ok = false;
  const int code = DecodeRaw(property, cursor.Current(), cursor.Remaining(),
                             out->data_ + out->length_, size, &consumed, &ok);
  if (!ok) {
    LogError("Error uncompressing data " + std::to_string(code));
    return false;
  }
  cursor.Skip(consumed);
  *source = cursor;
  out->length_ += size;
  return true;
}

bool ByteSource::ReadLzma2Blob(ByteSink* out) { return qcpatch::ReadLzma2Blob(this, out); }

}  // namespace qcpatch
