// String functions.
#include <algorithm>
#include <cstring>

#include "lib/platform/format/utf8.h"
#include "lib/platform/texttemplate/internal.h"

namespace vexo::texttemplate::internal {

namespace {

// Decodes UTF-8 into runes (invalid bytes become U+FFFD) and back.
std::u32string Runes(std::string_view s) {
  // Sized for the worst case, pure ASCII, where each byte becomes one four-byte rune.
  Reserve(s.size() * sizeof(char32_t));
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += c;
      ++i;
      continue;
    }
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or a byte that
    // cannot start a sequence.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out += 0xFFFD;
      ++i;
      continue;
    }
    // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 A9 that is 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t r = c & (0x7F >> n);
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (cc & 0x3F);
    }
    // Moves on by one byte, not n, so that a valid character right after a broken lead byte is
    // still decoded: C3 followed by "(" gives U+FFFD and "(".
    if (!ok) {
      out += 0xFFFD;
      ++i;
      continue;
    }
    out += r;
    i += n;
  }
  return out;
}

void PutRune(std::string& out, char32_t r) { format::EncodeRune(out, static_cast<uint32_t>(r)); }

std::string Utf8(const std::u32string& r) {
  std::string out;
  // A lower bound, as a rune takes at least one byte; the string grows when there are wider ones.
  out.reserve(r.size());
  for (char32_t c : r) PutRune(out, c);
  return out;
}

// Case mapping for ASCII, Latin-1, Greek and Cyrillic.
char32_t Upper(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 32;
  if (r < 0x80) return r;
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 32;
  // The capital of U+00FF lies outside Latin-1, so the offset of 32 used for its neighbours does
  // not apply.
  if (r == 0xFF) return 0x178;
  // U+03C2, the final sigma, is left alone because 32 below it there is no letter.
  if (r >= 0x3B1 && r <= 0x3C9 && r != 0x3C2) return r - 32;
  if (r >= 0x430 && r <= 0x44F) return r - 32;
  if (r >= 0x450 && r <= 0x45F) return r - 80;
  if (r >= 0x100 && r <= 0x17F && (r & 1) && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F) return r - 1;
  return r;
}
// Covers the same blocks as Upper. A rune without a mapping must come back unchanged, since
// IsUpperR takes any change as proof of a capital.
char32_t Lower(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  // Has to come before the general step for U+0100 to U+017F, which would turn it into U+0179.
  if (r == 0x178) return 0xFF;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x100 && r <= 0x17F && !(r & 1) && r != 0x130 && r != 0x138) return r + 1;
  return r;
}
// Case is derived from the mappings, so a letter they do not cover, such as U+00DF, is neither
// upper nor lower.
bool IsUpperR(char32_t r) { return Lower(r) != r; }
bool IsLowerR(char32_t r) { return Upper(r) != r; }
bool IsSpaceR(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}
// Past ASCII, a rune above U+00BF counts as a letter unless it is a space or one of the signs
// U+00D7 and U+00F7. Scripts without case, such as Chinese, are therefore letters too.
bool IsLetterR(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return IsUpperR(r) || IsLowerR(r) || (r >= 0xAA && !IsSpaceR(r) && r != 0xD7 && r != 0xF7 && r > 0xBF);
}
bool IsDigitR(char32_t r) { return r >= '0' && r <= '9'; }

// ASCII text skips decoding. That shortcut relies on f mapping ASCII to ASCII, which Upper and
// Lower do. Other text goes through Runes, so its invalid bytes come out as U+FFFD.
std::string MapRunes(std::string_view s, char32_t (*f)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char c : s) out += static_cast<char>(f(static_cast<unsigned char>(c)));
    return out;
  }
  for (char32_t r : Runes(s)) PutRune(out, f(r));
  return out;
}

// Works on runes so that wide spaces such as U+3000 are removed as well. Text made of spaces alone
// ends with b equal to e and gives an empty string.
std::string TrimSpace(std::string_view s) {
  auto r = Runes(s);
  size_t b = 0, e = r.size();
  while (b < e && IsSpaceR(r[b])) ++b;
  while (e > b && IsSpaceR(r[e - 1])) --e;
  return Utf8(r.substr(b, e - b));
}

