// Regular expressions in RE2 syntax with leftmost-first matching.
#include <re2/re2.h>

#include <memory>

#include "lib/platform/texttemplate/internal.h"

namespace vexo::texttemplate::internal {

namespace {

// Provides the regular expression functions for templates: matching, finding, replacing, splitting
// and quoting. Compile turns a pattern into an RE2 object or a parse error worded by CodeText.
// MatchAt then finds one match at a time, and FindAll and ReplaceAll call it in a loop that has to
// move forward even after an empty match. In AddRegexFuncs the "must" names pass a parse error on,
// while the plain names turn it into an empty or false result.
std::string CodeText(RE2::ErrorCode c) {
  switch (c) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "unexpected )";
  }
}

errors::Result<std::shared_ptr<RE2>> Compile(const std::string& expr) {
  RE2::Options o;
  // RE2 otherwise logs each bad pattern; the error is returned to the caller here.
  o.set_log_errors(false);
  auto re = std::make_shared<RE2>(expr, o);
  if (!re->ok()) {
    std::string arg = re->error_arg();
    if (re->error_code() == RE2::ErrorMissingParen) arg = expr;
    // The regexReplaceAll functions recognise a parse error by the start of this text, so the two
    // must change together.
    return Err("error parsing regexp: " + CodeText(re->error_code()) + ": `" + arg + "`");
  }
  return re;
}

// Reads the length of a UTF-8 character from its first byte, for example 2 for 0xC3. At the end of
// the text and for a cut-off character it returns 1, so a loop that adds it always moves on.
size_t RuneWidth(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 1;
  unsigned char c = static_cast<unsigned char>(s[pos]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  return pos + n <= s.size() ? n : 1;
}

// Match positions of every capture group; empty when no match from pos.
bool MatchAt(const RE2& re, std::string_view s, size_t pos, std::vector<std::string_view>& groups) {
  // One more than the pattern's groups, because entry 0 holds the whole match.
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<size_t>(n));
  // The whole text is passed along with a start offset, not a cut text, so ^ does not match again
  // at pos and the results point into s.
  bool ok = re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, g.data(), n);
  groups.assign(static_cast<size_t>(n), std::string_view());
  if (ok) {
    for (size_t i = 0; i < g.size(); ++i) {
      // A group that took no part in the match keeps a null data pointer, which sets it apart from
      // a group that matched empty text.
      if (g[i].data() != nullptr) groups[i] = std::string_view(g[i].data(), g[i].size());
    }
  }
  return ok;
}

// Valid only when g is a view into s, as the views from MatchAt are; a null view has no offset.
size_t Off(std::string_view s, std::string_view g) { return static_cast<size_t>(g.data() - s.data()); }

// Index pairs of up to n non-overlapping matches (n < 0: all); an empty match
// right after a match is skipped.
std::vector<std::pair<size_t, size_t>> FindAll(const RE2& re, std::string_view s, int64_t n) {
  std::vector<std::pair<size_t, size_t>> out;
  std::vector<std::string_view> g;
  size_t pos = 0;
  int64_t prev_end = -1;
  // pos may equal the size, so that an empty match at the end of the text is found.
  while ((n < 0 || static_cast<int64_t>(out.size()) < n) && pos <= s.size()) {
    if (!MatchAt(re, s, pos, g)) break;
    size_t b = Off(s, g[0]), e = b + g[0].size();
    bool accept = true;
    if (e == pos) {
      // For a* on "baaac" the matches are (0,0), (1,4) and (5,5); the empty one at 4 is dropped
      // because the previous match ended there.
      if (static_cast<int64_t>(b) == prev_end) accept = false;
      // An empty match at pos would be found again forever, so the search moves on by a whole
      // character.
      pos += RuneWidth(s, pos);
    } else {
      pos = e;
    }
    prev_end = static_cast<int64_t>(e);
    if (accept) out.emplace_back(b, e);
    if (out.size() > kMaxListLen) break;
  }
  return out;
}

