#include "lib/platform/logging/repeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::logging {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct Fixture {
  Fixture(size_t kinds = 16)
      : limiter(RepeatLimiter::Options{10s, kinds, [this] { return now; }}),
        log(NewLineLogger(Level::Info, [this](std::string_view l) { lines.emplace_back(l); })) {}
  void Bad(std::string_view peer, std::string_view err) {
    limiter.Error(log, "bad frame", peer, {String("peer", peer), String("error", err)});
  }
  RepeatLimiter::Clock::time_point now{};
  std::vector<std::string> lines;
  RepeatLimiter limiter;
  LoggerPtr log;
};

TEST(RepeatLimiter, OneLinePerIntervalCarriesTheCountOfWhatItStandsFor) {
  Fixture f;
  for (int i = 0; i < 1000; i++) f.Bad("a", "e" + std::to_string(i));
  f.Bad("b", "other peer");  // another peer's line is its own kind
  EXPECT_THAT(f.lines, ElementsAre("ERROR\tbad frame\t{\"peer\": \"a\", \"error\": \"e0\"}\n",
                                   "ERROR\tbad frame\t{\"peer\": \"b\", \"error\": \"other peer\"}\n"));
  f.lines.clear();
  // After the interval the next occurrence writes the count (the 999 held and itself).
  f.now += 12s;
  f.Bad("a", "late");
  f.Bad("a", "held");
  EXPECT_THAT(f.lines, ElementsAre("ERROR\tbad frame\t{\"peer\": \"a\", \"error\": \"late\", \"repeated\": 1000, "
                                   "\"repeated_over\": 12}\n"));
  f.lines.clear();
  // A line of another kind after the interval lets the held count out first; a
  // kind with nothing held is logged like a first occurrence.
  f.now += 10s;
  f.Bad("b", "again");
  EXPECT_THAT(f.lines, ElementsAre("ERROR\tbad frame\t{\"peer\": \"a\", \"error\": \"held\", \"repeated\": 1, "
                                   "\"repeated_over\": 10}\n",
                                   "ERROR\tbad frame\t{\"peer\": \"b\", \"error\": \"again\"}\n"));
  f.lines.clear();
  f.Bad("b", "x");
  f.Bad("b", "y");
  f.now += 1s;
  f.limiter.Flush();
  f.limiter.Flush();
  EXPECT_THAT(f.lines, ElementsAre("ERROR\tbad frame\t{\"peer\": \"b\", \"error\": \"y\", \"repeated\": 2, "
                                   "\"repeated_over\": 1}\n"));
}

TEST(RepeatLimiter, KeepsAFixedNumberOfKindsAndLosesNoCount) {
  Fixture f(2);
  f.Bad("a", "1");
  f.Bad("a", "2");
  f.now += 1s;
  f.Bad("b", "1");
  f.now += 1s;
  f.Bad("c", "1");  // makes room by letting out a's count
  f.Bad("c", "2");
  f.Bad("a", "3");  // a was let go for c: logged at once again, b makes room
  EXPECT_THAT(f.lines, ElementsAre("ERROR\tbad frame\t{\"peer\": \"a\", \"error\": \"1\"}\n",
                                   "ERROR\tbad frame\t{\"peer\": \"b\", \"error\": \"1\"}\n",
                                   "ERROR\tbad frame\t{\"peer\": \"a\", \"error\": \"2\", \"repeated\": 1, "
                                   "\"repeated_over\": 2}\n",
                                   "ERROR\tbad frame\t{\"peer\": \"c\", \"error\": \"1\"}\n",
                                   "ERROR\tbad frame\t{\"peer\": \"a\", \"error\": \"3\"}\n"));
  f.lines.clear();
  // Lines below the logger's level are not counted either.
  f.limiter.Log(f.log, Level::Debug, "quiet", "a", {});
  f.limiter.Flush();  // c's held count
  EXPECT_THAT(f.lines, ElementsAre("ERROR\tbad frame\t{\"peer\": \"c\", \"error\": \"2\", \"repeated\": 1, "
                                   "\"repeated_over\": 0}\n"));
}

}  // namespace
}  // namespace vexo::logging