// strings.Trim(s, cutset).
std::string TrimSet(std::string_view s, std::string_view cutset) {
  // The cutset is a set of characters, not a fixed prefix or suffix: trimming "abcba" with "ab"
  // leaves "c". Decoding both sides keeps a multi-byte character from matching by one of its
  // bytes.
  auto r = Runes(s);
  auto cut = Runes(cutset);
  auto in = [&](char32_t c) { return cut.find(c) != std::u32string::npos; };
  size_t b = 0, e = r.size();
  while (b < e && in(r[b])) ++b;
  while (e > b && in(r[e - 1])) --e;
  return Utf8(r.substr(b, e - b));
}

// Raises the first letter of each word and leaves the rest as it is. Starting with a space as prev
// makes the first rune count as a word start.
std::string Title(std::string_view s) {
  std::u32string r = Runes(s);
  char32_t prev = ' ';
  for (auto& c : r) {
    bool sep;
    if (prev < 0x80) {
      // After ASCII, anything but a letter, digit or underscore starts a word, so "don't" becomes
      // "Don'T". After other runes only a space does.
      sep = !((prev >= '0' && prev <= '9') || (prev >= 'a' && prev <= 'z') || (prev >= 'A' && prev <= 'Z') || prev == '_');
    } else {
      sep = !IsLetterR(prev) && IsSpaceR(prev);
    }
    char32_t cur = c;
    if (sep) c = Upper(c);
    prev = cur;
  }
  return Utf8(r);
}

// Lowers just the first rune of each space-separated word, so "First Try" becomes "first try" and
// "ABC" becomes "aBC".
std::string Untitle(std::string_view s) {
  std::u32string r = Runes(s);
  bool next = true;
  for (auto& c : r) {
    if (IsSpaceR(c)) {
      next = true;
    } else if (next) {
      c = Lower(c);
      next = false;
    }
  }
  return Utf8(r);
}

std::string SwapCase(std::string_view s) {
  std::u32string r = Runes(s);
  for (auto& c : r) {
    // The two tests are exclusive; running both in turn would swap a capital back again.
    if (IsUpperR(c)) c = Lower(c);
    else if (IsLowerR(c)) c = Upper(c);
  }
  return Utf8(r);
}

// Keeps the case of the source: "First Try" gives "FT", and a run of spaces counts as one gap.
std::string Initials(std::string_view s) {
  std::string out;
  bool gap = true;
  for (char c : s) {
    if (IsSpaceR(static_cast<unsigned char>(c))) {
      gap = true;
    } else if (gap) {
      out += c;
      gap = false;
    }
  }
  return out;
}

// Shortens str to at most max_width bytes, dots included, showing the part that starts near
// offset. err is set when the width cannot hold the dots plus one byte: 4 with dots at one end, 7
// with dots at both.
std::string AbbreviateFull(const std::string& str, int offset, int max_width, bool& err) {
  err = false;
  int len = static_cast<int>(str.size());
  if (str.empty()) return "";
  if (max_width < 4) {
    err = true;
    return "";
  }
  if (len <= max_width) return str;
  if (offset > len) offset = len;
  // Near the end of the text the window moves left so that the tail still fills the width.
  if (len - offset < max_width - 3) offset = len - (max_width - 3);
  // An offset this small would save next to nothing by hiding the start, so the head is kept:
  // "hello world" at width 8 gives "hello...".
  if (offset <= 4) return str.substr(0, static_cast<size_t>(max_width - 3)) + "...";
  if (max_width < 7) {
    err = true;
    return "";
  }
  // Text remains on both sides. The recursion gets the three bytes fewer that the leading dots use
  // and cuts the end: "abcdefghijklmno" with offset 5 and width 10 gives "...fghi...".
  if (offset + max_width - 3 < len) {
    bool e2;
    return "..." + AbbreviateFull(str.substr(static_cast<size_t>(offset)), 0, max_width - 3, e2);
  }
  return "..." + str.substr(static_cast<size_t>(len - (max_width - 3)));
}

