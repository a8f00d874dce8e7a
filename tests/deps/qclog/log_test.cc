// Tests of the engine log.
#include <qclog/log.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Line {
  std::string message;
  int level;
  std::string channel;
  uint64_t id;
  std::string timestamp;
  std::string line;
};

class CaptureSink : public qclog::LogBase {
 public:
  void Output(const std::string& message, int level, const std::string& channel, uint64_t id,
              const std::string& timestamp, const std::string& line) override {
    lines.push_back({message, level, channel, id, timestamp, line});
  }
  void Flush() override { ++flushes; }
  std::vector<Line> lines;
  int flushes = 0;
};

// Writes every line to stderr, for the death tests (which run in a child).
class StderrSink : public qclog::LogBase {
 public:
  void Output(const std::string&, int, const std::string&, uint64_t, const std::string&,
              const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  void Flush() override { std::fprintf(stderr, "<flush>\n"); }
};

// Restores the library state after each test.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    qclog::SetLogThreshold(qclog::LOG_DEVELOP);
    qclog::SetLogLocalTime(false);
    qclog::SetLogTimeForm(0);
    qclog::SetFatalCallback(nullptr);
  }
};

using LogDeathTest = LogTest;

const std::regex kTimeStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})");

TEST_F(LogTest, LevelNames) {
  EXPECT_EQ(qclog::LogLevelName(0), "CRITICAL");
  EXPECT_EQ(qclog::LogLevelName(1), "ERROR");
  EXPECT_EQ(qclog::LogLevelName(2), "WARNING");
  EXPECT_EQ(qclog::LogLevelName(3), "DEBUG");
  EXPECT_EQ(qclog::LogLevelName(4), "INFO");
  EXPECT_EQ(qclog::LogLevelName(5), "DEVELOP");
  EXPECT_EQ(qclog::LOG_CRITICAL, 0);
  EXPECT_EQ(qclog::LOG_ERROR, 1);
  EXPECT_EQ(qclog::LOG_WARNING, 2);
  EXPECT_EQ(qclog::LOG_DEBUG, 3);
  EXPECT_EQ(qclog::LOG_INFO, 4);
  EXPECT_EQ(qclog::LOG_DEVELOP, 5);
}

TEST_F(LogTest, DefaultState) {
  EXPECT_EQ(qclog::GetLogThreshold(), 5);
  EXPECT_FALSE(qclog::GetLogLocalTime());
  EXPECT_EQ(qclog::GetLogTimeForm(), 0);
}

TEST_F(LogTest, NoSinkHasNoVisibleEffect) {
  qclog::LogMessage("nothing to see", qclog::LOG_ERROR);
  SUCCEED();
}

TEST_F(LogTest, TimeStampForm) {
  const std::string stamp = qclog::MakeTimeStamp();
  ASSERT_EQ(stamp.size(), 26u) << stamp;
  // The fraction is absent only when the clock's microseconds are exactly 0.
  const std::regex without_fraction(R"(0{6}\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.)");
  EXPECT_TRUE(std::regex_match(stamp, kTimeStamp) || std::regex_match(stamp, without_fraction))
      << stamp;
  qclog::SetLogLocalTime(true);
  EXPECT_EQ(qclog::MakeTimeStamp().size(), 26u);
}

TEST_F(LogTest, FormatTimeStampOfKnownTimes) {
  // 2024-02-29 13:14:15.000042 UTC.
  const int64_t leap_day = 1709212455LL * 1000000 + 42;
  EXPECT_EQ(qclog::FormatTimeStamp(leap_day), "2024-02-29 13:14:15.000042");
  EXPECT_EQ(qclog::FormatTimeStamp(leap_day + 999957), "2024-02-29 13:14:15.999999");
  // Without a fraction the text ends with "." and "%026s" fills it up.
  EXPECT_EQ(qclog::FormatTimeStamp(leap_day - 42), "0000002024-02-29 13:14:15.");
  EXPECT_EQ(qclog::FormatTimeStamp(0), "0000001970-01-01 00:00:00.");
}

