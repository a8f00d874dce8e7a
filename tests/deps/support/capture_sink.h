// A qclog sink that keeps every line the code under test logs, with lookups
// for the assertions.
#ifndef QC3_TEST_SUPPORT_CAPTURE_SINK_H_
#define QC3_TEST_SUPPORT_CAPTURE_SINK_H_

#include <cstdint>
#include <string>
#include <vector>

#include <qclog/log.h>

namespace qc3test {

class CaptureSink : public qclog::LogBase {
 public:
  struct Line {
    int level;
    std::string message;
  };

  void Output(const std::string& message, int level, const std::string&, uint64_t,
              const std::string&, const std::string&) override {
    lines.push_back({level, message});
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(l.message);
    return out;
  }
  std::vector<std::string> At(int level) const {
    std::vector<std::string> out;
    for (const Line& l : lines)
      if (l.level == level) out.push_back(l.message);
    return out;
  }
  std::string LastError() const {
    const std::vector<std::string> errors = At(qclog::LOG_ERROR);
    return errors.empty() ? std::string() : errors.back();
  }
  bool Has(int level, const std::string& message) const {
    for (const Line& l : lines)
      if (l.level == level && l.message == message) return true;
    return false;
  }
  bool HasPrefix(const std::string& prefix) const {
    for (const Line& l : lines)
      if (l.message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // The messages at level or more severe, joined by "; " (for failure output).
  std::string Joined(int level) const {
    std::string text;
    for (const Line& l : lines)
      if (l.level <= level) text += (text.empty() ? "" : "; ") + l.message;
    return text;
  }

  std::vector<Line> lines;
};

}  // namespace qc3test

#endif  // QC3_TEST_SUPPORT_CAPTURE_SINK_H_
