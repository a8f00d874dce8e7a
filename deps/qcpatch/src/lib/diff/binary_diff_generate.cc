#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <qclog/log.h>
#include <qcpatch/binary_diff.h>
#include <qcpatch/streams.h>

#include "diff/binary_diff_generate.h"
#include "diff/suffix_array.h"
#include "lzma2/lzma2_blob.h"
#include "status/failure.h"
#include "streams/checksum.h"
#include "streams/huge_pages.h"

namespace qcpatch {
namespace {


constexpr uint32_t kPairs = 65536;

// Length of the common prefix of a[0 .. aLength) and b[0 .. bLength).
inline int64_t MatchLength(const uint8_t* a, int64_t aLength, const uint8_t* b,
                           int64_t bLength) {
  const int64_t n = std::min(aLength, bLength);
  int64_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Eight bytes at a time: the lowest differing byte is the first mismatch.
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + (__builtin_ctzll(x ^ y) >> 3);
  }
#endif
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The difference being built: control runs, the diff bytes gathered in a
// buffer of newSize + 1 bytes and the extra bytes in a sink that grows with
// them (they are usually few; a buffer of newSize for them cost as much memory
// as the new bytes themselves). With copyRuns set only the
// runs' positions are recorded there, and the three regions stay empty.
struct DiffParts {
  ByteSink control;
  std::unique_ptr<uint8_t[]> diff;
  ByteSink extra;
  uint64_t diffLength = 0;
  std::vector<CopyRun>* copyRuns = nullptr;
};

// Counts the old byte pairs: pairStart[k] is the number of positions i < size - 1
// whose pair old[i] * 256 + old[i + 1] is below k (k = 0 .. 65536).
void CountPairs(const uint8_t* oldData, int64_t oldSize, uint32_t* pairStart) {
  std::memset(pairStart, 0, sizeof(uint32_t) * (kPairs + 1));
  for (int64_t i = 0; i + 1 < oldSize; ++i) ++pairStart[(oldData[i] << 8 | oldData[i + 1]) + 1];
  for (uint32_t k = 0; k < kPairs; ++k) pairStart[k + 1] += pairStart[k];
}

// Where kHashedLength-byte strings start in the old bytes: every kHashStep-th
// position, one per slot (the first one met), for the copy runs, which need
// no longest match: any long one on similar bytes lines them up. Built in one
// pass, at a quarter of a suffix array's memory.
constexpr int64_t kHashedLength = 16;
constexpr int64_t kHashStep = 4;

inline uint64_t HashAt(const uint8_t* p) {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return (a * 0x9E3779B97F4A7C15ull) ^ ((b ^ (b >> 29)) * 0xC2B2AE3D27D4EB4Full);
}

class HashIndex {
 public:
  bool Build(const uint8_t* data, int64_t size) {
    int64_t slots = 1;
    unsigned bits = 0;
    while (slots < 2 * (size / kHashStep + 1)) {
      slots *= 2;
      ++bits;
    }
    shift_ = 64 - bits;
    table_.reset(new (std::nothrow) uint32_t[slots]);
    if (!table_) return false;
    // Advised before it is first written, which zeroing it does.
    AdviseHugePages(table_.get(), static_cast<size_t>(slots) * sizeof(uint32_t));
    std::fill_n(table_.get(), slots, 0u);
    for (int64_t p = 0; p + kHashedLength <= size; p += kHashStep) {
      uint32_t& slot = table_[Slot(data + p)];
      if (slot == 0) slot = static_cast<uint32_t>(p + 1);
    }
    return true;
  }
  // An old position whose hashed string may equal the one at p; -1 if none.
  int64_t Candidate(const uint8_t* p) const { return static_cast<int64_t>(table_[Slot(p)]) - 1; }

