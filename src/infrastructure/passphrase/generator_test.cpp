/*
 * Checks the word list, the index drawing and the generator, partly with real randomness and
 * partly with scripted draws. Real draws show the shape and variety of passphrases. Scripted ones
 * pin which word a given 32-bit value yields, which values are thrown away, and how a failing
 * source surfaces. Call counters show how many draws were consumed.
 */
#include "src/infrastructure/passphrase/generator.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/infrastructure/passphrase/wordlist.h"

namespace vexo::passphrase {
namespace {

// Yields one more part than there are dashes, so an empty string gives a single empty part.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t dash; (dash = s.find('-', start)) != std::string::npos; start = dash + 1) {
    out.push_back(s.substr(start, dash - start));
  }
  out.push_back(s.substr(start));
  return out;
}

// A source that hands out the given 32-bit values, big-endian, in order.
RandomSource Scripted(std::deque<uint32_t> values, int* calls = nullptr) {
  // A std::function may be copied, and the generator stores its own. The shared queue makes all
  // copies continue one script instead of each restarting it.
  auto q = std::make_shared<std::deque<uint32_t>>(std::move(values));
  return [q, calls](unsigned char* buf, size_t len) -> errors::Result<void> {
    if (calls) ++*calls;
    if (len != 4 || q->empty()) return errors::Fail(errors::Error::New("script exhausted"));
    uint32_t v = q->front();
    q->pop_front();
    buf[0] = v >> 24;
    buf[1] = v >> 16;
    buf[2] = v >> 8;
    buf[3] = v;
    return errors::Ok();
  };
}

// Order matters as much as content, because a drawn index picks a word by its position.
TEST(WordList, IsTheEFFLargeListInDiceOrder) {
  auto words = EFFLargeWordList();
  ASSERT_EQ(words.size(), kWordListSize);
  EXPECT_EQ(words.front(), "abacus");
  EXPECT_EQ(words[1], "abdomen");
  EXPECT_EQ(words.back(), "zoom");
  std::set<std::string_view> distinct(words.begin(), words.end());
  EXPECT_EQ(distinct.size(), kWordListSize);
  std::vector<std::string_view> hyphenated;
  for (auto w : words) {
    EXPECT_GE(w.size(), 3u) << w;
    EXPECT_LE(w.size(), 9u) << w;
    if (w.find('-') != std::string_view::npos) hyphenated.push_back(w);
  }
  EXPECT_THAT(hyphenated, ::testing::ElementsAre("drop-down", "felt-tip", "t-shirt", "yo-yo"));
}

TEST(Generator, FourListWordsJoinedByDashes) {
  auto words = EFFLargeWordList();
  std::set<std::string_view> known(words.begin(), words.end());
  PassphrasePasswordGenerator gen;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto s = gen.GenerateSecrets();
    ASSERT_TRUE(s) << s.error().What();
    const std::string& p = s->Passphrase;
    // Four words of 3 to 9 letters plus three dashes: 4 * 3 + 3 = 15 at least, 4 * 9 + 3 = 39 at
    // most.
    EXPECT_GE(p.size(), 15u);
    EXPECT_LE(p.size(), 39u);
    EXPECT_GE(std::count(p.begin(), p.end(), '-'), 3);
    // Hyphenated words split in two here, so rebuild the four from the list.
    std::vector<std::string> parts = Split(p);
    size_t at = 0;
    int count = 0;
    while (at < parts.size()) {
      bool matched = false;
      // Tries two parts before one, so "yo-yo" counts as one word. Capping take at the parts left
      // keeps parts[at + 1] in range.
      for (size_t take = std::min<size_t>(2, parts.size() - at); take >= 1 && !matched; --take) {
        std::string w = parts[at];
        if (take == 2) w += "-" + parts[at + 1];
        if (known.count(w)) {
          at += take;
          matched = true;
        }
      }
      ASSERT_TRUE(matched) << p;
      ++count;
    }
    EXPECT_EQ(count, kPassphraseWords) << p;
    ASSERT_TRUE(gen.Secrets().has_value());
    EXPECT_EQ(gen.Secrets()->Passphrase, p);
    seen.insert(p);
  }
  // 7776^4 possibilities: 200 draws that repeat mean the source is not random.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Generator, WordsFollowTheDrawnIndexes) {
  // 7775 is the last index of the list, and 7778 wraps to 2, the third word.
  PassphrasePasswordGenerator gen(GeneratorOptions{false, Scripted({0, 1, 7775, 7776 + 2})});
  auto s = gen.GenerateSecrets();
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->Passphrase, "abacus-abdomen-zoom-abdominal");
}

TEST(Generator, TestModeGivesTheFixedPassphrase) {
  int calls = 0;
  // The script is empty, so a single draw would fail the call; success and a zero count together
  // show the source was not touched.
  PassphrasePasswordGenerator gen(GeneratorOptions{true, Scripted({}, &calls)});
  auto s = gen.GenerateSecrets();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Passphrase, "mellow-tundrax-lighthouse");
  EXPECT_EQ(calls, 0);
}

TEST(UniformIndex, DrawsAboveTheLastWholeMultipleAreRejected) {
  // 2^32 = 552336 * 7776 + 2560: the top 2560 values would favour the first
  // 2560 words if they were folded in with a modulo.
  constexpr uint32_t kLimit = 552336u * 7776u;
  struct Case {
    std::deque<uint32_t> draws;
    size_t want;
    int calls;
  } cases[] = {
      {{5}, 5, 1},
      {{kLimit - 1}, 7775, 1},
      {{kLimit, 3}, 3, 2},
      {{0xFFFFFFFFu, kLimit + 100, 7777}, 1, 3},
  };
  // The cases sit on both sides of the limit: kLimit - 1 is the highest accepted value and folds
  // to 7775, while kLimit itself is rejected and costs a second draw. In the last case two values
  // are rejected, then 7777 % 7776 gives 1 on the third call.
  for (auto& c : cases) {
    int calls = 0;
    auto r = UniformIndex(Scripted(c.draws, &calls), kWordListSize);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(UniformIndex, BrokenSourcesFail) {
  auto failing = UniformIndex([](unsigned char*, size_t) -> errors::Result<void> {
    return errors::Fail(errors::Error::New("no entropy"));
  }, kWordListSize);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().What(), "no entropy");

  // Each draw reads 0xFFFFFFFF, which is above the limit for 7776 words. The source itself reports
  // success, so it is the cap on rejections that ends the loop.
  auto stuck = UniformIndex([](unsigned char* b, size_t n) -> errors::Result<void> {
    std::memset(b, 0xFF, n);
    return errors::Ok();
  }, kWordListSize);
  ASSERT_FALSE(stuck);

  // Two values serve two words and the third draw fails. The half-built passphrase must be neither
  // returned nor stored.
  PassphrasePasswordGenerator gen(GeneratorOptions{false, Scripted({1, 2})});
  auto s = gen.GenerateSecrets();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "failed to generate passphrase: script exhausted");
  EXPECT_FALSE(gen.Secrets().has_value());
}

}  // namespace
}  // namespace vexo::passphrase
