#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "binary_diff.h"
#include "checksum.h"
#include "log.h"
#include "lzma2_blob.h"
#include "streams.h"
#include "suffix_array.h"

namespace qcpatch {
namespace {

void LogError(const char* message) { qclog::LogMessage(message, qclog::LOG_ERROR); }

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

// The difference being built: control runs, and the diff and extra bytes
// gathered in two buffers of newSize + 1 bytes.
struct DiffParts {
  ByteSink control;
  std::unique_ptr<uint8_t[]> diff;
  std::unique_ptr<uint8_t[]> extra;
  uint64_t diffLength = 0;
  uint64_t extraLength = 0;
};

// Finds, for each stretch of the new bytes, the old position that copies it best
// and records the runs that turn the old bytes into the new ones.
class MatchScan {
 public:
  // pairStart: see CountPairs.
  MatchScan(const uint8_t* oldData, int64_t oldSize, const uint8_t* newData, int64_t newSize,
            const int32_t* index, const uint32_t* pairStart, DiffParts* parts)
      : old_(oldData), oldSize_(oldSize), new_(newData), newSize_(newSize), index_(index),
        pairStart_(pairStart), parts_(parts) {}

  bool Run();

 private:
  int64_t Search(int64_t scan, int64_t* position) const;
  bool EmitRun(int64_t scan, int64_t position);
  bool OldMatches(int64_t oldAt, int64_t newAt) const {
    return oldAt >= 0 && oldAt < oldSize_ && old_[oldAt] == new_[newAt];
  }

  const uint8_t* old_;
  int64_t oldSize_;
  const uint8_t* new_;
  int64_t newSize_;
  const int32_t* index_;
  const uint32_t* pairStart_;
  DiffParts* parts_;

