// qclog: the patch and compression engine's log.
//
// One line per message: time stamp, level name, channel and id, then the message.
// Every line goes to each registered sink (LogBase); with no sink registered a
// message has no visible effect, except that a CRITICAL message ends the process
// with exit status 1 (whether or not it passed the threshold).
//
// The library takes no lock: sinks must be registered before threads start
// logging and must tolerate concurrent calls themselves.
#ifndef QCLOG_LOG_H_
#define QCLOG_LOG_H_

#include <cstdint>
#include <string>

namespace qclog {

// The six levels; a lower index is more severe. DEBUG lies below INFO.
enum LogLevel : int {
  LOG_CRITICAL = 0,
  LOG_ERROR = 1,
  LOG_WARNING = 2,
  LOG_DEBUG = 3,
  LOG_INFO = 4,
  LOG_DEVELOP = 5,
};

// Name of a level ("CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP").
// A level outside 0..5 logs the CRITICAL assertion line
// "Assertion \"lvl >= 0 && lvl * sizeof(std::string) < sizeof(logLevelTable)\" failed at
// ../../../../deps/qclog/src/lib/log:211; " and so ends the process.
const std::string& LogLevelName(int lvl);

// Abstract sink. Registers itself in the process-wide sink list on construction
// (registration order is kept) and removes itself on destruction.
class LogBase {
 public:
  LogBase();
  virtual ~LogBase();
  LogBase(const LogBase&) = delete;
  LogBase& operator=(const LogBase&) = delete;

  // Called right after the line of every CRITICAL message. Default: nothing.
  virtual void Flush() {}

  // Called for every formatted line: the original message, its level, channel,
  // id, the time stamp text and the whole formatted line (prefix + message, with
  // continuation lines indented).
  virtual void Output(const std::string& message, int level, const std::string& channel,
                      uint64_t id, const std::string& timestamp, const std::string& line) = 0;
};

// Called for CRITICAL messages (before the process ends) with the message,
// channel, id, time stamp and formatted line.
using FatalCallback = void (*)(const std::string& message, const std::string& channel,
                               uint64_t id, const std::string& timestamp,
                               const std::string& line);

// The one entry the engine uses. The engine passes an empty channel and id 0.
void LogMessage(const std::string& message, int level, const std::string& channel = std::string(),
                uint64_t id = 0);

// Logs the CRITICAL assertion line "Assertion \"<condition>\" failed at <path>:<line>; "
// and ends the process with status 1.
[[noreturn]] void LogAssertionFailure(const char* condition, const char* path, int line);

// Logs "Printing Trace:" at DEVELOP, then up to 15 frames of the calling thread's
// stack, one line per frame straight to the sinks at DEVELOP
// ("%4s%s in %s from %s": "#"+number, address, demangled function, module).
void PrintTrace();

// Library state setters (the updater calls none of them).
void SetLogThreshold(int threshold);  // default 5: everything passes
int GetLogThreshold();
void SetLogLocalTime(bool local);     // default false: UTC
bool GetLogLocalTime();
void SetLogTimeForm(int form);        // default 0: "YYYY-MM-DD HH:MM:SS.ffffff"
int GetLogTimeForm();
void SetFatalCallback(FatalCallback callback);  // default none (nullptr)

// Building blocks of a line, exposed for tests.
// The time stamp of the current time in the selected clock and form.
std::string MakeTimeStamp();
// Form 0 of a given time (microseconds since 1970-01-01 00:00:00, no zone
// conversion): "YYYY-MM-DD HH:MM:SS.ffffff"; when the fraction is zero the text
// ends with "." and is filled up to 26 characters by "%026s" (Boost.Format pads
// with leading zeros).
std::string FormatTimeStamp(int64_t microseconds_since_epoch);
// Prefix + message with every '\n' followed by as many spaces as the prefix is long.
std::string FormatLogLine(const std::string& message, int level, const std::string& channel,
                          uint64_t id, const std::string& timestamp);

}  // namespace qclog

#endif  // QCLOG_LOG_H_
