// Streams and variable-length encoding.
#include <qcpatch/streams.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <qclog/log.h>

#include "streams/huge_pages.h"

namespace qcpatch {

// Lengths pass between uint64_t and size_t, as in Init from a sink and in Resize, so those casts
// lose nothing.
static_assert(sizeof(size_t) == sizeof(uint64_t), "the engine assumes 64-bit sizes");

namespace {

// Smallest buffer Resize allocates, and the capacity from which Write starts doubling.
constexpr uint64_t kMinSinkAllocation = 256;
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// A 32-bit value needs at most five 7-bit groups.
constexpr size_t kMaxVarintBytes = 5;

// Where WriteSize's assertion reports itself (a fixed place of the format).
const char kStreamsSourcePath[] = "../../../../deps/qcpatch/src/lib/streams";
constexpr int kWriteSizeAssertLine = 209;

// Little-endian base 128: low 7 bits first, bit 7 set on every byte but the last; 300 gives 0xAC
// 0x02 and 0xFFFFFFFF gives FF FF FF FF 0F.
size_t EncodeUVarint(uint32_t v, uint8_t* buffer) {
  size_t n = 0;
  while (v >= 0x80) {
    buffer[n++] = static_cast<uint8_t>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  buffer[n++] = static_cast<uint8_t>(v);
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// ByteSource

void ByteSource::Init(const uint8_t* data, size_t n) {
  if (data == nullptr) n = 0;
  start_ = data;
  current_ = data;
  end_ = data + n;  // data == nullptr gives an empty range
}

// The source points into the sink's buffer, so a later Write that grows the sink, or its Release,
// invalidates the range.
void ByteSource::Init(const ByteSink& sink) {
  Init(sink.Data(), static_cast<size_t>(sink.Length()));
}

bool ByteSource::Read(void* dst, size_t n) {
  if (n > Remaining()) return false;
  // The length check comes first, so Read(nullptr, 0) succeeds while a null destination for real
  // bytes fails.
  if (n == 0) return true;
  if (dst == nullptr) return false;
  std::memcpy(dst, current_, n);
  current_ += n;
  return true;
}

bool ByteSource::Skip(size_t n) {
  if (n > Remaining()) return false;
  current_ += n;
  return true;
}

// Decodes what EncodeUVarint writes; current_ moves only on success, so after a failure the cursor
// stays put and out is untouched.
bool ByteSource::ReadUVarint(uint32_t* out) {
  const size_t available = Remaining();
  uint32_t result = 0;
  // Bytes 1 to 4: 7 value bits each, bit 7 continues.
  for (size_t i = 0; i + 1 < kMaxVarintBytes; ++i) {
    if (i >= available) return false;
    const uint8_t byte = current_[i];
    result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (out != nullptr) *out = result;
      current_ += i + 1;
      return true;
    }
  }
  // The 5th byte must not continue; only its low 4 bits fit in 32 bits.
  if (available < kMaxVarintBytes) return false;
  const uint8_t last = current_[kMaxVarintBytes - 1];
  if (last > 0x7F) return false;
  result |= static_cast<uint32_t>(last) << 28;
  if (out != nullptr) *out = result;
  current_ += kMaxVarintBytes;
  return true;
}

bool ByteSource::ReadSVarint(int32_t* out) {
  uint32_t u = 0;
  if (!ReadUVarint(&u)) return false;
  // Undoes WriteSVarint's zigzag: 2 gives 1, 3 gives ~1 = -2, 0xFFFFFFFF gives INT32_MIN.
  const uint32_t half = u >> 1;
  const uint32_t value = (u & 1) != 0 ? ~half : half;
  if (out != nullptr) *out = static_cast<int32_t>(value);
  return true;
}

// ---------------------------------------------------------------------------
// ByteSink

ByteSink::~ByteSink() { std::free(data_); }

// The moved-from sink is left empty and writable rather than failed, and its destructor then frees
// nothing.
ByteSink::ByteSink(ByteSink&& other) noexcept
    : data_(other.data_), length_(other.length_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.length_ = 0;
  other.capacity_ = 0;
}

ByteSink& ByteSink::operator=(ByteSink&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.length_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

// Drops the contents and marks the sink failed; Write and Reserve then return false until Release
// or a move assignment resets the capacity.
void ByteSink::Fail() {
  std::free(data_);
  data_ = nullptr;
  length_ = 0;
  capacity_ = kFailedSinkCapacity;
}

// Unlike Fail, this leaves the sink empty but usable for further writes.
void ByteSink::Release() {
  std::free(data_);
  data_ = nullptr;
  length_ = 0;
  capacity_ = 0;
}

bool ByteSink::Write(const void* src, uint64_t n) {
  if (IsFailed()) return false;
  if (n == 0) return true;
  if (src == nullptr) return false;
  // A length that would overflow is refused without marking the sink failed.
  if (n > kMaxU64 - length_) return false;
  const uint64_t needed = length_ + n;
  if (capacity_ - length_ < n) {
    // Growth doubles from the current capacity, or from 256 when there is none: length 0 and n
    // 1000 go 256, 512, 1024; near the top the capacity saturates at the maximum.
    uint64_t new_capacity = capacity_ != 0 ? capacity_ : kMinSinkAllocation;
    while (new_capacity < needed) {
      new_capacity = new_capacity > kMaxU64 / 2 ? kMaxU64 : new_capacity * 2;
    }
    // src may point into the buffer, which may move.
    const uint8_t* from = static_cast<const uint8_t*>(src);
    // Only a source that starts inside the written bytes is rebased, by keeping its offset across
    // the realloc.
    const bool inside = data_ != nullptr && from >= data_ && from < data_ + length_;
    const uint64_t inside_at = inside ? static_cast<uint64_t>(from - data_) : 0;
    // A failed Resize has already freed the buffer and marked the sink failed.
    if (!Resize(new_capacity)) return false;
    if (inside) from = data_ + inside_at;
    // memmove, since a rebased source may run into the destination area.
    std::memmove(data_ + length_, from, n);
  } else {
    std::memmove(data_ + length_, src, n);
  }
  length_ = needed;
  return true;
}

// Grows to exactly the needed size (at least 256) instead of doubling, so after Serialize's single
// Reserve the later appends copy without reallocating.
bool ByteSink::Reserve(uint64_t n) {
  if (IsFailed()) return false;
  if (n > kMaxU64 - length_) return false;
  const uint64_t needed = length_ + n;
  if (capacity_ >= needed) return true;
  return Resize(needed);
}

// realloc rather than new, copy and delete: a large buffer is remapped in
// place instead of copied into fresh pages, which costs a page fault each.
bool ByteSink::Resize(uint64_t capacity) {
  // Every allocation is at least 256 bytes, so capacity_ can exceed the size asked for.
  const uint64_t allocation = capacity > kMinSinkAllocation ? capacity : kMinSinkAllocation;
  if (allocation > SIZE_MAX) {
    Fail();
    return false;
  }
  // When realloc fails it keeps the old block, and Fail frees it.
  void* buffer = std::realloc(data_, static_cast<size_t>(allocation));
  if (buffer == nullptr) {
    Fail();
    return false;
  }
  data_ = static_cast<uint8_t*>(buffer);
  capacity_ = allocation;
  // The advice is repeated after each resize, as huge_pages.h asks, before the new part is
  // written.
  AdviseHugePages(data_, static_cast<size_t>(allocation));
  return true;
}

bool ByteSink::WriteUVarint(uint32_t v) {
  uint8_t buffer[kMaxVarintBytes];
  const size_t n = EncodeUVarint(v, buffer);
  return Write(buffer, n);
}

bool ByteSink::WriteSVarint(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  // 2v for v >= 0, -2v - 1 for v < 0, computed in 32 bits.
  const uint32_t zigzag = v >= 0 ? u << 1 : ~(u << 1);
  return WriteUVarint(zigzag);
}

// A size above 32 bits is logged as an assertion failure and its low 32 bits are still written,
// e.g. 2^32 + 5 writes 5.
bool ByteSink::WriteSize(uint64_t n) {
  const uint64_t value = n;
  const uint32_t narrowed_value = static_cast<uint32_t>(n);
  if (value != narrowed_value) {
    qclog::LogAssertionFailure("value == narrowed_value", kStreamsSourcePath,
                               kWriteSizeAssertLine);
  }
  return WriteUVarint(narrowed_value);
}

// Appends other's bytes to this sink and releases other only after a successful write, so on
// failure other keeps its data; appending a sink to itself is refused.
bool ByteSink::AppendSink(ByteSink* other) {
  if (other == nullptr) return false;
  if (other == this) return false;
  if (other->IsFailed()) return false;
  if (!Write(other->data_, other->length_)) return false;
  other->Release();
  return true;
}

// ---------------------------------------------------------------------------
// ByteSourceSet

bool ByteSourceSet::ParseSet(const uint8_t* data, size_t n) {
  // Layout: magic, stream count and one length per stream, all as varints, followed by the streams
  // back to back.
  ByteSource header(data, n);
  count_ = 0;  // unusable until the header has been read completely
  for (ByteSource& stream : streams_) stream.Init(nullptr, 0);

  uint32_t magic = 0;
  if (!header.ReadUVarint(&magic) || magic != kSetMagic) return false;
  uint32_t count = 0;
  // A count of 0 passes: the set parses with no streams.
  if (!header.ReadUVarint(&count) || count > kStreamsInSet) return false;
  uint32_t lengths[kStreamsInSet] = {};
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!header.ReadUVarint(&lengths[i])) return false;
    total += lengths[i];
  }
  // The bodies must fill the rest exactly: lengths 3 and 5 need exactly 8 bytes after the header.
  if (total != header.Remaining()) return false;

  const uint8_t* position = header.Current();
  for (uint32_t i = 0; i < count; ++i) {
    streams_[i].Init(position, lengths[i]);
    position += lengths[i];
  }
  count_ = count;
  return true;
}

// Reads what AppendNested wrote: stream 0 holds the nested count and lengths, and nested stream
// k's bytes follow at the cursor of stream k.
bool ByteSourceSet::ExtractNested(ByteSourceSet* nested) {
  if (nested == nullptr || nested == this) return false;
  if (count_ == 0) return false;
  // Work on copies of the cursors so that a failure moves nothing.
  ByteSource streams[kStreamsInSet];
  for (size_t i = 0; i < count_; ++i) streams[i] = streams_[i];

  uint32_t count = 0;
  if (!streams[0].ReadUVarint(&count)) return false;
  // Nested stream k lies inside our stream k, so there can be no more nested streams than ours.
  if (count > kStreamsInSet || count > count_) return false;
  uint32_t lengths[kStreamsInSet] = {};
  for (uint32_t k = 0; k < count; ++k) {
    if (!streams[0].ReadUVarint(&lengths[k])) return false;
  }
  ByteSource parts[kStreamsInSet];
  for (uint32_t k = 0; k < count; ++k) {
    // For k = 0 the bytes start after the index just read from stream 0.
    const uint8_t* position = streams[k].Current();
    if (!streams[k].Skip(lengths[k])) return false;
    parts[k].Init(position, lengths[k]);
  }

  // The cursors are committed only after every read and skip has succeeded.
  for (size_t i = 0; i < count_; ++i) streams_[i] = streams[i];
  for (uint32_t k = 0; k < count; ++k) nested->streams_[k] = parts[k];
  return true;
}

// Only the first count_ streams are checked, so a set with no parsed streams counts as consumed.
bool ByteSourceSet::AllConsumed() const {
  for (size_t i = 0; i < count_; ++i) {
    if (!streams_[i].Consumed()) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// ByteSinkSet

bool ByteSinkSet::SetCount(uint64_t n) {
  // A set always has at least stream 0, which AppendNested uses for its index.
  if (n < 1 || n > kStreamsInSet) return false;
  count_ = n;
  return true;
}

// The lengths go through WriteSize, so each must fit in 32 bits.
bool ByteSinkSet::SerializeHeader(ByteSink* out) {
  if (out == nullptr) return false;
  bool ok = out->WriteUVarint(kSetMagic);
  ok = ok && out->WriteSize(count_);
  for (size_t i = 0; ok && i < count_; ++i) ok = out->WriteSize(streams_[i].Length());
  return ok;
}

bool ByteSinkSet::Serialize(ByteSink* out) {
  if (out == nullptr) return false;
  ByteSink header;
  if (!SerializeHeader(&header)) return false;
  // The header is built in its own sink first so that its length is known for the single Reserve.
  uint64_t total = header.Length();
  for (size_t i = 0; i < count_; ++i) {
    if (streams_[i].IsFailed()) return false;
    // An overflowing total is refused before anything is written to out.
    if (streams_[i].Length() > kMaxU64 - total) return false;
    total += streams_[i].Length();
  }
  if (!out->Reserve(total)) return false;
  // Each append releases its source, so afterwards the set's streams are empty and a second
  // Serialize would write zero lengths.
  if (!out->AppendSink(&header)) return false;
  for (size_t i = 0; i < count_; ++i) {
    if (!out->AppendSink(&streams_[i])) return false;
  }
  return true;
}

// Stream 0 receives the count of nested streams up to the last non-empty one, followed by their
// lengths; then each nested stream k is appended to our stream k and released.
bool ByteSinkSet::AppendNested(ByteSinkSet* nested) {
  if (nested == nullptr || nested == this) return false;
  size_t n = 0;
  // All kStreamsInSet slots are scanned, not just the used ones: a failed nested stream anywhere
  // refuses the whole append.
  for (size_t i = 0; i < kStreamsInSet; ++i) {
    if (nested->streams_[i].IsFailed()) return false;
    // Trailing empty streams are dropped and inner ones are kept with length 0: lengths 4, 0, 7, 0
    // give n = 3.
    if (nested->streams_[i].Length() != 0) n = i + 1;
  }
  // Nested stream k goes to this set's stream k, which must be one of ours.
  if (n > count_) return false;
  ByteSink* index = &streams_[0];
  bool ok = index->WriteSize(n);
  for (size_t i = 0; ok && i < n; ++i) ok = index->WriteSize(nested->streams_[i].Length());
  for (size_t k = 0; ok && k < n; ++k) ok = streams_[k].AppendSink(&nested->streams_[k]);
  return ok;
}

}  // namespace qcpatch
