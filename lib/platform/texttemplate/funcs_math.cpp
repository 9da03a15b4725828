// Integer and floating-point math functions.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/platform/texttemplate/internal.h"

namespace vexo::texttemplate::internal {

namespace {

// A float as an exact decimal of its shortest text: mant * 10^exp.
struct Dec {
  __int128 mant = 0;
  int exp = 0;
  // False for infinities and NaN, which have no such decimal; DecOp then computes in plain
  // doubles.
  bool ok = true;
};

// Turns f into digits and a power of ten by way of its text. 1.25 prints as 1.25e+00, so the
// digits are 125 with two after the point, giving 125 * 10^-2.
Dec ToDec(double f) {
  Dec d;
  if (!std::isfinite(f)) {
    d.ok = false;
    return d;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", f);
  // shortest round-trip text
  for (int p = 1; p <= 17; ++p) {
    // The precision counts digits after the point, so p - 1 prints p significant digits.
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, f);
    // Stops at the fewest digits that read back as exactly f. Seventeen are enough for every
    // finite double, so the loop ends with an exact text.
    if (std::strtod(buf, nullptr) == f) break;
  }
  std::string s = buf;
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  std::string m = s.substr(0, e);
  bool neg = m[0] == '-';
  if (neg) m = m.substr(1);
  std::string digits;
  int frac = 0;
  bool after = false;
  for (char c : m) {
    if (c == '.') {
      after = true;
      continue;
    }
    digits += c;
    if (after) ++frac;
  }
  __int128 v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  d.mant = neg ? -v : v;
  // Each digit after the point lowers the exponent by one: 1.2e+02 gives mant 12 and exp 2 - 1 =
  // 1.
  d.exp = exp - frac;
  return d;
}

// The result fits __int128 only for n up to 38; the calls here use 18 and 36.
__int128 Pow10(int n) {
  __int128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// Writes the number as text such as 33e-1 and lets strtod parse it, so the result is rounded to a
// double only once.
double FromDec(const Dec& d) {
  __int128 v = d.mant < 0 ? -d.mant : d.mant;
  std::string s;
  // The digit loop adds nothing for zero, so its digit is set here.
  if (v == 0) s = "0";
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  if (d.mant < 0) s = "-" + s;
  s += "e" + std::to_string(d.exp);
  return std::strtod(s.c_str(), nullptr);
}

// Brings both numbers to the smaller exponent by multiplying the other mantissa by ten, which
// leaves the values the same. It returns false when the mantissa grows too large, possibly with a
// or b already rescaled, so the caller must then go back to its original operands.
bool Align(Dec& a, Dec& b) {
  while (a.exp > b.exp) {
    // A mantissa of at most 10^36 becomes at most 10^37, which leaves room for the later sum in
    // __int128.
    if (a.mant > Pow10(36) || a.mant < -Pow10(36)) return false;
    a.mant *= 10;
    --a.exp;
  }
  while (b.exp > a.exp) {
    if (b.mant > Pow10(36) || b.mant < -Pow10(36)) return false;
    b.mant *= 10;
    --b.exp;
  }
  return true;
}

// Decimal arithmetic on the shortest texts of the operands, so 1.1 + 2.2 is 3.3.
double DecOp(double x, double y, char op) {
  Dec a = ToDec(x), b = ToDec(y);
  if (a.ok && b.ok) {
    if (op == '*') {
      // Two factors below 10^18 have a product below 10^36, which fits __int128.
      __int128 lim = Pow10(18);
      if (a.mant < lim && a.mant > -lim && b.mant < lim && b.mant > -lim) {
        Dec r;
        r.mant = a.mant * b.mant;
        r.exp = a.exp + b.exp;
        return FromDec(r);
      }
    } else if (Align(a, b)) {
      Dec r;
      // The mantissas share an exponent here: 1.1 + 2.2 is 11 + 22 = 33 with exponent -1.
      r.mant = op == '+' ? a.mant + b.mant : a.mant - b.mant;
      r.exp = a.exp;
      return FromDec(r);
    }
  }
  // Reached for infinities and NaN, and when the exponents lie too far apart to align.
  switch (op) {
    case '+': return x + y;
    case '-': return x - y;
    default: return x * y;
  }
}

errors::Result<double> DecDiv(double x, double y) {
  if (y == 0) return Err("decimal division by zero");
  double q = x / y;
  char buf[512];
  // Rounds the quotient to 16 places after the point, so a very small quotient becomes 0. The
  // largest double has 309 digits before the point, so the buffer is large enough.
  std::snprintf(buf, sizeof buf, "%.16f", q);
  return std::strtod(buf, nullptr);
}

// Applies op from left to right, so subtracting 2 and 3 from 10 gives 5. With use_start the fold
// begins at start, which lets addf return 0 for no arguments; otherwise a[0] is the first operand
// and from must be 1. A zero divisor ends the chain with an error.
errors::Result<Value> FloatChain(Args& a, char op, size_t from, double start, bool use_start) {
  double acc = use_start ? start : ToFloat64(a[0]);
  for (size_t i = from; i < a.size(); ++i) {
    double x = ToFloat64(a[i]);
    if (op == '/') {
      auto r = DecDiv(acc, x);
      if (!r) return errors::Fail(r.error());
      acc = *r;
    } else {
      acc = DecOp(acc, x, op);
    }
  }
  return Value(acc);
}

}  // namespace

void AddMathFuncs(FuncMap& m) {
  using P = Param;
  // Adding as uint64 makes the largest int64 wrap around to the smallest; signed overflow would be
  // undefined behaviour. add, sub and mul work the same way.
  m["add1"] = Fn({P::Any}, [](Args& a) { return Ok(Value(static_cast<int64_t>(static_cast<uint64_t>(ToInt64(a[0])) + 1))); });
  m["add"] = Fn({P::Any}, [](Args& a) {
    uint64_t s = 0;
    for (auto& v : a) s += static_cast<uint64_t>(ToInt64(v));
    return Ok(Value(static_cast<int64_t>(s)));
  }, true);
  m["sub"] = Fn({P::Any, P::Any}, [](Args& a) {
    return Ok(Value(static_cast<int64_t>(static_cast<uint64_t>(ToInt64(a[0])) - static_cast<uint64_t>(ToInt64(a[1])))));
  });
  m["div"] = Fn({P::Any, P::Any}, [](Args& a) -> errors::Result<Value> {
    int64_t x = ToInt64(a[0]), y = ToInt64(a[1]);
    if (y == 0) return Err("runtime error: integer divide by zero");
    // The true quotient is 2^63, which does not fit int64, and the division would be undefined.
    // The wrapped result is x itself.
    if (x == INT64_MIN && y == -1) return Value(x);
    return Value(x / y);
  });
  m["mod"] = Fn({P::Any, P::Any}, [](Args& a) -> errors::Result<Value> {
    int64_t x = ToInt64(a[0]), y = ToInt64(a[1]);
    if (y == 0) return Err("runtime error: integer divide by zero");
    // Anything modulo -1 is 0; returning early avoids the undefined case of INT64_MIN % -1.
    if (y == -1) return Value(int64_t{0});
    return Value(x % y);
  });
  m["mul"] = Fn({P::Any, P::Any}, [](Args& a) {
    uint64_t v = static_cast<uint64_t>(ToInt64(a[0]));
    for (size_t i = 1; i < a.size(); ++i) v *= static_cast<uint64_t>(ToInt64(a[i]));
    return Ok(Value(static_cast<int64_t>(v)));
  }, true);
  m["randInt"] = Fn({P::Int, P::Int}, [](Args& a) -> errors::Result<Value> {
    int64_t lo = a[0].AsInt(), hi = a[1].AsInt();
    // The second test keeps hi - lo from overflowing when lo is negative, and the first makes the
    // bound passed to RandomUint at least 1.
    if (hi <= lo || (lo < 0 && hi > INT64_MAX + lo)) return Err("invalid argument to Intn");
    return Value::Int(lo + static_cast<int64_t>(RandomUint(static_cast<uint64_t>(hi - lo))));
  });
  m["add1f"] = Fn({P::Any}, [](Args& a) { return Ok(Value(DecOp(ToFloat64(a[0]), 1, '+'))); });
  m["addf"] = Fn({P::Any}, [](Args& a) { return FloatChain(a, '+', 0, 0, true); }, true);
  m["subf"] = Fn({P::Any, P::Any}, [](Args& a) { return FloatChain(a, '-', 1, 0, false); }, true);
  m["mulf"] = Fn({P::Any, P::Any}, [](Args& a) { return FloatChain(a, '*', 1, 0, false); }, true);
  m["divf"] = Fn({P::Any, P::Any}, [](Args& a) { return FloatChain(a, '/', 1, 0, false); }, true);
  // Compares the arguments as int64; maxf compares them as doubles.
  auto imax = [](Args& a) {
    int64_t v = ToInt64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) v = std::max(v, ToInt64(a[i]));
    return Ok(Value(v));
  };
  m["max"] = Fn({P::Any, P::Any}, imax, true);
  m["biggest"] = Fn({P::Any, P::Any}, imax, true);
  m["min"] = Fn({P::Any, P::Any}, [](Args& a) {
    int64_t v = ToInt64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) v = std::min(v, ToInt64(a[i]));
    return Ok(Value(v));
  }, true);
  m["maxf"] = Fn({P::Any, P::Any}, [](Args& a) {
    double v = ToFloat64(a[0]);
    // fmax ignores a NaN if the other operand is a number, and fmin below does the same.
    for (size_t i = 1; i < a.size(); ++i) v = std::fmax(v, ToFloat64(a[i]));
    return Ok(Value(v));
  }, true);
  m["minf"] = Fn({P::Any, P::Any}, [](Args& a) {
    double v = ToFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) v = std::fmin(v, ToFloat64(a[i]));
    return Ok(Value(v));
  }, true);
  m["ceil"] = Fn({P::Any}, [](Args& a) { return Ok(Value(std::ceil(ToFloat64(a[0])))); });
  m["floor"] = Fn({P::Any}, [](Args& a) { return Ok(Value(std::floor(ToFloat64(a[0])))); });
  m["round"] = Fn({P::Any, P::Int, P::Float64}, [](Args& a) {
    // The optional third argument is the fraction from which the last kept digit is rounded up.
    double round_on = a.size() > 2 ? a[2].AsFloat() : 0.5;
    double val = ToFloat64(a[0]);
    double pow = std::pow(10.0, static_cast<double>(a[1].AsInt()));
    double digit = pow * val;
    double ip;
    double div = std::modf(digit, &ip);
    // For 1.25 and one place, digit is 12.5 and its fraction 0.5 reaches the threshold, so 13 / 10
    // gives 1.3. With a threshold of 0.6 it would be 1.2.
    double r = div >= round_on ? std::ceil(digit) : std::floor(digit);
    return Ok(Value(r / pow));
  }, true);
}

}  // namespace vexo::texttemplate::internal