// Breaks text at spaces into lines of at most wrap_length bytes, dropping the space at each break.
// A word longer than that is cut if wrap_long is set and otherwise kept whole on an overlong line.
std::string WrapCustom(const std::string& str, int wrap_length, std::string nl, bool wrap_long) {
  if (str.empty()) return "";
  if (nl.empty()) nl = "\n";
  // A width of at least 1 is what makes each pass of the loop move forward when words are cut.
  if (wrap_length < 1) wrap_length = 1;
  size_t wl = static_cast<size_t>(wrap_length);
  size_t len = str.size();
  size_t offset = 0;
  std::string out;
  while (len - offset > wl) {
    if (str[offset] == ' ') {
      ++offset;
      continue;
    }
    // The window is one byte wider than the line so that a space right after a full line is found:
    // "hello big world" at width 9 breaks after "hello big".
    size_t end = std::min(wl + offset + 1, len);
    size_t sp = str.substr(offset, end - offset).rfind(' ');
    if (sp != std::string::npos) {
      out.append(str, offset, sp);
      out += nl;
      offset += sp + 1;
    } else if (wrap_long) {
      out.append(str, offset, wl);
      out += nl;
      offset += wl;
    } else {
      // The window held no space, so the line runs on to the next one, or to the end of the text
      // if there is none.
      size_t e2 = wl + offset;
      size_t idx = str.find(' ', e2);
      if (idx == std::string::npos) {
        out.append(str, offset, std::string::npos);
        offset = len;
      } else {
        out.append(str, offset, idx - offset);
        out += nl;
        offset = idx + 1;
      }
    }
  }
  out.append(str, std::min(offset, len), std::string::npos);
  return out;
}

bool IsConnector(char32_t r) { return r == '-' || r == '_' || IsSpaceR(r); }

// "http_server" becomes "HttpServer". Letters not at a word start are lowered, so "HTTPServer"
// becomes "Httpserver".
std::string CamelCase(std::string_view str) {
  if (str.empty()) return "";
  std::u32string r = Runes(str);
  std::string buf;
  size_t i = 0;
  char32_t r0 = 0, r1 = 0;
  bool got = false;
  // Leading connectors are copied as they are; the first other rune is raised and held in r0, not
  // yet written.
  while (i < r.size()) {
    r0 = r[i++];
    if (!IsConnector(r0)) {
      r0 = Upper(r0);
      got = true;
      break;
    }
    PutRune(buf, r0);
  }
  if (i >= r.size()) {
    if (got) PutRune(buf, r0);
    return buf;
  }
  // Writes one rune behind the one it reads, since a connector can be dropped only once its
  // successor is known. In a run of connectors just the last is dropped, so "a__b" gives "A_B"; a
  // trailing one stays.
  while (i < r.size()) {
    r1 = r0;
    r0 = r[i++];
    if (IsConnector(r0) && IsConnector(r1)) {
      PutRune(buf, r1);
      continue;
    }
    if (IsConnector(r1)) {
      r0 = Upper(r0);
    } else {
      r0 = Lower(r0);
      PutRune(buf, r1);
    }
  }
  PutRune(buf, r0);
  return buf;
}

