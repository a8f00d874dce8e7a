#include "diff/suffix_array.h"

#include <cstring>
#include <memory>
#include <new>

namespace qcpatch {
namespace {

constexpr int32_t kEmpty = -1;

// One bit per position (the sentinel included): set for S-type suffixes, those
// smaller than the suffix one position to their right.
class SuffixTypes {
 public:
  bool Allocate(uint32_t n) {
    bits_.reset(new (std::nothrow) uint8_t[n / 8 + 1]);
    if (!bits_) return false;
    std::memset(bits_.get(), 0, n / 8 + 1);
    return true;
  }
  void SetS(uint32_t i) { bits_[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }
  bool IsS(uint32_t i) const { return (bits_[i >> 3] >> (i & 7)) & 1; }
  // Leftmost S: an S-type suffix right after an L-type one.
  bool IsLms(uint32_t i) const { return i > 0 && IsS(i) && !IsS(i - 1); }

 private:
  std::unique_ptr<uint8_t[]> bits_;
};

template <typename Char>
void Classify(const Char* text, uint32_t n, SuffixTypes* types) {
  // The sentinel is S; the last real suffix is larger than it, hence L.
  types->SetS(n);
  bool nextIsS = false;
  for (uint32_t i = n - 1; i-- > 0;) {
    const bool isS = text[i] < text[i + 1] || (text[i] == text[i + 1] && nextIsS);
    if (isS) types->SetS(i);
    nextIsS = isS;
  }
}

// Bucket of character c spans sa[head(c) .. end(c)); sa[0] is the sentinel's.
template <typename Char>
void FillBuckets(const Char* text, uint32_t n, uint32_t alphabet, uint32_t* bucket,
                 bool ends) {
  std::memset(bucket, 0, sizeof(uint32_t) * alphabet);
  for (uint32_t i = 0; i < n; ++i) ++bucket[text[i]];
  uint32_t sum = 1;
  for (uint32_t c = 0; c < alphabet; ++c) {
    const uint32_t count = bucket[c];
    bucket[c] = ends ? sum + count : sum;
    sum += count;
  }
}

// Places L-type suffixes in order from the (partly) sorted S-type ones.
template <typename Char>
void InduceL(const Char* text, uint32_t n, uint32_t alphabet, const SuffixTypes& types,
             uint32_t* bucket, int32_t* sa) {
  FillBuckets(text, n, alphabet, bucket, false);
  for (uint32_t i = 0; i <= n; ++i) {
    const int32_t p = sa[i];
    if (p <= 0) continue;
    const uint32_t j = static_cast<uint32_t>(p) - 1;
    if (!types.IsS(j)) sa[bucket[text[j]]++] = static_cast<int32_t>(j);
  }
}

// Places S-type suffixes in order from the sorted L-type ones.
template <typename Char>
void InduceS(const Char* text, uint32_t n, uint32_t alphabet, const SuffixTypes& types,
             uint32_t* bucket, int32_t* sa) {
  FillBuckets(text, n, alphabet, bucket, true);
  for (uint32_t i = n; i > 0; --i) {
    const int32_t p = sa[i];
    if (p <= 0) continue;
    const uint32_t j = static_cast<uint32_t>(p) - 1;
    if (types.IsS(j)) sa[--bucket[text[j]]] = static_cast<int32_t>(j);
  }
}

// Whether the LMS substrings at a and b (up to and including the next LMS
// position) are equal in characters and types. The one that reaches the sentinel
// is unique.
template <typename Char>
bool EqualLmsSubstrings(const Char* text, uint32_t n, const SuffixTypes& types, uint32_t a,
                        uint32_t b) {
  for (uint32_t d = 0;; ++d) {
    if (a + d == n || b + d == n) return false;
    if (text[a + d] != text[b + d] || types.IsS(a + d) != types.IsS(b + d)) return false;
    if (d > 0 && types.IsLms(a + d)) return types.IsLms(b + d);
  }
}

// Sorts the suffixes of text[0 .. n) (characters below alphabet) into sa[0 .. n],
// with the empty suffix in sa[0].
template <typename Char>
bool SortSuffixes(const Char* text, uint32_t n, uint32_t alphabet, int32_t* sa) {
  sa[0] = static_cast<int32_t>(n);
  if (n == 0) return true;

  SuffixTypes types;
  std::unique_ptr<uint32_t[]> bucket(new (std::nothrow) uint32_t[alphabet]);
  if (!bucket || !types.Allocate(n)) return false;
  Classify(text, n, &types);

  // Stage 1: sort the LMS substrings by inducing from LMS positions in any order.
  for (uint32_t i = 1; i <= n; ++i) sa[i] = kEmpty;
  FillBuckets(text, n, alphabet, bucket.get(), true);
  for (uint32_t i = 1; i < n; ++i) {
    if (types.IsLms(i)) sa[--bucket[text[i]]] = static_cast<int32_t>(i);
  }
  InduceL(text, n, alphabet, types, bucket.get(), sa);
  InduceS(text, n, alphabet, types, bucket.get(), sa);

  // Gather the sorted LMS positions (sentinel excluded) at the front.
  uint32_t lmsCount = 0;
  for (uint32_t i = 1; i <= n; ++i) {
    const int32_t p = sa[i];
    if (p > 0 && types.IsLms(static_cast<uint32_t>(p))) sa[lmsCount++] = p;
  }

  // Name the LMS substrings by rank. LMS positions are at least two apart, so
  // p / 2 gives each a distinct slot after the gathered positions.
  for (uint32_t i = lmsCount; i <= n; ++i) sa[i] = kEmpty;
  uint32_t names = 0;
  uint32_t previous = 0;
  for (uint32_t i = 0; i < lmsCount; ++i) {
    const uint32_t p = static_cast<uint32_t>(sa[i]);
    if (i == 0 || !EqualLmsSubstrings(text, n, types, previous, p)) ++names;
    previous = p;
    sa[lmsCount + p / 2] = static_cast<int32_t>(names - 1);
  }
  // The reduced string (names in text order) goes to the tail of sa.
  int32_t* reduced = sa + (n + 1 - lmsCount);
  for (uint32_t i = n, j = n; i >= lmsCount && i > 0; --i) {
    if (sa[i] != kEmpty) sa[j--] = sa[i];
  }

  // Stage 2: order the LMS suffixes, recursing while names repeat.
  if (names < lmsCount) {
    const int32_t* reducedText = reduced;
    if (!SortSuffixes(reducedText, lmsCount, names, sa)) return false;
  } else {
    for (uint32_t i = 0; i < lmsCount; ++i) sa[reduced[i] + 1] = static_cast<int32_t>(i);
  }
  // Map reduced ranks back to text positions.
  for (uint32_t i = 1, j = 0; i < n; ++i) {
    if (types.IsLms(i)) reduced[j++] = static_cast<int32_t>(i);
  }
  for (uint32_t i = 1; i <= lmsCount; ++i) sa[i] = reduced[sa[i]];

  // Stage 3: induce the whole order from the sorted LMS suffixes. Moving them
  // from the highest rank down never overwrites one not yet moved.
  for (uint32_t i = lmsCount + 1; i <= n; ++i) sa[i] = kEmpty;
  FillBuckets(text, n, alphabet, bucket.get(), true);
  for (uint32_t i = lmsCount; i > 0; --i) {
    const int32_t p = sa[i];
    sa[i] = kEmpty;
    sa[--bucket[text[p]]] = p;
  }
  sa[0] = static_cast<int32_t>(n);
  InduceL(text, n, alphabet, types, bucket.get(), sa);
  InduceS(text, n, alphabet, types, bucket.get(), sa);
  return true;
}

}  // namespace

bool BuildSuffixArray(const uint8_t* text, uint64_t size, int32_t* index) {
  if (index == nullptr || (text == nullptr && size != 0)) return false;
  if (size > kMaxSuffixArrayText) return false;
  return SortSuffixes(text, static_cast<uint32_t>(size), 256, index);
}

}  // namespace qcpatch
