#include <cstring>
#include <string>

#include <qcpatch/binary_diff.h>
#include <qcpatch/streams.h>

#include "lzma2/lzma2_blob.h"
#include "status/failure.h"
#include "streams/checksum.h"

namespace qcpatch {
namespace {

// The three regions of a body, each read from its own cursor.
struct DiffRegions {
  ByteSource control;
  ByteSource diff;
  ByteSource extra;
};

// Splits a raw body (three lengths, then the regions back to back) and moves
// body past it. Fails silently when a length is unreadable or a region would
// pass the end of body.
bool SplitRawBody(ByteSource* body, DiffRegions* regions) {
  uint32_t controlLength = 0;
  uint32_t diffLength = 0;
  uint32_t extraLength = 0;
  if (!body->ReadUVarint(&controlLength) || !body->ReadUVarint(&diffLength) ||
      !body->ReadUVarint(&extraLength)) {
    return false;
  }
  const uint64_t total = uint64_t{controlLength} + diffLength + extraLength;
  if (total > body->Remaining()) return false;
  const uint8_t* at = body->Current();
  regions->control.Init(at, controlLength);
  regions->diff.Init(at + controlLength, diffLength);
  regions->extra.Init(at + controlLength + diffLength, extraLength);
  return body->Skip(static_cast<size_t>(total));
}

// Work buffers that hold decompressed regions for as long as the regions are read.
struct DecodedBody {
  ByteSink whole;
  ByteSink control;
  ByteSink diff;
  ByteSink extra;
};

bool SetUpRegions(int method, ByteSource* patch, uint64_t workLimit, DecodedBody* decoded,
                  DiffRegions* regions) {
  switch (method) {
    case kDiffMethodRaw:
      return SplitRawBody(patch, regions);
    case kDiffMethodWhole: {
      if (!ReadLzma2Blob(patch, &decoded->whole, workLimit)) return false;
      ByteSource body(decoded->whole);
      return SplitRawBody(&body, regions);
    }
    case kDiffMethodSeparate:
      if (!ReadLzma2Blob(patch, &decoded->control, workLimit) ||
          !ReadLzma2Blob(patch, &decoded->diff, workLimit) ||
          !ReadLzma2Blob(patch, &decoded->extra, workLimit)) {
        return false;
      }
      regions->control.Init(decoded->control);
      regions->diff.Init(decoded->diff);
      regions->extra.Init(decoded->extra);
      return true;
    default:
      return false;
  }
}

// Appends diff bytes added, modulo 256, to the old bytes at oldData.
bool AppendAdded(const uint8_t* diff, const uint8_t* oldData, uint64_t length, ByteSink* out) {
  uint8_t chunk[16384];
  while (length > 0) {
    const size_t n = length < sizeof(chunk) ? static_cast<size_t>(length) : sizeof(chunk);
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(diff[i] + oldData[i]);
    if (!out->Write(chunk, n)) return false;
    diff += n;
    oldData += n;
    length -= n;
  }
  return true;
}

// Runs the control list until out holds newSize bytes. A last run may reach
// past newSize, but never past maxOutput.
bool ApplyRuns(const uint8_t* oldData, uint64_t oldSize, uint32_t newSize, uint64_t maxOutput,
               DiffRegions* regions, ByteSink* out) {
  int32_t oldPosition = 0;
  while (out->Length() < newSize) {
    int32_t diffLength = 0;
    int32_t extraLength = 0;
    int32_t seek = 0;
    if (!regions->control.ReadSVarint(&diffLength) ||
        !regions->control.ReadSVarint(&extraLength) || !regions->control.ReadSVarint(&seek)) {
      LogFailure("Corrupt patch reading control");
      return false;
    }
    if (diffLength < 0 || extraLength < 0) return false;
    if (static_cast<uint64_t>(diffLength) > regions->diff.Remaining() ||
        static_cast<uint64_t>(extraLength) > regions->extra.Remaining()) {
      return false;
    }
    // Positions are 32-bit: an old range past INT32_MAX is as unreachable as one
    // past the old bytes.
    const int64_t oldEnd = int64_t{oldPosition} + diffLength;
    if (oldPosition < 0 || oldEnd > INT32_MAX || static_cast<uint64_t>(oldEnd) > oldSize) {
      return false;
    }
    if (out->Length() + static_cast<uint64_t>(diffLength) > maxOutput) {
      LogFailure("Patch output exceeds the limit of " + std::to_string(maxOutput) + " bytes");
      return false;
    }

    if (!AppendAdded(regions->diff.Current(), oldData + oldPosition,
                     static_cast<uint64_t>(diffLength), out) ||
        !regions->diff.Skip(static_cast<size_t>(diffLength))) {
      return false;
    }
    if (out->Length() + static_cast<uint64_t>(extraLength) > newSize) {
      LogFailure("Corrupt patch");
      return false;
    }
    if (!out->Write(regions->extra.Current(), static_cast<uint64_t>(extraLength)) ||
        !regions->extra.Skip(static_cast<size_t>(extraLength))) {
      return false;
    }
    // Run arithmetic is 32-bit signed with wrap-around; a position that wraps
    // negative is refused by the next run.
    const uint32_t moved = static_cast<uint32_t>(oldPosition) + static_cast<uint32_t>(diffLength) +
                           static_cast<uint32_t>(seek);
    oldPosition = moved <= INT32_MAX ? static_cast<int32_t>(moved)
                                     : static_cast<int32_t>(int64_t{moved} - 0x100000000);
  }
  return true;
}

}  // namespace

uint64_t DifferenceWorkLimit(uint64_t maxOutput) {
  constexpr uint64_t kFactor = 8;
  constexpr uint64_t kSlack = 16u << 20;
  if (maxOutput > (kNoOutputLimit - kSlack) / kFactor) return kNoOutputLimit;
  return maxOutput * kFactor + kSlack;
}

bool ApplyBinaryDiff(const uint8_t* oldData, uint64_t oldSize, ByteSource* patch,
                     ByteSink* out, bool headed, uint64_t maxOutput, std::string* reason) {
  FailureReason failure(reason);
  if (patch == nullptr || out == nullptr || (oldData == nullptr && oldSize != 0)) return false;
  // The run loop measures progress by out's length, so out must start empty.
  if (out->Length() != 0) return false;

  uint32_t storedChecksum = 0;
  if (headed) {
    char magic[sizeof(kBinaryDiffMagic)];
    if (!patch->Read(magic, sizeof(magic))) return false;
    if (std::memcmp(magic, kBinaryDiffMagic, sizeof(magic)) != 0) {
      LogFailure("Corrupt patch header");
      return false;
    }
    if (!patch->ReadUVarint(&storedChecksum)) {
      LogFailure("Could not read crc");
      return false;
    }
  }

  uint8_t method = 0;
  if (!patch->Read(&method, 1)) return false;
  if (method > kDiffMethodWhole) {
    LogFailure("Invalid compression method");
    return false;
  }
  uint32_t newSize = 0;
  if (!patch->ReadUVarint(&newSize)) return false;
  if (newSize > maxOutput) {
    LogFailure("Patch new size of " + std::to_string(newSize) + " bytes exceeds the limit of " +
             std::to_string(maxOutput) + " bytes");
    return false;
  }

  DecodedBody decoded;
  DiffRegions regions;
  if (!SetUpRegions(method, patch, DifferenceWorkLimit(maxOutput), &decoded, &regions)) {
    return false;
  }
  // Every new byte comes from the diff or extra bytes, so a larger claimed size
  // cannot be met and needs no room.
  const uint64_t available = uint64_t{regions.diff.Remaining()} + regions.extra.Remaining();
  if (!out->Reserve(newSize < available ? newSize : available)) return false;
  if (!ApplyRuns(oldData, oldSize, newSize, maxOutput, &regions, out)) return false;

  if (headed && Checksum(out->Data(), newSize) != storedChecksum) {
    LogFailure("crc mismatch");
    return false;
  }
  return true;
}

}  // namespace qcpatch