// Appends tmpl to dst with $1, ${1}, $name and ${name} replaced by the groups in g, and $$ by a
// single dollar sign.
void Expand(std::string& dst, std::string_view tmpl, const RE2& re, const std::vector<std::string_view>& g) {
  const auto& names = re.NamedCapturingGroups();
  while (!tmpl.empty()) {
    size_t d = tmpl.find('$');
    if (d == std::string_view::npos) break;
    dst.append(tmpl.substr(0, d));
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    // The name is read through a separate view, and tmpl moves on only once it is complete. For a
    // malformed reference just the dollar sign is written, and the text after it is copied as
    // ordinary text.
    std::string_view str = tmpl;
    bool brace = false;
    if (!str.empty() && str[0] == '{') {
      brace = true;
      str.remove_prefix(1);
    }
    size_t i = 0;
    // Takes the longest possible name, so $1x asks for a group called 1x; ${1}x is the way to put
    // an x after group 1.
    while (i < str.size() && (std::isalnum(static_cast<unsigned char>(str[i])) || str[i] == '_' ||
                              static_cast<unsigned char>(str[i]) >= 0x80))
      ++i;
    if (i == 0 || (brace && (i >= str.size() || str[i] != '}'))) {
      dst += '$';
      continue;
    }
    std::string name(str.substr(0, i));
    if (brace) ++i;
    tmpl = str.substr(i);
    int num = 0;
    for (char c : name) {
      // A non-digit makes it a name, not a number. The bound stops num before the next
      // multiplication could overflow int.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // A number with a leading zero, such as 01, is looked up as a name.
    if (name[0] == '0' && name.size() > 1) num = -1;
    if (num >= 0) {
      // A number beyond the last group, or a group that took no part, expands to nothing. Unknown
      // names below do the same.
      if (static_cast<size_t>(num) < g.size() && g[static_cast<size_t>(num)].data() != nullptr) dst.append(g[static_cast<size_t>(num)]);
    } else {
      auto it = names.find(name);
      if (it != names.end() && static_cast<size_t>(it->second) < g.size() && g[static_cast<size_t>(it->second)].data())
        dst.append(g[static_cast<size_t>(it->second)]);
    }
  }
  dst.append(tmpl);
}

errors::Result<std::string> ReplaceAll(const std::string& expr, const std::string& src, const std::string& repl,
                                       bool literal) {
  auto re = Compile(expr);
  if (!re) return errors::Fail(re.error());
  std::string_view s = src;
  std::string buf;
  size_t last = 0, pos = 0;
  std::vector<std::string_view> g;
  while (pos <= s.size()) {
    if (!MatchAt(**re, s, pos, g)) break;
    size_t b = Off(s, g[0]), e = b + g[0].size();
    buf.append(s.substr(last, b - last));
    // Skips an empty match that directly follows the previous one, except at the start of the
    // text. Replacing a* in "baaac" with "-" gives "-b-c-", with no second dash at 4.
    if (e > last || b == 0) {
      if (literal) buf += repl;
      else Expand(buf, repl, **re, g);
      if (buf.size() > kMaxStringLen) return Err("replacement output exceeds the limit");
      Reserve(buf.size());
    }
    last = e;
    size_t w = RuneWidth(s, pos);
    // Moves at least one character forward, or to the end of a longer match. At the end of the
    // text the width of 1 takes pos past the size and ends the loop.
    if (pos + w > e) pos += w;
    else if (pos + 1 > e) pos += 1;
    else pos = e;
  }
  buf.append(s.substr(std::min(last, s.size())));
  return buf;
}

errors::Result<Value> FindAllStrings(const std::string& expr, const std::string& s, int64_t n) {
  auto re = Compile(expr);
  if (!re) return errors::Fail(re.error());
  std::vector<std::string> out;
  // A count of 0 asks for no matches and a negative one for all. The pattern is compiled first, so
  // a bad one fails even with 0.
  if (n != 0) {
    for (auto [b, e] : FindAll(**re, s, n)) {
      Reserve(out.size() * kPieceBytes + b);
      out.push_back(s.substr(b, e - b));
    }
  }
  return StringList(std::move(out));
}

// Returns the text between matches. A negative n gives all pieces, 0 gives an empty list, and a
// positive n gives at most n, the last being the unsplit rest: "a,b,c" split at commas with 2
// gives "a" and "b,c".
errors::Result<Value> Split(const std::string& expr, const std::string& s, int64_t n) {
  auto re = Compile(expr);
  if (!re) return errors::Fail(re.error());
  std::vector<std::string> out;
  if (n == 0) return Value(List{}, GoType::ListString);
  if (!expr.empty() && s.empty()) return StringList({""});
  auto matches = FindAll(**re, s, n);
  size_t beg = 0, end = 0;
  for (auto [b, e] : matches) {
    if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) break;
    end = b;
    Reserve(out.size() * kPieceBytes + b);
    // An empty match at the very start would add an empty first piece, so it is passed over.
    if (e != 0) out.push_back(s.substr(beg, end - beg));
    beg = e;
  }
  // If the last match began at the end of the text, the rest is already in out. For "a," the match
  // begins at 1, so an empty last piece is added.
  if (end != s.size()) out.push_back(s.substr(beg));
  return StringList(std::move(out));
}