// Words split at connectors and case changes ("HTTPServer" -> http, server),
// joined lower-case with the connector.
std::string CaseWords(std::string_view str, char connector) {
  std::u32string r = Runes(str);
  std::vector<std::u32string> words;
  std::u32string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(cur);
    cur.clear();
  };
  // True while cur is a number word: one that began with a digit, or with digits split off in
  // front of lower-case letters.
  bool numword = false;
  for (size_t i = 0; i < r.size(); ++i) {
    char32_t c = r[i];
    if (IsConnector(c)) {
      flush();
      numword = false;
      continue;
    }
    if (cur.empty()) {
      cur += c;
      numword = IsDigitR(c);
      continue;
    }
    char32_t p = cur.back();
    if (numword) {
      // a number word takes the lower-case letters and digits that follow it
      if (IsUpperR(c)) {
        // A capital ends the number word, so "2Go" gives "2" and "go".
        flush();
        numword = false;
      }
      cur += c;
      continue;
    }
    if (IsDigitR(c)) {
      if (!IsDigitR(p)) {
        // Looks past the whole digit run. Lower-case letters behind it claim the digits for a new
        // word, so "Name2x" gives "name_2x"; otherwise they stay with the current word, as in
        // "utf8".
        size_t j = i;
        while (j < r.size() && IsDigitR(r[j])) ++j;
        if (j < r.size() && IsLowerR(r[j])) {
          flush();
          numword = true;
        }
      }
      cur += c;
      continue;
    }
    // The first test splits "firstName" before "N". The second splits a run of capitals before its
    // last one when a lower-case letter follows, which turns "HTTPServer" into "HTTP" and
    // "Server".
    if (IsUpperR(c) && (IsLowerR(p) || IsDigitR(p))) flush();
    else if (IsUpperR(c) && IsUpperR(p) && i + 1 < r.size() && IsLowerR(r[i + 1])) flush();
    cur += c;
  }
  flush();
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += connector;
    // Lowered only here, because the splitting above depends on the original case.
    for (char32_t c : words[i]) PutRune(out, Lower(c));
  }
  return out;
}

errors::Result<Value> Repeat(int64_t count, const std::string& s) {
  if (count < 0) return Err("strings: negative Repeat count");
  // Dividing the limit avoids the overflow that s.size() * count could cause; the test for count >
  // 0 avoids dividing by zero.
  if (count > 0 && s.size() > kMaxStringLen / static_cast<uint64_t>(count))
    return Err("strings: Repeat output length exceeds the limit");
  Reserve(s.size() * static_cast<size_t>(count));
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out += s;
  return Value(std::move(out));
}

// Pads the start and the place after each newline, so empty lines and the end of text closing with
// a newline get padding too. spaces must not be negative, as the cast would make it huge; the
// callers check that.
std::string Indent(int64_t spaces, const std::string& v) {
  std::string pad(static_cast<size_t>(spaces), ' ');
  std::string out = pad;
  for (char c : v) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

// kind is the position of the function name in rnames in AddStringFuncs. A count of 0 or less
// gives an empty string.
std::string RandomString(int64_t count, int kind) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static const char kNum[] = "0123456789";
  if (count <= 0) return "";
  std::string out;
  std::string bytes = RandomBytes(static_cast<size_t>(count) * 2);
  for (int64_t i = 0; i < count; ++i) {
    // Two bytes per character keep the remainder nearly even: 65536 = 62 * 1057 + 2.
    uint16_t x = static_cast<uint16_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) | static_cast<unsigned char>(bytes[2 * i + 1]));
    switch (kind) {
      case 0: out += kAlnum[x % 62]; break;
      case 1: out += kAlpha[x % 52]; break;
      // Yields the printable ASCII range, 32 to 126.
      case 2: out += static_cast<char>(32 + x % 95); break;
      default: out += kNum[x % 10]; break;
    }
  }
  return out;
}

}  // namespace