  int64_t lastScan_ = 0;
  int64_t lastPosition_ = 0;
  int64_t lastOffset_ = 0;
};

// Counts the old byte pairs: pairStart[k] is the number of positions i < size - 1
// whose pair old[i] * 256 + old[i + 1] is below k (k = 0 .. 65536).
void CountPairs(const uint8_t* oldData, int64_t oldSize, uint32_t* pairStart) {
  std::memset(pairStart, 0, sizeof(uint32_t) * (kPairs + 1));
  for (int64_t i = 0; i + 1 < oldSize; ++i) ++pairStart[(oldData[i] << 8 | oldData[i + 1]) + 1];
  for (uint32_t k = 0; k < kPairs; ++k) pairStart[k + 1] += pairStart[k];
}

// Binary search over the suffix array for the suffix sharing the longest prefix
// with new[scan ..]. The prefix every suffix between the bounds shares with the
// target is skipped in each comparison, so long matches are not re-compared.
int64_t MatchScan::Search(int64_t scan, int64_t* position) const {
  const uint8_t* target = new_ + scan;
  const int64_t targetLength = newSize_ - scan;
  int64_t low = 0;
  int64_t high = oldSize_;
  int64_t lowMatch = 0;
  int64_t highMatch = 0;

  // Steps whose middle lies outside the ranks of the suffixes starting with the
  // target's first two bytes have a known outcome: below them a suffix compares
  // less, above them it does not. The one-byte suffix is the exception (equal to
  // a target starting with its byte), so it is always compared. The steps taken
  // are the same as without this shortcut.
  int64_t pairFirst = 0;
  int64_t pairEnd = 0;
  int64_t oneByteRank = -1;
  if (targetLength >= 2 && oldSize_ >= 2) {
    const uint32_t last = old_[oldSize_ - 1];
    const uint32_t key = uint32_t{target[0]} << 8 | target[1];
    // Ranks: the empty suffix, then per first byte c the one-byte suffix (when
    // the old bytes end with c) followed by the suffixes starting with c.
    const int64_t before = 1 + (last <= target[0] ? 1 : 0);
    pairFirst = before + pairStart_[key];
    pairEnd = before + pairStart_[key + 1];
    oneByteRank = 1 + pairStart_[last << 8];
  }
  while (high - low >= 2) {
    const int64_t middle = low + (high - low) / 2;
    if (middle < pairFirst && middle != oneByteRank) {
      low = middle;
      lowMatch = 0;
      continue;
    }
    if (middle >= pairEnd && pairEnd != 0 && middle != oneByteRank) {
      high = middle;
      highMatch = 0;
      continue;
    }
    // The search is bound by cache misses: start loading both possible next
    // entries while this one is compared.
    __builtin_prefetch(index_ + low + (middle - low) / 2);
    __builtin_prefetch(index_ + middle + (high - middle) / 2);
    const int64_t p = index_[middle];
    const int64_t limit = std::min(oldSize_ - p, targetLength);
    const int64_t known = std::min({lowMatch, highMatch, limit});
    const int64_t match =
        known + MatchLength(old_ + p + known, limit - known, target + known, limit - known);
    if (match < limit && old_[p + match] < target[match]) {
      low = middle;
      lowMatch = match;
    } else {
      high = middle;
      highMatch = match;
    }
  }
  const int64_t lowP = index_[low];
  const int64_t highP = index_[high];
  const int64_t lowLength =
      lowMatch + MatchLength(old_ + lowP + lowMatch, oldSize_ - lowP - lowMatch,
                             target + lowMatch, targetLength - lowMatch);
  const int64_t highLength =
      highMatch + MatchLength(old_ + highP + highMatch, oldSize_ - highP - highMatch,
                              target + highMatch, targetLength - highMatch);
  if (lowLength > highLength) {
    *position = lowP;
    return lowLength;
  }
  *position = highP;
  return highLength;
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

  uint8_t* diff = parts_->diff.get() + parts_->diffLength;
  const uint8_t* newRun = new_ + lastScan_;
  const uint8_t* oldRun = old_ + lastPosition_;
  for (int64_t i = 0; i < forward; ++i) diff[i] = static_cast<uint8_t>(newRun[i] - oldRun[i]);
  parts_->diffLength += static_cast<uint64_t>(forward);

  const int64_t extra = (scan - backward) - (lastScan_ + forward);
  if (extra > 0) std::memcpy(parts_->extra.get() + parts_->extraLength, newRun + forward, extra);
  parts_->extraLength += static_cast<uint64_t>(extra);

  // Every value is bounded by the input sizes, which are below 2^31.
  const int64_t seek = (position - backward) - (lastPosition_ + forward);
  if (!parts_->control.WriteSVarint(static_cast<int32_t>(forward)) ||
      !parts_->control.WriteSVarint(static_cast<int32_t>(extra)) ||
      !parts_->control.WriteSVarint(static_cast<int32_t>(seek))) {
    return false;
  }
  lastScan_ = scan - backward;
  lastPosition_ = position - backward;
  lastOffset_ = position - scan;
  return true;
}

bool ComputeRuns(const uint8_t* oldData, uint64_t oldSize, const uint8_t* newData,
                 uint64_t newSize, DiffParts* parts) {
  std::unique_ptr<int32_t[]> index(new (std::nothrow) int32_t[oldSize + 1]);
  std::unique_ptr<uint32_t[]> pairStart(new (std::nothrow) uint32_t[kPairs + 1]);
  parts->diff.reset(new (std::nothrow) uint8_t[newSize + 1]);
  parts->extra.reset(new (std::nothrow) uint8_t[newSize + 1]);
  if (!index || !pairStart || !parts->diff || !parts->extra) return false;
  if (!BuildSuffixArray(oldData, oldSize, index.get())) return false;
  CountPairs(oldData, static_cast<int64_t>(oldSize), pairStart.get());
  MatchScan scan(oldData, static_cast<int64_t>(oldSize), newData, static_cast<int64_t>(newSize),
                 index.get(), pairStart.get(), parts);
  return scan.Run();
}

// The method-0 body: the three region lengths, then the regions.
bool WriteRawBody(DiffParts* parts, ByteSink* out) {
  return out->Reserve(15 + parts->control.Length() + parts->diffLength + parts->extraLength) &&
         out->WriteSize(parts->control.Length()) && out->WriteSize(parts->diffLength) &&
         out->WriteSize(parts->extraLength) && out->AppendSink(&parts->control) &&
         out->Write(parts->diff.get(), parts->diffLength) &&
         out->Write(parts->extra.get(), parts->extraLength);
}

bool WriteBody(int method, DiffParts* parts, ByteSink* out) {
  switch (method) {
    case kDiffMethodRaw:
      return WriteRawBody(parts, out);
    case kDiffMethodSeparate:
      return WriteLzma2Blob(parts->control.Data(), parts->control.Length(), out) &&
             WriteLzma2Blob(parts->diff.get(), parts->diffLength, out) &&
             WriteLzma2Blob(parts->extra.get(), parts->extraLength, out);
    case kDiffMethodWhole: {
      ByteSink body;
      if (!WriteRawBody(parts, &body)) return false;
      // Only the compressor's memory should be live while it runs.
      parts->diff.reset();
      parts->extra.reset();
      return WriteLzma2Blob(body.Data(), body.Length(), out);
    }
    default:
      return false;
  }
}

}  // namespace

bool GenerateBinaryDiff(const uint8_t* oldData, uint64_t oldSize, const uint8_t* newData,
                        uint64_t newSize, ByteSink* out, bool headed, int method) {
  if (out == nullptr || (oldData == nullptr && oldSize != 0) ||
      (newData == nullptr && newSize != 0)) {
    return false;
  }
  if (method < kDiffMethodRaw || method > kDiffMethodWhole) {
    LogError("Invalid compression method");
    return false;
  }
  // 32-bit signed runs cannot address more.
  bool tooLarge = false;
  if (oldSize >= kMaxBinaryDiffInput) {
    LogError(" old stream too large");
    tooLarge = true;
  }
  if (newSize >= kMaxBinaryDiffInput) {
    LogError(" new stream too large");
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