TEST_F(LogTest, LineFormatWithIdZero) {
  CaptureSink sink;
  qclog::LogMessage("hello", qclog::LOG_ERROR);
  ASSERT_EQ(sink.lines.size(), 1u);
  const Line& l = sink.lines[0];
  EXPECT_EQ(l.message, "hello");
  EXPECT_EQ(l.level, qclog::LOG_ERROR);
  EXPECT_EQ(l.channel, "");
  EXPECT_EQ(l.id, 0u);
  EXPECT_TRUE(std::regex_match(l.timestamp, kTimeStamp)) << l.timestamp;
  // Level padded to 8, empty channel to 14 spaces, empty id text to 3 spaces.
  EXPECT_EQ(l.line, l.timestamp + "|ERROR   |              |   |hello");
  EXPECT_EQ(sink.flushes, 0);
}

TEST_F(LogTest, LineFormatWithChannelAndId) {
  CaptureSink sink;
  qclog::LogMessage("m", qclog::LOG_WARNING, "chan", 42);
  qclog::LogMessage("m", qclog::LOG_DEVELOP, "a-very-long-channel-name", 123456);
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0].line, sink.lines[0].timestamp + "|WARNING |chan          |42 |m");
  EXPECT_EQ(sink.lines[1].line,
            sink.lines[1].timestamp + "|DEVELOP |a-very-long-channel-name|123456|m");
  EXPECT_EQ(sink.lines[1].id, 123456u);
}

TEST_F(LogTest, ContinuationLinesAreIndented) {
  CaptureSink sink;
  qclog::LogMessage("a\nb", qclog::LOG_ERROR);
  ASSERT_EQ(sink.lines.size(), 1u);
  const std::string prefix = sink.lines[0].timestamp + "|ERROR   |              |   |";
  EXPECT_EQ(prefix.size(), 26u + 1 + 8 + 1 + 14 + 1 + 3 + 1);
  EXPECT_EQ(sink.lines[0].line, prefix + "a\n" + std::string(prefix.size(), ' ') + "b");
  EXPECT_EQ(sink.lines[0].message, "a\nb");
}

TEST_F(LogTest, FormatLogLineBuildingBlock) {
  const std::string ts = "2024-01-02 03:04:05.060708";
  EXPECT_EQ(qclog::FormatLogLine("x\n\ny\n", qclog::LOG_INFO, "c", 7, ts),
            ts + "|INFO    |c             |7  |x\n" + std::string(55, ' ') + "\n" +
                std::string(55, ' ') + "y\n" + std::string(55, ' '));
}

TEST_F(LogTest, ThresholdFiltersLevelsAbove) {
  CaptureSink sink;
  qclog::SetLogThreshold(qclog::LOG_WARNING);
  qclog::LogMessage("debug", qclog::LOG_DEBUG);
  qclog::LogMessage("info", qclog::LOG_INFO);
  qclog::LogMessage("warning", qclog::LOG_WARNING);
  qclog::LogMessage("error", qclog::LOG_ERROR);
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0].message, "warning");
  EXPECT_EQ(sink.lines[1].message, "error");
}

TEST_F(LogTest, LevelAboveTableIsNotFormattedUnderDefaultThreshold) {
  CaptureSink sink;
  qclog::LogMessage("too verbose", 6);
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(LogTest, SinksInRegistrationOrderAndUnregisterOnDestruction) {
  std::vector<int> order;
  struct OrderSink : qclog::LogBase {
    OrderSink(std::vector<int>* o, int n) : order(o), number(n) {}
    void Output(const std::string&, int, const std::string&, uint64_t, const std::string&,
                const std::string&) override {
      order->push_back(number);
    }
    std::vector<int>* order;
    int number;
  };
  OrderSink first(&order, 1);
  {
    OrderSink second(&order, 2);
    qclog::LogMessage("x", qclog::LOG_ERROR);
  }
  qclog::LogMessage("y", qclog::LOG_ERROR);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1}));
}

TEST_F(LogTest, DatabaseQueryNoiseIsDropped) {
  CaptureSink sink;
  qclog::LogMessage("sqlite3_prepare failed no such column: string_id", qclog::LOG_ERROR,
                    "DatabaseQuery");
  qclog::LogMessage("db_exec() select * from instance_properties where string_id = 'x' failed",
                    qclog::LOG_ERROR, "DatabaseQuery");
  // Dropped entirely: a CRITICAL one does not even end the process.
  qclog::LogMessage("sqlite3_prepare failed no such column: string_id", qclog::LOG_CRITICAL,
                    "DatabaseQuery");
  EXPECT_TRUE(sink.lines.empty());
  // Other channels and other texts pass.
  qclog::LogMessage("sqlite3_prepare failed no such column: string_id", qclog::LOG_ERROR, "Other");
  qclog::LogMessage("sqlite3_prepare failed no such column: other", qclog::LOG_ERROR,
                    "DatabaseQuery");
  EXPECT_EQ(sink.lines.size(), 2u);
}