 private:
  size_t Slot(const uint8_t* p) const {
    return shift_ >= 64 ? 0 : static_cast<size_t>(HashAt(p) >> shift_);
  }
  std::unique_ptr<uint32_t[]> table_;
  unsigned shift_ = 64;
};

// The old bytes with their suffix array and pair counts (see CountPairs), or
// with a hash index instead.
struct OldIndex {
  const uint8_t* data;
  int64_t size;
  const int32_t* suffixes;
  const uint32_t* pairStart;
  const HashIndex* hashes = nullptr;
};

// Binary search over the suffix array for the suffix sharing the longest prefix
// with a target, one step at a time so that two searches can be interleaved.
// The prefix every suffix between the bounds shares with the target is skipped
// in each comparison, so long matches are not re-compared.
class SuffixSearch {
 public:
  SuffixSearch(const OldIndex& old, const uint8_t* target, int64_t targetLength);
  bool Done() const { return high_ - low_ < 2; }
  void Step();
  // The match length and its old position, once Done().
  int64_t Result(int64_t* position) const;

 private:
  const OldIndex& old_;
  const uint8_t* target_;
  int64_t targetLength_;
  int64_t low_ = 0;
  int64_t high_;
  int64_t lowMatch_ = 0;
  int64_t highMatch_ = 0;
  int64_t pairFirst_ = 0;
  int64_t pairEnd_ = 0;
  int64_t oneByteRank_ = -1;
};

SuffixSearch::SuffixSearch(const OldIndex& old, const uint8_t* target, int64_t targetLength)
    : old_(old), target_(target), targetLength_(targetLength), high_(old.size) {
  // Steps whose middle lies outside the ranks of the suffixes starting with the
  // target's first two bytes have a known outcome: below them a suffix compares
  // less, above them it does not. The one-byte suffix is the exception (equal to
  // a target starting with its byte), so it is always compared. The steps taken
  // are the same as without this shortcut.
  if (targetLength >= 2 && old.size >= 2) {
    const uint32_t last = old.data[old.size - 1];
    const uint32_t key = uint32_t{target[0]} << 8 | target[1];
    // Ranks: the empty suffix, then per first byte c the one-byte suffix (when
    // the old bytes end with c) followed by the suffixes starting with c.
    const int64_t before = 1 + (last <= target[0] ? 1 : 0);
    pairFirst_ = before + old.pairStart[key];
    pairEnd_ = before + old.pairStart[key + 1];
    oneByteRank_ = 1 + old.pairStart[last << 8];
  }
}

void SuffixSearch::Step() {
  const int64_t middle = low_ + (high_ - low_) / 2;
  if (middle < pairFirst_ && middle != oneByteRank_) {
    low_ = middle;
    lowMatch_ = 0;
    return;
  }
  if (middle >= pairEnd_ && pairEnd_ != 0 && middle != oneByteRank_) {
    high_ = middle;
    highMatch_ = 0;
    return;
  }
  // The search is bound by cache misses: start loading both possible next
  // entries while this one is compared.
  __builtin_prefetch(old_.suffixes + low_ + (middle - low_) / 2);
  __builtin_prefetch(old_.suffixes + middle + (high_ - middle) / 2);
  const int64_t p = old_.suffixes[middle];
  const int64_t limit = std::min(old_.size - p, targetLength_);
  const int64_t known = std::min({lowMatch_, highMatch_, limit});
  const int64_t match = known + MatchLength(old_.data + p + known, limit - known,
                                            target_ + known, limit - known);
  if (match < limit && old_.data[p + match] < target_[match]) {
    low_ = middle;
    lowMatch_ = match;
  } else {
    high_ = middle;
    highMatch_ = match;
  }
}

int64_t SuffixSearch::Result(int64_t* position) const {
  const int64_t lowP = old_.suffixes[low_];
  const int64_t highP = old_.suffixes[high_];
  const int64_t lowLength =
      lowMatch_ + MatchLength(old_.data + lowP + lowMatch_, old_.size - lowP - lowMatch_,
                              target_ + lowMatch_, targetLength_ - lowMatch_);
  const int64_t highLength =
      highMatch_ + MatchLength(old_.data + highP + highMatch_, old_.size - highP - highMatch_,
                               target_ + highMatch_, targetLength_ - highMatch_);
  // Of the two final candidates the lower wins only with a strictly longer match.
  if (lowLength > highLength) {
    *position = lowP;
    return lowLength;
  }
  *position = highP;
  return highLength;
}

// Finds, for each stretch of the new bytes, the old position that copies it best
// and records the runs that turn the old bytes into the new ones.
class MatchScan {
 public:
  MatchScan(const OldIndex& old, const uint8_t* newData, int64_t newSize, DiffParts* parts)
      : oldIndex_(old), old_(old.data), oldSize_(old.size), new_(newData), newSize_(newSize),
        parts_(parts) {}