// Registers the string functions by template name. The value worked on is declared last, because a
// Go template pipeline passes the piped value as the last argument; this is why trimSuffix takes
// the suffix first.
void AddStringFuncs(FuncMap& m) {
  using P = Param;
  m["abbrev"] = Fn({P::Int, P::String}, [](Args& a) {
    // Too narrow for one byte and the dots, so the text is returned whole and no error is raised.
    if (a[0].AsInt() < 4) return Ok(a[1]);
    bool err;
    std::string r = AbbreviateFull(a[1].AsString(), 0, static_cast<int>(a[0].AsInt()), err);
    return Ok(Value(r));
  });
  m["abbrevboth"] = Fn({P::Int, P::Int, P::String}, [](Args& a) {
    int64_t left = a[0].AsInt(), right = a[1].AsInt();
    // Mirrors the two width checks in AbbreviateFull, so such widths return the text whole rather
    // than empty.
    if (right < 4 || (left > 0 && right < 7)) return Ok(a[2]);
    bool err;
    std::string r = AbbreviateFull(a[2].AsString(), static_cast<int>(std::min<int64_t>(left, 1 << 30)),
                                   static_cast<int>(std::min<int64_t>(right, 1 << 30)), err);
    return Ok(Value(r));
  });
  m["trunc"] = Fn({P::Int, P::String}, [](Args& a) {
    int64_t c = a[0].AsInt();
    const std::string& s = a[1].AsString();
    int64_t n = static_cast<int64_t>(s.size());
    // A negative count keeps the end: -5 on "hello world" starts at 11 - 5 = 6 and gives "world".
    // A count reaching past the text returns it unchanged.
    if (c < 0 && n + c > 0) return Ok(Value(s.substr(static_cast<size_t>(n + c))));
    if (c >= 0 && n > c) return Ok(Value(s.substr(0, static_cast<size_t>(c))));
    return Ok(a[1]);
  });
  m["trim"] = Fn({P::String}, [](Args& a) { return Ok(Value(TrimSpace(a[0].AsString()))); });
  m["upper"] = Fn({P::String}, [](Args& a) { return Ok(Value(MapRunes(a[0].AsString(), Upper))); });
  m["lower"] = Fn({P::String}, [](Args& a) { return Ok(Value(MapRunes(a[0].AsString(), Lower))); });
  m["title"] = Fn({P::String}, [](Args& a) { return Ok(Value(Title(a[0].AsString()))); });
  m["untitle"] = Fn({P::String}, [](Args& a) { return Ok(Value(Untitle(a[0].AsString()))); });
  // A negative start means from the beginning, and an end that is negative or past the text means
  // up to its end. Bounds that still do not fit give an error worded like Go's slice panic.
  m["substr"] = Fn({P::Int, P::Int, P::String}, [](Args& a) -> errors::Result<Value> {
    int64_t start = a[0].AsInt(), end = a[1].AsInt();
    const std::string& s = a[2].AsString();
    int64_t n = static_cast<int64_t>(s.size());
    auto oob = [](int64_t x, int64_t y) {
      return Err("runtime error: slice bounds out of range [" + std::to_string(x) + ":" + std::to_string(y) + "]");
    };
    if (start < 0) {
      if (end < 0 || end > n) return Err("runtime error: slice bounds out of range [:" + std::to_string(end) + "] with length " + std::to_string(n));
      return Value(s.substr(0, static_cast<size_t>(end)));
    }
    if (end < 0 || end > n) {
      // std::string::substr throws when the start lies past the end, so this case has to be caught
      // first.
      if (start > n) return Err("runtime error: slice bounds out of range [" + std::to_string(start) + ":" + std::to_string(n) + "]");
      return Value(s.substr(static_cast<size_t>(start)));
    }
    // Here end is known to lie within the text, so this one check puts start in range as well and
    // keeps end - start from going negative.
    if (start > end) return oob(start, end);
    return Value(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  });
  m["repeat"] = Fn({P::Int, P::String}, [](Args& a) { return Repeat(a[0].AsInt(), a[1].AsString()); });
  auto trimall = [](Args& a) { return Ok(Value(TrimSet(a[1].AsString(), a[0].AsString()))); };
  m["trimall"] = Fn({P::String, P::String}, trimall);
  m["trimAll"] = Fn({P::String, P::String}, trimall);
  m["trimSuffix"] = Fn({P::String, P::String}, [](Args& a) {
    const std::string& suf = a[0].AsString();
    const std::string& s = a[1].AsString();
    // The size test must come first, since the unsigned subtraction would wrap for a suffix longer
    // than the text. One occurrence is removed at most.
    if (s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0)
      return Ok(Value(s.substr(0, s.size() - suf.size())));
    return Ok(a[1]);
  });
  m["trimPrefix"] = Fn({P::String, P::String}, [](Args& a) {
    const std::string& pre = a[0].AsString();
    const std::string& s = a[1].AsString();
    // compare clips its range to the text, so a prefix longer than the text simply compares
    // unequal.
    if (s.compare(0, pre.size(), pre) == 0) return Ok(Value(s.substr(pre.size())));
    return Ok(a[1]);
  });
  m["nospace"] = Fn({P::String}, [](Args& a) {
    std::string out;
    for (char32_t r : Runes(a[0].AsString())) {
      if (!IsSpaceR(r)) PutRune(out, r);
    }
    return Ok(Value(out));
  });
  m["initials"] = Fn({P::String}, [](Args& a) { return Ok(Value(Initials(a[0].AsString()))); });
  // The order must match the cases in RandomString, which receives the index as kind.
  const char* rnames[] = {"randAlphaNum", "randAlpha", "randAscii", "randNumeric"};
  for (int k = 0; k < 4; ++k) {
    m[rnames[k]] = Fn({P::Int}, [k](Args& a) -> errors::Result<Value> {
      // Checked before RandomString, which asks for twice this many bytes.
      if (a[0].AsInt() > static_cast<int64_t>(kMaxStringLen)) return Err("random string length exceeds the limit");
      if (a[0].AsInt() > 0) Reserve(static_cast<size_t>(a[0].AsInt()));
      return Value(RandomString(a[0].AsInt(), k));
    });
  }
  m["swapcase"] = Fn({P::String}, [](Args& a) { return Ok(Value(SwapCase(a[0].AsString()))); });
  m["shuffle"] = Fn({P::String}, [](Args& a) {
    auto r = Runes(a[0].AsString());
    // Fisher-Yates shuffle from the back; it relies on RandomUint(i) returning an index below i.
    // Swapping runes instead of bytes keeps multi-byte characters whole.
    for (size_t i = r.size(); i > 1; --i) std::swap(r[i - 1], r[RandomUint(i)]);
    return Ok(Value(Utf8(r)));
  });
  m["snakecase"] = Fn({P::String}, [](Args& a) { return Ok(Value(CaseWords(a[0].AsString(), '_'))); });
  m["kebabcase"] = Fn({P::String}, [](Args& a) { return Ok(Value(CaseWords(a[0].AsString(), '-'))); });
  m["camelcase"] = Fn({P::String}, [](Args& a) { return Ok(Value(CamelCase(a[0].AsString()))); });
  m["wrap"] = Fn({P::Int, P::String}, [](Args& a) {
    // The clamp makes the cast to int lossless; WrapCustom raises anything below 1 to 1 and reads
    // the empty separator as a newline.
    return Ok(Value(WrapCustom(a[1].AsString(), static_cast<int>(std::clamp<int64_t>(a[0].AsInt(), -1, 1 << 30)), "", false)));
  });
  m["wrapWith"] = Fn({P::Int, P::String, P::String}, [](Args& a) -> errors::Result<Value> {
    // Bounds the worst case, a width of 1 with a separator after each byte of the text.
    if (a[1].AsString().size() * (a[2].AsString().size() + 1) > kMaxStringLen) return Err("wrap output exceeds the limit");
    Reserve(a[1].AsString().size() * (a[2].AsString().size() + 1));
    return Value(WrapCustom(a[2].AsString(), static_cast<int>(std::clamp<int64_t>(a[0].AsInt(), -1, 1 << 30)), a[1].AsString(), true));
  });
  m["contains"] = Fn({P::String, P::String}, [](Args& a) {
    return Ok(Value(a[1].AsString().find(a[0].AsString()) != std::string::npos));
  });
  m["hasPrefix"] = Fn({P::String, P::String}, [](Args& a) {
    return Ok(Value(a[1].AsString().compare(0, a[0].AsString().size(), a[0].AsString()) == 0));
  });
  m["hasSuffix"] = Fn({P::String, P::String}, [](Args& a) {
    const auto& s = a[1].AsString();
    const auto& x = a[0].AsString();
    return Ok(Value(s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0));
  });
  m["quote"] = Fn({P::Any}, [](Args& a) {
    std::string out;
    bool first = true;
    for (const auto& v : a) {
      // Nil arguments leave no trace. first follows what was written rather than the position, so
      // a skipped leading argument leaves no stray space.
      if (v.IsNil() || !v.IsValid()) continue;
      if (!first) out += ' ';
      first = false;
      out += GoQuote(Strval(v));
    }
    return Ok(Value(out));
  }, true);
  m["squote"] = Fn({P::Any}, [](Args& a) {
    std::string out;
    bool first = true;
    for (const auto& v : a) {
      if (v.IsNil() || !v.IsValid()) continue;
      if (!first) out += ' ';
      first = false;
      out += "'" + Strval(v) + "'";
    }
    return Ok(Value(out));
  }, true);
  m["cat"] = Fn({P::Any}, [](Args& a) {
    std::string out;
    bool first = true;
    for (const auto& v : a) {
      if (v.IsNil() || !v.IsValid()) continue;
      if (!first) out += ' ';
      first = false;
      PrintTo(out, v);
    }
    return Ok(Value(out));
  }, true);
  m["indent"] = Fn({P::Int, P::String}, [](Args& a) -> errors::Result<Value> {
    int64_t n = a[0].AsInt();
    if (n < 0) return Err("strings: negative Repeat count");
    // Indent writes one pad at the start and one per newline, which is what this counts. The limit
    // is divided by n so that the product cannot overflow.
    size_t lines = 1 + static_cast<size_t>(std::count(a[1].AsString().begin(), a[1].AsString().end(), '\n'));
    if (n > 0 && lines > kMaxStringLen / static_cast<uint64_t>(n)) return Err("indent output exceeds the limit");
    Reserve(a[1].AsString().size() + lines * static_cast<size_t>(n));
    return Value(Indent(n, a[1].AsString()));
  });
  m["nindent"] = Fn({P::Int, P::String}, [](Args& a) -> errors::Result<Value> {
    int64_t n = a[0].AsInt();
    if (n < 0) return Err("strings: negative Repeat count");
    size_t lines = 1 + static_cast<size_t>(std::count(a[1].AsString().begin(), a[1].AsString().end(), '\n'));
    if (n > 0 && lines > kMaxStringLen / static_cast<uint64_t>(n)) return Err("indent output exceeds the limit");
    // The extra byte is the newline put in front, which starts the block on a line of its own.
    Reserve(1 + a[1].AsString().size() + lines * static_cast<size_t>(n));
    return Value("\n" + Indent(n, a[1].AsString()));
  });
  m["replace"] = Fn({P::String, P::String, P::String}, [](Args& a) -> errors::Result<Value> {
    const std::string& old = a[0].AsString();
    const std::string& nw = a[1].AsString();
    const std::string& src = a[2].AsString();
    std::string out;
    if (old.empty()) {
      // Go inserts the replacement before every rune and at the end.
      auto r = Runes(src);
      // One copy goes before each rune and one at the end, so "ab" with "-" gives "-a-b-" from
      // three copies.
      if ((r.size() + 1) * nw.size() > kMaxStringLen) return Err("replace output exceeds the limit");
      Reserve((r.size() + 1) * nw.size() + src.size());
      out += nw;
      for (char32_t c : r) {
        PutRune(out, c);
        out += nw;
      }
      return Value(out);
    }
    size_t pos = 0;
    while (true) {
      size_t f = src.find(old, pos);
      if (f == std::string::npos) break;
      out.append(src, pos, f - pos);
      out += nw;
      if (out.size() > kMaxStringLen) return Err("replace output exceeds the limit");
      Reserve(out.size());
      // The search resumes behind the match in the source, so inserted text is not searched again;
      // replacing "a" with "aa" ends normally.
      pos = f + old.size();
    }
    out.append(src, pos, std::string::npos);
    return Value(out);
  });
  // Only a count of exactly 1 picks the first form; 0 and negative counts take the second.
  m["plural"] = Fn({P::String, P::String, P::Int}, [](Args& a) { return Ok(a[2].AsInt() == 1 ? a[0] : a[1]); });
  // Returns a map keyed "_0", "_1" and so on, so a template can write ._0: "a$b" split at "$"
  // gives _0 = a and _1 = b. An empty separator splits into single runes.
  m["split"] = Fn({P::String, P::String}, [](Args& a) {
    Map out;
    const std::string& sep = a[0].AsString();
    const std::string& s = a[1].AsString();
    std::vector<std::string> parts;
    if (sep.empty()) {
      for (char32_t r : Runes(s)) {
        std::string x;
        PutRune(x, r);
        Reserve(parts.size() * kPieceBytes);
        parts.push_back(x);
      }
    } else {
      size_t pos = 0;
      while (true) {
        size_t f = s.find(sep, pos);
        if (f == std::string::npos) break;
        Reserve(parts.size() * kPieceBytes + pos);
        parts.push_back(s.substr(pos, f - pos));
        pos = f + sep.size();
      }
      // Added even when empty: a trailing separator yields a last empty piece, and an empty text
      // yields one empty piece.
      parts.push_back(s.substr(pos));
    }
    for (size_t i = 0; i < parts.size(); ++i) out["_" + std::to_string(i)] = Value(parts[i]);
    return Ok(Value(std::move(out), GoType::MapString));
  });
  // A negative n means no limit, 0 gives no pieces, and a positive n gives at most n, the last
  // holding the unsplit rest: "a$b$c" with n = 2 gives "a" and "b$c".
  auto split = [](const std::string& sep, const std::string& s, int64_t n) {
    std::vector<std::string> parts;
    if (n == 0) return parts;
    if (sep.empty()) {
      auto r = Runes(s);
      for (size_t i = 0; i < r.size(); ++i) {
        if (n > 0 && static_cast<int64_t>(parts.size()) == n - 1) {
          parts.push_back(Utf8(r.substr(i)));
          return parts;
        }
        std::string x;
        PutRune(x, r[i]);
        Reserve(parts.size() * kPieceBytes);
        parts.push_back(x);
      }
      return parts;
    }
    size_t pos = 0;
    // Stops one piece short of n, which leaves room for the remainder added after the loop.
    while (n < 0 || static_cast<int64_t>(parts.size()) < n - 1) {
      size_t f = s.find(sep, pos);
      if (f == std::string::npos) break;
      Reserve(parts.size() * kPieceBytes + pos);
      parts.push_back(s.substr(pos, f - pos));
      pos = f + sep.size();
    }
    parts.push_back(s.substr(pos));
    return parts;
  };
  // The helper is captured by value because it is a local that is gone once registration returns.
  m["splitList"] = Fn({P::String, P::String}, [split](Args& a) {
    return Ok(StringList(split(a[0].AsString(), a[1].AsString(), -1)));
  });
  m["splitn"] = Fn({P::String, P::Int, P::String}, [split](Args& a) {
    Map out;
    auto parts = split(a[0].AsString(), a[2].AsString(), a[1].AsInt());
    for (size_t i = 0; i < parts.size(); ++i) out["_" + std::to_string(i)] = Value(parts[i]);
    return Ok(Value(std::move(out), GoType::MapString));
  });
  m["join"] = Fn({P::String, P::Any}, [](Args& a) {
    std::string out;
    auto parts = Strslice(a[1]);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += a[0].AsString();
      out += parts[i];
    }
    return Ok(Value(out));
  });
  m["sortAlpha"] = Fn({P::Any}, [](Args& a) {
    // A single value is not an error; it comes back as a list of one string.
    if (a[0].kind() != Kind::List) return Ok(StringList({Strval(a[0])}));
    auto parts = Strslice(a[0]);
    // Orders by byte value, so capitals come before lower-case letters: "B" sorts ahead of "a".
    std::sort(parts.begin(), parts.end());
    return Ok(StringList(std::move(parts)));
  });
}

}  // namespace vexo::texttemplate::internal
