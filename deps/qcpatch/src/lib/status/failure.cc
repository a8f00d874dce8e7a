/*
 * Keeps a per-thread record of failure messages for nested entry points. Each FailureReason raises
 * a depth counter, and steps append messages while the depth is positive. When the outermost
 * FailureReason ends, it joins the messages into its reason. Messages recorded while no
 * FailureReason is alive on the thread are dropped.
 */
#include "status/failure.h"

#include <string>
#include <vector>

#include <qclog/log.h>

namespace qcpatch {
namespace {

// The calling thread's entry points: how deeply they are nested, and what
// their steps recorded, innermost first.
struct Record {
  int depth = 0;
  std::vector<std::string> messages;
};

thread_local Record record;

std::string Trimmed(const std::string& text) {
  const size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : text.substr(start);
}

std::string Joined(const std::vector<std::string>& messages) {
  std::string joined;
  // Walks newest first so the outermost step leads, skipping empty entries; {"bad region",
  // "difference failed"} becomes "difference failed: bad region".
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->empty()) continue;
    if (!joined.empty()) joined += ": ";
    joined += *it;
  }
  return joined;
}

}  // namespace

bool LogFailure(const std::string& message) {
  qclog::LogMessage(message, qclog::LOG_ERROR);
  return RecordFailure(message);
}

bool RecordFailure(const std::string& message) {
  // At depth 0 the message is discarded, though LogFailure has already logged it.
  if (record.depth > 0) record.messages.push_back(Trimmed(message));
  return false;
}

void ForgetFailures() { record.messages.clear(); }

FailureReason::FailureReason(std::string* reason) : reason_(reason) {
  // Only the outermost entry clears, so messages left from an earlier call on this thread cannot
  // leak in.
  if (record.depth++ == 0) record.messages.clear();
}

FailureReason::~FailureReason() {
  // A nested entry point stops here, leaving its messages for the outer one to write.
  if (--record.depth > 0) return;
  if (reason_ != nullptr) *reason_ = Joined(record.messages);
  record.messages.clear();
}

EngineStatus FailureReason::Finish(EngineStatus status) {
  if (status != STATUS_OK && record.messages.empty()) {
    record.messages.push_back(StatusText(status));
  }
  return status;
}

}  // namespace qcpatch