  bool Run();
  // For new bytes equal to the old: the one run the scan finds, without it.
  bool RunIdentical() { return newSize_ == 0 || EmitRun(newSize_, 0); }

 private:
  int64_t Search(int64_t scan, int64_t* position);
  // A long match found through the hash index (not always the longest).
  int64_t HashSearch(int64_t scan, int64_t* position) const;
  bool EmitRun(int64_t scan, int64_t position);
  // Appends one run's control triple, diff bytes and extra bytes.
  bool WriteRun(int64_t forward, int64_t extra, int64_t seek);
  bool OldMatches(int64_t oldAt, int64_t newAt) const {
    return oldAt >= 0 && oldAt < oldSize_ && old_[oldAt] == new_[newAt];
  }

  const OldIndex& oldIndex_;
  const uint8_t* old_;
  int64_t oldSize_;
  const uint8_t* new_;
  int64_t newSize_;
  DiffParts* parts_;

  int64_t lastScan_ = 0;
  int64_t lastPosition_ = 0;
  int64_t lastOffset_ = 0;

  // The search of the position after the last one searched, done alongside it.
  int64_t aheadScan_ = -1;
  int64_t aheadLength_ = 0;
  int64_t aheadPosition_ = 0;
};

// The scan mostly goes on to the next position, so that one is searched in the
// same loop: the cache misses of the two searches overlap.
int64_t MatchScan::Search(int64_t scan, int64_t* position) {
  if (oldIndex_.hashes != nullptr) return HashSearch(scan, position);
  if (scan == aheadScan_) {
    *position = aheadPosition_;
    return aheadLength_;
  }
  SuffixSearch current(oldIndex_, new_ + scan, newSize_ - scan);
  if (scan + 1 >= newSize_) {
    while (!current.Done()) current.Step();
    return current.Result(position);
  }
  SuffixSearch ahead(oldIndex_, new_ + scan + 1, newSize_ - scan - 1);
  while (!current.Done() || !ahead.Done()) {
    if (!current.Done()) current.Step();
    if (!ahead.Done()) ahead.Step();
  }
  aheadScan_ = scan + 1;
  aheadLength_ = ahead.Result(&aheadPosition_);
  return current.Result(position);
}

int64_t MatchScan::HashSearch(int64_t scan, int64_t* position) const {
  int64_t best = 0;
  *position = 0;
  // Only every kHashStep-th old position is indexed: one of the next
  // kHashStep new positions lines up with one of them.
  for (int64_t d = 0; d < kHashStep && scan + d + kHashedLength <= newSize_; ++d) {
    const int64_t candidate = oldIndex_.hashes->Candidate(new_ + scan + d) - d;
    if (candidate < 0) continue;
    const int64_t length =
        MatchLength(old_ + candidate, oldSize_ - candidate, new_ + scan, newSize_ - scan);
    if (length > best) {
      best = length;
      *position = candidate;
    }
  }
  return best;
}

bool MatchScan::Run() {
  int64_t scan = 0;
  int64_t length = 0;
  int64_t position = 0;
  while (scan < newSize_) {
    int64_t oldScore = 0;
    int64_t scored = scan += length;
    for (; scan < newSize_; ++scan) {
      length = Search(scan, &position);
      for (; scored < scan + length; ++scored) {
        if (OldMatches(scored + lastOffset_, scored)) ++oldScore;
      }
      // Stop at a match clearly better than continuing the last one.
      if ((length == oldScore && length != 0) || length > oldScore + 8 ||
          (oldScore < length && length > 10240)) {
        break;
      }
      if (OldMatches(scan + lastOffset_, scan)) --oldScore;
    }
    if (length != oldScore || scan == newSize_) {
      if (!EmitRun(scan, position)) return false;
    }
  }
  return true;
}

// Writes the run from (lastScan_, lastPosition_) up to the match at
// (scan, position): the forward extension of the last match as diff bytes, the
// gap as extra bytes, and the seek to the backward extension of the new match.
bool MatchScan::EmitRun(int64_t scan, int64_t position) {
  // Forward: the length maximising 2 * matches - length (first maximum).
  int64_t forward = 0;
  {
    int64_t matches = 0;
    int64_t best = 0;
    for (int64_t i = 0; lastScan_ + i < scan && lastPosition_ + i < oldSize_;) {
      if (old_[lastPosition_ + i] == new_[lastScan_ + i]) ++matches;
      ++i;
      if (matches * 2 - i > best * 2 - forward) {
        best = matches;
        forward = i;
      }
    }
  }
  // Backward from the new match, by the same measure.
  int64_t backward = 0;
  if (scan < newSize_) {
    int64_t matches = 0;
    int64_t best = 0;
    for (int64_t i = 1; scan >= lastScan_ + i && position >= i; ++i) {
      if (old_[position - i] == new_[scan - i]) ++matches;
      if (matches * 2 - i > best * 2 - backward) {
        best = matches;
        backward = i;
      }
    }
  }
  // Where the two extensions overlap, split them where fewest matches are lost.
  if (lastScan_ + forward > scan - backward) {
    const int64_t overlap = (lastScan_ + forward) - (scan - backward);
    int64_t score = 0;
    int64_t bestScore = 0;
    int64_t split = 0;
    for (int64_t i = 0; i < overlap; ++i) {
      if (new_[lastScan_ + forward - overlap + i] == old_[lastPosition_ + forward - overlap + i]) {
        ++score;
      }
      if (new_[scan - backward + i] == old_[position - backward + i]) --score;
      if (score > bestScore) {
        bestScore = score;
        split = i + 1;
      }
    }
    forward += split - overlap;
    backward -= split;
  }

  const int64_t extra = (scan - backward) - (lastScan_ + forward);
  const int64_t seek = (position - backward) - (lastPosition_ + forward);
  if (parts_->copyRuns != nullptr) {
    if (forward > 0) parts_->copyRuns->push_back({lastScan_, lastPosition_, forward});
  } else if (!WriteRun(forward, extra, seek)) {
    return false;
  }
  lastScan_ = scan - backward;
  lastPosition_ = position - backward;
  lastOffset_ = position - scan;
  return true;
}

bool MatchScan::WriteRun(int64_t forward, int64_t extra, int64_t seek) {
  uint8_t* diff = parts_->diff.get() + parts_->diffLength;
  const uint8_t* newRun = new_ + lastScan_;
  const uint8_t* oldRun = old_ + lastPosition_;
  for (int64_t i = 0; i < forward; ++i) diff[i] = static_cast<uint8_t>(newRun[i] - oldRun[i]);
  parts_->diffLength += static_cast<uint64_t>(forward);

  if (extra > 0 && !parts_->extra.Write(newRun + forward, static_cast<uint64_t>(extra))) {
    return false;
  }

  // Every value is bounded by the input sizes, which are below 2^31.
  return parts_->control.WriteSVarint(static_cast<int32_t>(forward)) &&
         parts_->control.WriteSVarint(static_cast<int32_t>(extra)) &&
         parts_->control.WriteSVarint(static_cast<int32_t>(seek));
}

bool ComputeRuns(const uint8_t* oldData, uint64_t oldSize, const uint8_t* newData,
                 uint64_t newSize, DiffParts* parts) {
  if (parts->copyRuns == nullptr) {
    parts->diff.reset(new (std::nothrow) uint8_t[newSize + 1]);
    if (!parts->diff) return false;
  }
  // A patcher input that assembles to exactly the new file is common: its
  // whole difference is one run, and the suffix array would cost most of the
  // time for nothing.
  if (oldSize == newSize && (newSize == 0 || std::memcmp(oldData, newData, newSize) == 0)) {
    const OldIndex old = {oldData, static_cast<int64_t>(oldSize), nullptr, nullptr};
    MatchScan scan(old, newData, static_cast<int64_t>(newSize), parts);
    return scan.RunIdentical();
  }
  std::unique_ptr<int32_t[]> index(new (std::nothrow) int32_t[oldSize + 1]);
  std::unique_ptr<uint32_t[]> pairStart(new (std::nothrow) uint32_t[kPairs + 1]);
  if (!index || !pairStart) return false;
  AdviseHugePages(index.get(), (oldSize + 1) * sizeof(int32_t));
  if (!BuildSuffixArray(oldData, oldSize, index.get())) return false;
  CountPairs(oldData, static_cast<int64_t>(oldSize), pairStart.get());
  const OldIndex old = {oldData, static_cast<int64_t>(oldSize), index.get(), pairStart.get()};
  MatchScan scan(old, newData, static_cast<int64_t>(newSize), parts);
  return scan.Run();
}

// The method-0 body: the three region lengths, then the regions.
bool WriteRawBody(DiffParts* parts, ByteSink* out) {
  return out->Reserve(15 + parts->control.Length() + parts->diffLength + parts->extra.Length()) &&
         out->WriteSize(parts->control.Length()) && out->WriteSize(parts->diffLength) &&
         out->WriteSize(parts->extra.Length()) && out->AppendSink(&parts->control) &&
         out->Write(parts->diff.get(), parts->diffLength) &&
         out->Write(parts->extra.Data(), parts->extra.Length());
}

bool WriteBody(int method, DiffParts* parts, ByteSink* out) {
  switch (method) {
    case kDiffMethodRaw:
      return WriteRawBody(parts, out);
    case kDiffMethodSeparate:
      return WriteLzma2Blob(parts->control.Data(), parts->control.Length(), out) &&
             WriteLzma2Blob(parts->diff.get(), parts->diffLength, out) &&
             WriteLzma2Blob(parts->extra.Data(), parts->extra.Length(), out);
    case kDiffMethodWhole: {
      ByteSink body;
      if (!WriteRawBody(parts, &body)) return false;
      // Only the compressor's memory should be live while it runs.
      parts->diff.reset();
      parts->extra.Release();
      return WriteLzma2Blob(body.Data(), body.Length(), out);
    }
    default:
      return false;
  }
}

}  // namespace

bool FindCopyRuns(const uint8_t* old_data, uint64_t old_size, const uint8_t* new_data,
                  uint64_t new_size, std::vector<CopyRun>* runs) {
  if (runs == nullptr || (old_data == nullptr && old_size != 0) ||
      (new_data == nullptr && new_size != 0)) {
    return false;
  }
  if (old_size >= kMaxBinaryDiffInput || new_size >= kMaxBinaryDiffInput) return false;
  runs->clear();
  DiffParts parts;
  parts.copyRuns = runs;
  HashIndex hashes;
  if (!hashes.Build(old_data, static_cast<int64_t>(old_size))) return false;
  OldIndex old = {old_data, static_cast<int64_t>(old_size), nullptr, nullptr};
  old.hashes = &hashes;
  MatchScan scan(old, new_data, static_cast<int64_t>(new_size), &parts);
  return scan.Run();
}

bool GenerateQuickBinaryDiff(const uint8_t* old_data, uint64_t old_size, const uint8_t* new_data,
                             uint64_t new_size, ByteSink* out) {
  if (out == nullptr || (old_data == nullptr && old_size != 0) ||
      (new_data == nullptr && new_size != 0)) {
    return false;
  }
  if (old_size >= kMaxBinaryDiffInput || new_size >= kMaxBinaryDiffInput) return false;
  DiffParts parts;
  parts.diff.reset(new (std::nothrow) uint8_t[new_size + 1]);
  if (!parts.diff) return false;
  HashIndex hashes;
  if (!hashes.Build(old_data, static_cast<int64_t>(old_size))) return false;
  OldIndex old = {old_data, static_cast<int64_t>(old_size), nullptr, nullptr};
  old.hashes = &hashes;
  MatchScan scan(old, new_data, static_cast<int64_t>(new_size), &parts);
  if (!scan.Run()) return false;
  const uint8_t methodByte = kDiffMethodRaw;
  return out->Write(&methodByte, 1) && out->WriteSize(new_size) &&
         WriteBody(kDiffMethodRaw, &parts, out);
}

bool GenerateBinaryDiffFromTail(const uint8_t* tail, uint64_t tail_size, uint64_t offset,
                                const uint8_t* new_data, uint64_t new_size, ByteSink* out) {
  if (out == nullptr || (tail == nullptr && tail_size != 0) ||
      (new_data == nullptr && new_size != 0)) {
    return false;
  }
  if (offset >= kMaxBinaryDiffInput || tail_size >= kMaxBinaryDiffInput - offset) {
    LogFailure(" old stream too large");
    return false;
  }
  if (new_size >= kMaxBinaryDiffInput) {
    LogFailure(" new stream too large");
    return false;
  }
  DiffParts parts;
  // An empty run that only seeks; without new bytes no run is read at all.
  if (offset != 0 && new_size != 0 &&
      (!parts.control.WriteSVarint(0) || !parts.control.WriteSVarint(0) ||
       !parts.control.WriteSVarint(static_cast<int32_t>(offset)))) {
    return false;
  }
  if (!ComputeRuns(tail, tail_size, new_data, new_size, &parts)) return false;
  const uint8_t methodByte = kDiffMethodRaw;
  return out->Write(&methodByte, 1) && out->WriteSize(new_size) &&
         WriteBody(kDiffMethodRaw, &parts, out);
}

bool GenerateBinaryDiff(const uint8_t* oldData, uint64_t oldSize, const uint8_t* newData,
                        uint64_t newSize, ByteSink* out, bool headed, int method,
                        std::string* reason) {
  FailureReason failure(reason);
  if (out == nullptr || (oldData == nullptr && oldSize != 0) ||
      (newData == nullptr && newSize != 0)) {
    return false;
  }
  if (method < kDiffMethodRaw || method > kDiffMethodWhole) {
    LogFailure("Invalid compression method");
    return false;
  }
  // 32-bit signed runs cannot address more.
  // Both are logged; the reason names the first.
  bool tooLarge = false;
  if (oldSize >= kMaxBinaryDiffInput) {
    LogFailure(" old stream too large");
    tooLarge = true;
  }
  if (newSize >= kMaxBinaryDiffInput) {
    if (tooLarge) {
      qclog::LogMessage(" new stream too large", qclog::LOG_ERROR);
    } else {
      LogFailure(" new stream too large");
    }
    tooLarge = true;
  }
  if (tooLarge) return false;

  const uint32_t newChecksum = Checksum(newData, newSize);
  DiffParts parts;
  if (!ComputeRuns(oldData, oldSize, newData, newSize, &parts)) return false;

  if (headed && (!out->Write(kBinaryDiffMagic, sizeof(kBinaryDiffMagic)) ||
                 !out->WriteUVarint(newChecksum))) {
    return false;
  }
  const uint8_t methodByte = static_cast<uint8_t>(method);
  return out->Write(&methodByte, 1) && out->WriteSize(newSize) && WriteBody(method, &parts, out);
}

}  // namespace qcpatch
