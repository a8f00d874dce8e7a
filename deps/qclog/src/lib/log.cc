// qclog: the engine log.
#include <qclog/log.h>

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

namespace qclog {
namespace {

// Library state (process-wide). No lock: see log.h.
int g_threshold = LOG_DEVELOP;
// Chooses the clock that MakeTimeStamp reads: local time when true, UTC when false.
bool g_local_time = false;
// Stored and returned by the getter only; FormatTimeStampOf writes form 0 whatever this holds.
int g_time_form = 0;
// Called by LogMessage only for CRITICAL messages that pass the threshold, after every sink has
// written and flushed, and before the exit.
FatalCallback g_fatal_callback = nullptr;

// The sink list. Allocated once and never freed, so that sinks that are static
// objects can still unregister themselves at process exit.
std::vector<LogBase*>& Sinks() {
  static std::vector<LogBase*>* sinks = new std::vector<LogBase*>();
  return *sinks;
}

// Indexed directly by LogLevel, so the order of these names must follow the enum's values.
const std::string logLevelTable[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};

// These two constants rebuild the exact assertion text that log.h documents for a bad level.
const char kLogSourcePath[] = "../../../../deps/qclog/src/lib/log";
constexpr int kLevelNameAssertLine = 211;

// Runs before the threshold and the CRITICAL exit, so a dropped message is never written and never
// ends the process, whatever its level.
bool IsDroppedMessage(const std::string& message, const std::string& channel) {
  if (channel != "DatabaseQuery") return false;
  return message == "sqlite3_prepare failed no such column: string_id" ||
         message.find("db_exec() select * from instance_properties where string_id = '") !=
             std::string::npos;
}

// For example ("x > 0", "a.cc", 3) gives "Assertion \"x > 0\" failed at a.cc:3; ".
std::string AssertionText(const char* condition, const char* path, int line) {
  return std::string("Assertion \"") + condition + "\" failed at " + path + ":" +
         std::to_string(line) + "; ";
}

}  // namespace

const std::string& LogLevelName(int lvl) {
  // The table holds six strings, so the byte comparison accepts 0..5 only: 6 gives 6*sizeof >=
  // sizeof(table), and -1 fails the first clause.
  if (!(lvl >= 0 && lvl * sizeof(std::string) < sizeof(logLevelTable))) {
    LogAssertionFailure("lvl >= 0 && lvl * sizeof(std::string) < sizeof(logLevelTable)",
                        kLogSourcePath, kLevelNameAssertLine);
  }
  return logLevelTable[lvl];
}

LogBase::LogBase() { Sinks().push_back(this); }

LogBase::~LogBase() {
  std::vector<LogBase*>& sinks = Sinks();
  // Removes only the first matching entry; a sink that is not in the list leaves it unchanged.
  for (auto it = sinks.begin(); it != sinks.end(); ++it) {
    if (*it == this) {
      sinks.erase(it);
      break;
    }
  }
}

void SetLogThreshold(int threshold) { g_threshold = threshold; }
int GetLogThreshold() { return g_threshold; }
void SetLogLocalTime(bool local) { g_local_time = local; }
bool GetLogLocalTime() { return g_local_time; }
void SetLogTimeForm(int form) { g_time_form = form; }
int GetLogTimeForm() { return g_time_form; }
void SetFatalCallback(FatalCallback callback) { g_fatal_callback = callback; }

namespace {

std::string FormatTimeStampOf(const boost::posix_time::ptime& time) {
  // Form 0 (the only form defined; other selector values fall back to it):
  // "YYYY-MM-DD HH:MM:SS.ffffff"; without a fraction the text ends with ".".
  std::string text = boost::posix_time::to_iso_extended_string(time);  // ...T...[.ffffff]
  const std::string::size_type t = text.find('T');
  if (t != std::string::npos) text[t] = ' ';
  // A whole-second time has no fraction, so "." is appended: the 19 date-and-time characters plus
  // "." make 20, and "%026s" then adds 6 pad characters in front; a time with a fraction is
  // already 26 long.
  if (text.find('.') == std::string::npos) text += '.';
  return (boost::format("%026s") % text).str();
}

}  // namespace

std::string MakeTimeStamp() {
  namespace pt = boost::posix_time;
  return FormatTimeStampOf(g_local_time ? pt::microsec_clock::local_time()
                                        : pt::microsec_clock::universal_time());
}

std::string FormatTimeStamp(int64_t microseconds_since_epoch) {
  namespace pt = boost::posix_time;
  // Plain offset from the epoch with no zone applied; a negative count gives a time before 1970.
  const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return FormatTimeStampOf(epoch + pt::microseconds(microseconds_since_epoch));
}

std::string FormatLogLine(const std::string& message, int level, const std::string& channel,
                          uint64_t id, const std::string& timestamp) {
  // An id of 0, which the engine always passes, leaves the id column blank instead of printing
  // "0".
  const std::string id_text = id != 0 ? (boost::format("%lu") % id).str() : std::string();
  // The widths are minimums: a channel longer than 14 characters widens the prefix instead of
  // being cut.
  const std::string prefix =
      (boost::format("%s|%-8s|%-14s|%-3s|") % timestamp % LogLevelName(level) % channel % id_text)
          .str();
  std::string line = prefix;
  line.reserve(prefix.size() + message.size());
  const std::string indent(prefix.size(), ' ');
  for (char c : message) {
    line += c;
    // Continuation lines line up under the message's first character: with a 60-character prefix,
    // "a\nb" ends as "a\n", 60 spaces, then "b".
    if (c == '\n') line += indent;
  }
  return line;
}

void LogMessage(const std::string& message, int level, const std::string& channel, uint64_t id) {
  if (IsDroppedMessage(message, channel)) return;
  // A lower level is more severe, so the default threshold 5 passes every level and a threshold of
  // 0 passes only CRITICAL.
  if (level <= g_threshold) {
    const std::string timestamp = MakeTimeStamp();
    const std::string line = FormatLogLine(message, level, channel, id, timestamp);
    if (!line.empty()) {
      // Index loop: a sink may not unregister during output, but be defensive
      // about the list's size anyway.
      std::vector<LogBase*>& sinks = Sinks();
      for (size_t i = 0; i < sinks.size(); ++i) {
        sinks[i]->Output(message, level, channel, id, timestamp, line);
        if (level == LOG_CRITICAL) sinks[i]->Flush();
      }
    }
    if (level == LOG_CRITICAL && g_fatal_callback != nullptr) {
      g_fatal_callback(message, channel, id, timestamp, line);
    }
  }
  // Outside the threshold test, so a CRITICAL message below a lowered threshold still ends the
  // process.
  if (level == LOG_CRITICAL) std::exit(1);
}

void LogAssertionFailure(const char* condition, const char* path, int line) {
  LogMessage(AssertionText(condition, path, line), LOG_CRITICAL);
  std::exit(1);  // not reached: a CRITICAL message ends the process
}

namespace {

// Splits a backtrace_symbols entry "module(function+offset) [address]" into the
// module and the raw function name (either may be empty).
void SplitSymbol(const char* symbol, std::string* module, std::string* function) {
  const std::string text = symbol != nullptr ? symbol : "";
  const std::string::size_type open = text.find('(');
  const std::string::size_type bracket = text.find(" [");
  // With no '(' the module is everything before " [", or the whole text when that is absent too.
  if (open == std::string::npos) {
    *module = text.substr(0, bracket);
    function->clear();
    return;
  }
  *module = text.substr(0, open);
  const std::string::size_type close = text.find(')', open);
  // For "lib.so(_Z3foov+0x1a) [0x10]" the module is "lib.so" and this keeps "_Z3foov+0x1a", which
  // the next step cuts to "_Z3foov".
  std::string inner = text.substr(open + 1, close == std::string::npos ? std::string::npos
                                                                       : close - open - 1);
  const std::string::size_type plus = inner.find('+');
  if (plus != std::string::npos) inner.resize(plus);
  *function = inner;
}

}  // namespace

void PrintTrace() {
  LogMessage("Printing Trace:", LOG_DEVELOP);
  constexpr int kMaxFrames = 15;
  void* frames[kMaxFrames + 1];
  // One extra frame is captured so that 15 caller frames remain after frame 0 is skipped.
  const int count = backtrace(frames, kMaxFrames + 1);  // frame 0 is PrintTrace itself
  if (count <= 1) return;
  char** symbols = backtrace_symbols(frames, count);
  const std::string timestamp = MakeTimeStamp();
  for (int i = 1; i < count; ++i) {
    std::string module, raw;
    // When backtrace_symbols fails, module and function stay empty and both print as "<unknown>".
    if (symbols != nullptr) SplitSymbol(symbols[i], &module, &raw);
    std::string function;
    if (raw.empty()) {
      function = "<unknown>";
    } else {
      int status = 0;
      // Status 0 means the name was demangled; a name that is not mangled keeps its raw text
      // followed by "(...)".
      char* demangled = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) {
        function = demangled;
      } else {
        function = raw + "(...)";
      }
      std::free(demangled);
    }
    if (module.empty()) module = "<unknown>";
    char address[32];
    std::snprintf(address, sizeof(address), " %p", frames[i]);
    // Numbering starts at #0 for PrintTrace's caller; "%4s" right-aligns it, as in "  #0".
    const std::string number = "#" + std::to_string(i - 1);
    const std::string line =
        (boost::format("%4s%s in %s from %s") % number % address % function % module).str();
    std::vector<LogBase*>& sinks = Sinks();
    for (size_t s = 0; s < sinks.size(); ++s) {
      // Frame lines go straight to the sinks with no threshold, no dropping and no prefix; only
      // the "Printing Trace:" heading passes through LogMessage.
      sinks[s]->Output(line, LOG_DEVELOP, std::string(), 0, timestamp, line);
    }
  }
  std::free(symbols);
}

}  // namespace qclog
