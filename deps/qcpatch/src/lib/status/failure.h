// How the engine's steps report a failure. A step logs its message at ERROR
// (the log is a diagnostic and keeps its lines) through LogFailure, which also
// records it for the entry point under way on the same thread; the entry point
// hands the recorded messages to its caller's `reason`.
//
// The steps are nested many levels deep (a container's blob, its difference,
// the difference's regions), and most of them are shared by several entry
// points: recording on the calling thread spares every one of them a reason
// argument, and keeps the order in which the steps failed.
#ifndef QCPATCH_STATUS_FAILURE_H_
#define QCPATCH_STATUS_FAILURE_H_

#include <string>

#include <qcpatch/engine_status.h>

namespace qcpatch {

// Logs message at ERROR and records it for the entry point under way on this
// thread (leading blanks dropped). Always false, so a step can end with
// `return LogFailure("...")`.
bool LogFailure(const std::string& message);

// Records message like LogFailure without logging it: for failures that
// the log has never shown, whose callers want only the reason.
bool RecordFailure(const std::string& message);

// The failures recorded so far are forgotten: the step that made them was
// given up for another that may still succeed (a fallback).
void ForgetFailures();

// One per entry point call, on its stack. When it ends it writes to *reason
// (when reason is not null) the failures recorded meanwhile, the last one
// (the outermost step) first and each followed by the one that led to it,
// joined by ": "; empty when none was recorded. An entry point called by
// another adds to the outer one's record and writes nothing itself.
class FailureReason {
 public:
  explicit FailureReason(std::string* reason);
  ~FailureReason();
  FailureReason(const FailureReason&) = delete;
  FailureReason& operator=(const FailureReason&) = delete;

  // For entry points that return a status: records StatusText(status) when
  // the status is a failure that no step explained, and returns status.
  EngineStatus Finish(EngineStatus status);

 private:
  std::string* reason_;
};

}  // namespace qcpatch

#endif  // QCPATCH_STATUS_FAILURE_H_