TEST_F(LogTest, PrintTraceLogsFrames) {
  CaptureSink sink;
  qclog::PrintTrace();
  ASSERT_GE(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0].message, "Printing Trace:");
  EXPECT_EQ(sink.lines[0].level, qclog::LOG_DEVELOP);
  EXPECT_LE(sink.lines.size(), 16u);
  const std::regex frame(R"( *#\d+ 0x[0-9a-f]+ in .+ from .+)");
  for (size_t i = 1; i < sink.lines.size(); ++i) {
    EXPECT_EQ(sink.lines[i].level, qclog::LOG_DEVELOP);
    EXPECT_TRUE(std::regex_match(sink.lines[i].line, frame)) << sink.lines[i].line;
  }
  EXPECT_EQ(sink.lines[1].line.substr(0, 4), "  #0");
}

TEST_F(LogDeathTest, CriticalEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(qclog::LogMessage("fatal", qclog::LOG_CRITICAL), ::testing::ExitedWithCode(1), "");
}

TEST_F(LogDeathTest, CriticalLineIsWrittenAndFlushed) {
  EXPECT_EXIT(
      {
        StderrSink sink;
        qclog::LogMessage("fatal", qclog::LOG_CRITICAL);
      },
      ::testing::ExitedWithCode(1), R"(\|CRITICAL\|              \|   \|fatal.<flush>)");
}

TEST_F(LogDeathTest, CriticalEndsTheProcessEvenBelowTheThreshold) {
  EXPECT_EXIT(
      {
        StderrSink sink;
        qclog::SetLogThreshold(-1);
        qclog::LogMessage("fatal", qclog::LOG_CRITICAL);
        std::fprintf(stderr, "still alive\n");
      },
      ::testing::ExitedWithCode(1), "^$");
}

TEST_F(LogDeathTest, FatalCallbackIsCalled) {
  EXPECT_EXIT(
      {
        qclog::SetFatalCallback([](const std::string& message, const std::string& channel,
                                   uint64_t id, const std::string& timestamp,
                                   const std::string& line) {
          std::fprintf(stderr, "callback:%s:%s:%lu:%zu:%s\n", message.c_str(), channel.c_str(),
                       static_cast<unsigned long>(id), timestamp.size(), line.c_str());
        });
        qclog::LogMessage("boom", qclog::LOG_CRITICAL, "ch", 3);
      },
      ::testing::ExitedWithCode(1), R"(callback:boom:ch:3:26:.*\|CRITICAL\|ch            \|3  \|boom)");
}

TEST_F(LogDeathTest, AssertionLine) {
  EXPECT_EXIT(
      {
        StderrSink sink;
        qclog::LogAssertionFailure("x == y", "../../../../deps/qcpatch/src/lib/somewhere", 12);
      },
      ::testing::ExitedWithCode(1),
      R"(\|CRITICAL\|              \|   \|Assertion "x == y" failed at )"
      R"(\.\./\.\./\.\./\.\./deps/qcpatch/src/lib/somewhere:12; )");
}

TEST_F(LogDeathTest, LevelOutsideTheTableAsserts) {
  const char* expected =
      R"re(Assertion "lvl >= 0 && lvl \* sizeof\(std::string\) < sizeof\(logLevelTable\)" )re"
      R"re(failed at \.\./\.\./\.\./\.\./deps/qclog/src/lib/log:211; )re";
  EXPECT_EXIT(
      {
        StderrSink sink;
        qclog::LogLevelName(6);
      },
      ::testing::ExitedWithCode(1), expected);
  EXPECT_EXIT(
      {
        StderrSink sink;
        qclog::LogLevelName(-1);
      },
      ::testing::ExitedWithCode(1), expected);
  // A negative level passes the threshold and is formatted, which asserts.
  EXPECT_EXIT(
      {
        StderrSink sink;
        qclog::LogMessage("negative", -1);
      },
      ::testing::ExitedWithCode(1), expected);
}

}  // namespace