// Puts a backslash before each character with a special meaning, so a.b becomes a\.b and matches
// only itself.
std::string QuoteMeta(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void AddRegexFuncs(FuncMap& m) {
  using P = Param;
  auto match = [](Args& a) -> errors::Result<Value> {
    auto re = Compile(a[0].AsString());
    if (!re) return errors::Fail(re.error());
    return Value(RE2::PartialMatch(a[1].AsString(), **re));
  };
  m["regexMatch"] = Fn({P::String, P::String}, [match](Args& a) {
    auto r = match(a);
    // With a bad pattern the plain form answers false, the same as for no match.
    return Ok(r ? *r : Value(false));
  });
  m["mustRegexMatch"] = Fn({P::String, P::String}, match);
  m["regexFindAll"] = Fn({P::String, P::String, P::Int}, [](Args& a) {
    auto r = FindAllStrings(a[0].AsString(), a[1].AsString(), a[2].AsInt());
    return Ok(r ? *r : StringList({}));
  });
  m["mustRegexFindAll"] = Fn({P::String, P::String, P::Int}, [](Args& a) {
    return FindAllStrings(a[0].AsString(), a[1].AsString(), a[2].AsInt());
  });
  auto find = [](Args& a) -> errors::Result<Value> {
    auto re = Compile(a[0].AsString());
    if (!re) return errors::Fail(re.error());
    std::vector<std::string_view> g;
    // No match and an empty match both give the empty string.
    if (!MatchAt(**re, a[1].AsString(), 0, g)) return Value("");
    return Value(std::string(g[0]));
  };
  m["regexFind"] = Fn({P::String, P::String}, [find](Args& a) {
    auto r = find(a);
    return Ok(r ? *r : Value(""));
  });
  m["mustRegexFind"] = Fn({P::String, P::String}, find);
  for (bool literal : {false, true}) {
    std::string base = literal ? "RegexReplaceAllLiteral" : "RegexReplaceAll";
    // Replaces the capital R, giving regexReplaceAll; the form with "must" in front keeps the
    // capital.
    std::string plain = "r" + base.substr(1);
    m[plain] = Fn({P::String, P::String, P::String}, [literal](Args& a) -> errors::Result<Value> {
      auto r = ReplaceAll(a[0].AsString(), a[1].AsString(), a[2].AsString(), literal);
      if (!r) {
        // Only a parse error becomes an empty string. Other failures, such as output over the size
        // limit, are still reported.
        if (r.error().What().rfind("error parsing regexp", 0) == 0) return Value("");
        return errors::Fail(r.error());
      }
      return Value(*r);
    });
    m["must" + base] = Fn({P::String, P::String, P::String}, [literal](Args& a) -> errors::Result<Value> {
      auto r = ReplaceAll(a[0].AsString(), a[1].AsString(), a[2].AsString(), literal);
      if (!r) return errors::Fail(r.error());
      return Value(*r);
    });
  }
  m["regexSplit"] = Fn({P::String, P::String, P::Int}, [](Args& a) {
    auto r = Split(a[0].AsString(), a[1].AsString(), a[2].AsInt());
    // A bad pattern gives an empty list and not the text in one piece.
    return Ok(r ? *r : StringList({}));
  });
  m["mustRegexSplit"] = Fn({P::String, P::String, P::Int}, [](Args& a) {
    return Split(a[0].AsString(), a[1].AsString(), a[2].AsInt());
  });
  m["regexQuoteMeta"] = Fn({P::String}, [](Args& a) { return Ok(Value(QuoteMeta(a[0].AsString()))); });
}

}  // namespace vexo::texttemplate::internal
