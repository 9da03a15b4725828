/*
 * Converts nanosecond counts to text and back. Printing fills a small buffer from its end towards
 * its start, since digits come out lowest first; parsing adds up number-and-unit pairs from left
 * to right. Both work on an unsigned magnitude and apply the sign separately, because the lowest
 * int64 has no positive counterpart.
 */
#include "lib/platform/format/duration.h"

#include <cstdint>
#include <limits>

#include "lib/platform/format/format.h"

namespace vexo::format {

namespace {

// Writes v/10^prec with trailing fractional zeros removed, into buf ending at w; returns new w.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t& rest) {
  // Stays false until the first nonzero digit from the right, which drops trailing zeros. With v =
  // 1500 and prec = 3 the two zeros are skipped, ".5" is written and rest becomes 1; an all-zero
  // fraction writes no point.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write nothing for 0, but texts such as "1m0s" need the digit.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string DurationString(Duration d) {
  // Written from the largest unit down, digit by digit, so the text is exact
  // (no floating point).
  char buf[32];
  // w is the index of the first byte written. The longest text, "-2562047h47m16.854775808s", takes
  // 25 of the 32 bytes.
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned is defined for the lowest value too: it gives 2^63, which int64_t cannot
  // hold.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before the 's' for the unit's prefix, which is filled in below.
    --w;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 'µ' micro sign, two bytes in UTF-8.
      buf[w] = static_cast<char>(0xB5);
      // Writing runs backwards, so the second byte of the character was stored first.
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest;
    w = FmtFrac(buf, w, u, prec, rest);
    w = FmtInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    uint64_t rest;
    // For 3723500000000 ns this writes ".5" and leaves 3723 seconds: 3 seconds, then 62 minutes,
    // which split into 2 minutes and 1 hour, giving "1h2m3.5s".
    w = FmtFrac(buf, w, u, 9, rest);
    u = rest;
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        // Hours are the largest unit and are not reduced further, so two days print as "48h0m0s".
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

double Seconds(Duration d) {
  // Whole seconds and the remainder are converted apart to lose less precision on large counts.
  // Both truncate towards zero, so -1.5 s gives -1 and -0.5.
  int64_t sec = d.count() / 1000000000LL;
  int64_t nsec = d.count() % 1000000000LL;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

errors::Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&]() { return errors::Fail(errors::Error::New("time: invalid duration " + Quote(orig))); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // The magnitude may reach 2^63, one more than the largest positive value.
  const uint64_t kMax = static_cast<uint64_t>(1) << 63;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    // leading integer
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, since the product could wrap past 64 bits and look small again.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
    }
    if (overflow) return invalid();
    bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool of = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits beyond what f can hold are consumed but ignored; scale stops growing with f, so
        // the ratio stays right.
        if (of) continue;
        if (f > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
          of = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    (void)pl;
    // "1.s" and ".5s" are accepted, a lone point is not.
    if (!pre && !post) return invalid();
    size_t k = 0;
    // A unit runs up to the next digit or point, so "1h30m" splits into "h" and "m", while a blank
    // becomes part of an unknown unit.
    for (; k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9'); ++k) {
    }
    if (k == 0) return errors::Fail(errors::Error::New("time: missing unit in duration " + Quote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    // Microseconds may be spelled with "u", the micro sign U+00B5 or the Greek letter U+03BC.
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60ULL * 1000000000ULL;
    else if (u == "h") unit = 3600ULL * 1000000000ULL;
    else return errors::Fail(errors::Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    // Dividing the limit avoids a multiplication that could overflow.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds 5 * 360000000000 ns, half an hour. Parts below
      // a nanosecond are cut off, so "0.5ns" gives 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  if (neg) return Duration(-static_cast<int64_t>(d));
  // Only values without a minus get here, and their limit is 2^63 - 1.
  if (d > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace vexo::format
