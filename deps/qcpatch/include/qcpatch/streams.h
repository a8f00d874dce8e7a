// Streams and variable-length encoding of the qcpatch engine.
//
// ByteSource: a read cursor over bytes owned by somebody else.
// ByteSink: a growable owned output buffer with a sticky failed state.
// ByteSourceSet / ByteSinkSet: fixed groups of ten streams with a serialised header.
//
// Nothing here throws; every operation reports success as a boolean. Reads never
// move the cursor on failure.
#ifndef QCPATCH_STREAMS_H_
#define QCPATCH_STREAMS_H_

#include <cstddef>
#include <cstdint>

namespace qcpatch {

class ByteSink;
class ByteSource;
class Lzma2BlobDecoder;

// The largest output a reader may produce when its caller sets no limit: only
// the formats' own bounds (32-bit sizes) and the sanity checks apply then.
constexpr uint64_t kNoOutputLimit = UINT64_MAX;

// The compressed-blob codec (lzma2_blob.h) works directly in a sink's buffer.
bool ReadLzma2Blob(ByteSource* source, ByteSink* out, uint64_t max_output);
bool WriteLzma2BlobImpl(const uint8_t* data, size_t n, ByteSink* out, int assert_line);

// Number of streams in a set, and the set magic (unsigned varint EA 9A CA 09).
constexpr size_t kStreamsInSet = 10;
constexpr uint32_t kSetMagic = 20090218;

// Capacity value that marks a failed ByteSink.
constexpr uint64_t kFailedSinkCapacity = 0xFFFFFFFFu;

class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const uint8_t* data, size_t n) { Init(data, n); }
  // Over the current contents of a sink (valid while the sink is unchanged).
  explicit ByteSource(const ByteSink& sink) { Init(sink); }

  void Init(const uint8_t* data, size_t n);
  void Init(const ByteSink& sink);

  // Copies n bytes to dst and advances; fails without moving if fewer remain.
  bool Read(void* dst, size_t n);
  // Advances n bytes; fails without moving if fewer remain.
  bool Skip(size_t n);
  // Unsigned varint, at most 5 bytes; a 5th byte above 0x7F fails.
  bool ReadUVarint(uint32_t* out);
  // Signed (zig-zag) varint.
  bool ReadSVarint(int32_t* out);
  // Compressed blob: property byte, declared size, raw LZMA2 stream.
  // Appends the decoded bytes to out; a blob declaring more than max_output
  // bytes fails. Defined with the blob reader (see lzma2_blob.h).
  bool ReadLzma2Blob(ByteSink* out, uint64_t max_output = kNoOutputLimit);

  size_t Remaining() const { return static_cast<size_t>(end_ - current_); }
  bool Consumed() const { return current_ == end_; }
  const uint8_t* Start() const { return start_; }
  const uint8_t* Current() const { return current_; }
  const uint8_t* End() const { return end_; }

 private:
  const uint8_t* start_ = nullptr;
  const uint8_t* end_ = nullptr;
  const uint8_t* current_ = nullptr;
};

class ByteSink {
 public:
  ByteSink() = default;
  ~ByteSink();
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  ByteSink(ByteSink&& other) noexcept;
  ByteSink& operator=(ByteSink&& other) noexcept;

  // Appends n bytes (n = 0 succeeds without touching the buffer). Fails when the
  // sink is failed or length + n overflows; an allocation failure fails the sink.
  bool Write(const void* src, uint64_t n);
  // Ensures capacity >= length + n (allocates exactly max(length + n, 256) bytes).
  bool Reserve(uint64_t n);
  bool WriteUVarint(uint32_t v);
  bool WriteSVarint(int32_t v);
  // The size form of every count and length: n must be below 2^32, otherwise the
  // CRITICAL assertion "value == narrowed_value" (streams:209) ends the process.
  bool WriteSize(uint64_t n);
  // Writes other's bytes; when that succeeds, other is released.
  bool AppendSink(ByteSink* other);
  // Frees the buffer: data null, length 0, capacity 0 (also clears the failed state).
  void Release();

  uint64_t Length() const { return length_; }
  const uint8_t* Data() const { return data_; }
  uint64_t Capacity() const { return capacity_; }
  bool IsFailed() const { return capacity_ == kFailedSinkCapacity && data_ == nullptr; }

 private:
  friend bool ReadLzma2Blob(ByteSource* source, ByteSink* out, uint64_t max_output);
  friend class Lzma2BlobDecoder;
  friend bool WriteLzma2BlobImpl(const uint8_t* data, size_t n, ByteSink* out, int assert_line);
  void Fail();

  // Makes the capacity exactly capacity (at least the minimum), keeping the
  // bytes; on failure the sink is failed.
  bool Resize(uint64_t capacity);

  uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
  uint64_t capacity_ = 0;
};

class ByteSourceSet {
 public:
  // A fresh set has count 10 and ten empty streams.
  ByteSourceSet() = default;

  // Reads a set header and splits the remaining bytes into the streams. The
  // lengths must add up to exactly the bytes after the header. On failure the set
  // is left unusable (count 0) and false is returned.
  bool ParseSet(const uint8_t* data, size_t n);
  // Reads a nested set's count and lengths from stream 0, then takes each nested
  // stream k from this set's stream k. The nested set's count is left unchanged.
  bool ExtractNested(ByteSourceSet* nested);

  // The i-th stream, or nullptr when i >= Count().
  ByteSource* Stream(size_t i) { return i < count_ ? &streams_[i] : nullptr; }
  uint64_t Count() const { return count_; }
  // True when every stream i < count is fully read.
  bool AllConsumed() const;

 private:
  uint64_t count_ = kStreamsInSet;
  ByteSource streams_[kStreamsInSet];
};

class ByteSinkSet {
 public:
  ByteSinkSet() = default;
  ByteSinkSet(const ByteSinkSet&) = delete;
  ByteSinkSet& operator=(const ByteSinkSet&) = delete;

  // Sets the count (1..10); returns false and changes nothing otherwise.
  bool SetCount(uint64_t n);
  uint64_t Count() const { return count_; }
  // The i-th stream, or nullptr when i >= Count().
  ByteSink* Stream(size_t i) { return i < count_ ? &streams_[i] : nullptr; }

  // Set magic, count, then the length of each stream i < count.
  bool SerializeHeader(ByteSink* out);
  // Header followed by the streams 0..count-1; each stream is released once copied.
  bool Serialize(ByteSink* out);
  // Appends nested (its streams up to the last non-empty one) to this set: count and
  // lengths to stream 0, nested stream k to stream k. Nested streams are released.
  bool AppendNested(ByteSinkSet* nested);

 private:
  uint64_t count_ = kStreamsInSet;
  ByteSink streams_[kStreamsInSet];
};

}  // namespace qcpatch

#endif  // QCPATCH_STREAMS_H_
