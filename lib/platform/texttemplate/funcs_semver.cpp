// Semantic versions and version constraints ("^1.2", ">= 1.0, < 2 || 3.x").
#include <re2/re2.h>

#include "lib/platform/texttemplate/internal.h"

namespace vexo::texttemplate {

namespace {

// Parses semantic versions, orders them, and tests them against constraint text such as "^1.2 ||
// 3.x", then offers this to templates. SemverCompare rewrites hyphen ranges, splits the text at
// "||", turns each piece into a Constraint and asks Check about the version; one group whose
// constraints all pass is enough. Between template calls a version travels as a Record tagged
// GoType::Semver, so ToValue and FromValue must agree on the field names. Regex groups are read by
// number, so a changed pattern needs its readers changed too.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  // pre and metadata are stored without their "-" and "+". original keeps the input text, so
  // "v1.2" survives there while String gives "1.2.0".
  std::string pre, metadata, original;
};

// Nine capture groups: 1 is the major part, 2 and 3 are minor and patch with their leading dot, 4
// is the prerelease with its dash and 5 without it, 7 and 8 do the same for metadata, 6 and 9 are
// inner repeats. Patterns that embed this text shift these numbers by the groups they open before
// it.
const char kCV[] =
    R"(v?([0-9|x|X|\*]+)(\.[0-9|x|X|\*]+)?(\.[0-9|x|X|\*]+)?(-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?(\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)";
// The empty alternative lets a bare version count as a constraint. ">" may precede ">=" because a
// version cannot start with "=", so the match falls through to the longer operator.
const char kOps[] = R"(=||!=|>|<|>=|=>|<=|=<|~|~>|\^)";

const RE2& VersionRe() {
  static const RE2 re(R"(^v?([0-9]+)(\.[0-9]+)?(\.[0-9]+)?(-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?(\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?$)");
  return re;
}
// Group 1 is the operator and group 2 the whole version, which puts the groups of kCV at 3 to 11.
const RE2& ConstraintRe() {
  static const RE2 re(std::string(R"(^\s*()") + kOps + R"()\s*()" + kCV + R"()\s*$)");
  return re;
}
// Blanks around the hyphen are required, which tells the range "1.2 - 1.4" from the prerelease in
// "1.2-1". The bounds are groups 1 and 11.
const RE2& RangeRe() {
  static const RE2 re(std::string(R"(\s*()") + kCV + R"()\s+-\s+()" + kCV + R"()\s*)");
  return re;
}
const RE2& FindRe() {
  static const RE2 re(std::string("(") + kOps + R"()\s*()" + kCV + ")");
  return re;
}
// Anchored at both ends and needs at least one version, so an empty side of "||" does not match.
const RE2& ValidRe() {
  static const RE2 re(std::string(R"(^(\s*()") + kOps + R"()\s*()" + kCV + R"()\s*)((?:\s+|,\s*)()" + kOps +
                      R"()\s*()" + kCV + R"()\s*)*$)");
  return re;
}

bool ParseU(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    // Testing before the multiplication keeps v * 10 + 9 within 64 bits. On failure out is left
    // untouched.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// Minor and patch may be missing and then count as 0. Fails on text that does not match, on a
// segment ParseU refuses, and on a numeric prerelease part with a leading zero.
errors::Result<Version> NewVersion(const std::string& s) {
  const int n = 10;
  re2::StringPiece g[n];
  if (!VersionRe().Match(s, 0, s.size(), RE2::ANCHOR_BOTH, g, n)) {
    return errors::Fail(Error::New("Invalid Semantic Version"));
  }
  Version v;
  v.original = s;
  v.pre = std::string(g[5]);
  v.metadata = std::string(g[8]);
  auto seg = [](re2::StringPiece p, uint64_t& out) -> bool {
    std::string_view t(p.data() ? p.data() : "", p.size());
    if (!t.empty() && t[0] == '.') t.remove_prefix(1);
    if (t.empty()) {
      out = 0;
      return true;
    }
    return ParseU(t, out);
  };
  if (!seg(g[1], v.major) || !seg(g[2], v.minor) || !seg(g[3], v.patch)) {
    return errors::Fail(Error::New("Error parsing version segment: strconv.ParseUint: value out of range"));
  }
  if (!v.pre.empty()) {
    size_t start = 0;
    while (true) {
      size_t dot = v.pre.find('.', start);
      std::string part = v.pre.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      bool numeric = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
      // "1.0.0-01" is refused, while "1.0.0-0" and "1.0.0-01a" pass, the latter because the part
      // is not purely numeric.
      if (numeric && part.size() > 1 && part[0] == '0') return errors::Fail(Error::New("Version segment starts with 0"));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  return v;
}

// Numeric parts compare by value, so "9" sorts before "10", and a numeric part sorts before a
// textual one. An empty part, which stands for a missing one, is lowest.
int ComparePrePart(const std::string& s, const std::string& o) {
  if (s == o) return 0;
  if (s.empty()) return -1;
  if (o.empty()) return 1;
  uint64_t si, oi;
  bool sn = ParseU(s, si), on = ParseU(o, oi);
  if (!sn && !on) return s > o ? 1 : -1;
  if (!on) return -1;
  if (!sn) return 1;
  return si > oi ? 1 : -1;
}

std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t d = s.find('.', start);
    out.push_back(s.substr(start, d == std::string::npos ? std::string::npos : d - start));
    if (d == std::string::npos) break;
    start = d + 1;
  }
  return out;
}

// The shorter list is padded with empty parts, so "alpha" sorts before "alpha.1".
int ComparePrerelease(const std::string& a, const std::string& b) {
  auto x = SplitDots(a), y = SplitDots(b);
  size_t l = std::max(x.size(), y.size());
  for (size_t i = 0; i < l; ++i) {
    int d = ComparePrePart(i < x.size() ? x[i] : "", i < y.size() ? y[i] : "");
    if (d != 0) return d;
  }
  return 0;
}

// Returns exactly -1, 0 or 1, which callers test for. Metadata takes no part, and a release
// outranks its own prereleases: 1.0.0-rc.1 is below 1.0.0.
int Compare(const Version& v, const Version& o) {
  auto seg = [](uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; };
  if (int d = seg(v.major, o.major)) return d;
  if (int d = seg(v.minor, o.minor)) return d;
  if (int d = seg(v.patch, o.patch)) return d;
  if (v.pre.empty() && o.pre.empty()) return 0;
  if (v.pre.empty()) return 1;
  if (o.pre.empty()) return -1;
  return ComparePrerelease(v.pre, o.pre);
}

struct Constraint {
  Version con;
  std::string op;
  // dirty means some part was missing or a wildcard and was filled with 0. The other two flags say
  // which part; a wildcard major sets dirty alone.
  bool minor_dirty = false, patch_dirty = false, dirty = false;
};

bool IsX(std::string_view x) { return x == "x" || x == "*" || x == "X"; }

// Wildcards are replaced by zeros so that NewVersion can parse the rest: "^1.x" becomes "^" with
// 1.0.0 and minor_dirty, and "1.2" becomes 1.2.0 with patch_dirty.
errors::Result<Constraint> ParseConstraint(const std::string& c) {
  Constraint cs;
  if (c.empty()) {
    cs.dirty = true;
    return cs;
  }
  const int n = 12;
  re2::StringPiece g[n];
  if (!ConstraintRe().Match(c, 0, c.size(), RE2::ANCHOR_BOTH, g, n)) {
    return errors::Fail(Error::New("improper constraint: " + c));
  }
  auto s = [&](int i) { return std::string(g[i].data() ? std::string_view(g[i].data(), g[i].size()) : std::string_view()); };
  cs.op = s(1);
  std::string ver = s(2);
  auto trim_dot = [](std::string x) { return !x.empty() && x[0] == '.' ? x.substr(1) : x; };
  // Tested from major to patch, since a wildcard makes the parts after it meaningless: "1.x.5" is
  // read as 1.0.0. Group 6 still carries its dash, so it can be appended directly.
  if (IsX(s(3)) || s(3).empty()) {
    ver = "0.0.0" + s(6);
    cs.dirty = true;
  } else if (IsX(trim_dot(s(4))) || s(4).empty()) {
    cs.minor_dirty = cs.dirty = true;
    ver = s(3) + ".0.0" + s(6);
  } else if (IsX(trim_dot(s(5))) || s(5).empty()) {
    cs.dirty = cs.patch_dirty = true;
    ver = s(3) + s(4) + ".0" + s(6);
  }
  auto v = NewVersion(ver);
  if (!v) return errors::Fail(Error::New("constraint Parser Error"));
  cs.con = *v;
  return cs;
}

// "~1.2.3" takes 1.2.3 up to but not including 1.3.0; "~1" takes every 1.x release. Also serves
// "=" and bare versions with wildcards.
bool Tilde(const Version& v, const Constraint& c) {
  if (!v.pre.empty() && c.con.pre.empty()) return false;
  if (Compare(v, c.con) < 0) return false;
  // This is the form "*" is parsed into, so it has to pass before the major versions are compared.
  if (c.con.major == 0 && c.con.minor == 0 && c.con.patch == 0 && !c.minor_dirty && !c.patch_dirty) return true;
  if (v.major != c.con.major) return false;
  if (v.minor != c.con.minor && !c.minor_dirty) return false;
  return true;
}

bool Check(const Version& v, const Constraint& c) {
  const std::string& op = c.op;
  // A prerelease is refused unless the constraint names one itself: 1.3.0-rc.1 fails ">1.2.0" but
  // passes ">1.2.0-0".
  bool pre_block = !v.pre.empty() && c.con.pre.empty();
  // Handled ahead of the general prerelease gate, because a full "!=1.2.3" does accept prereleases
  // such as 2.0.0-rc.1.
  if (op == "!=") {
    if (c.dirty) {
      if (pre_block) return false;
      if (c.con.major != v.major) return true;
      if (c.con.minor != v.minor && !c.minor_dirty) return true;
      if (c.minor_dirty) return false;
      if (c.con.patch != v.patch && !c.patch_dirty) return true;
      if (c.patch_dirty) {
        if (!v.pre.empty() || !c.con.pre.empty()) return ComparePrerelease(v.pre, c.con.pre) != 0;
        return false;
      }
    }
    return Compare(v, c.con) != 0;
  }
  if (pre_block) return false;
  if (op == ">") {
    if (!c.dirty) return Compare(v, c.con) == 1;
    if (v.major > c.con.major) return true;
    if (v.major < c.con.major) return false;
    // The filled-in zeros must not count here: ">1" refuses 1.9.0 and starts at 2.0.0, and ">1.2"
    // starts at 1.3.0.
    if (c.minor_dirty) return false;
    if (c.patch_dirty) return v.minor > c.con.minor;
    return Compare(v, c.con) == 1;
  }
  if (op == "<") return Compare(v, c.con) < 0;
  if (op == ">=" || op == "=>") return Compare(v, c.con) >= 0;
  if (op == "<=" || op == "=<") {
    // With wildcards the whole named line is included, so "<=1.2" accepts 1.2.9 and refuses 1.3.0.
    if (!c.dirty) return Compare(v, c.con) <= 0;
    if (v.major > c.con.major) return false;
    if (v.major == c.con.major && v.minor > c.con.minor && !c.minor_dirty) return false;
    return true;
  }
  if (op == "~" || op == "~>") return Tilde(v, c);
  if (op == "^") {
    if (Compare(v, c.con) < 0) return false;
    // The leftmost nonzero part is frozen: "^1.2.3" allows 1.9.0, "^0.2.3" allows 0.2.9 but not
    // 0.3.0, and "^0.0.3" allows 0.0.3 alone.
    if (c.con.major > 0 || c.minor_dirty) return v.major == c.con.major;
    if (c.con.major == 0 && v.major > 0) return false;
    if (c.con.minor > 0 || c.patch_dirty) return v.minor == c.con.minor;
    if (c.con.minor == 0 && v.minor > 0) return false;
    return c.con.patch == v.patch;
  }
  // "" and "="
  if (c.dirty) return Tilde(v, c);
  return Compare(v, c.con) == 0;
}

// Turns "1.2 - 1.4" into ">= 1.2, <= 1.4". Matches are collected from the unchanged input first,
// since the captured pieces point into it; the edits go to a copy.
std::string RewriteRange(const std::string& in) {
  std::string out = in;
  re2::StringPiece input(in);
  const int n = 23;
  re2::StringPiece g[n];
  size_t pos = 0;
  std::vector<std::pair<std::string, std::string>> reps;
  while (pos <= in.size() && RangeRe().Match(in, pos, in.size(), RE2::UNANCHORED, g, n)) {
    reps.emplace_back(std::string(g[0]), ">= " + std::string(g[1]) + ", <= " + std::string(g[11]));
    size_t end = static_cast<size_t>(g[0].data() - in.data()) + g[0].size();
    pos = end > pos ? end : pos + 1;
  }
  for (const auto& [from, to] : reps) {
    size_t f = out.find(from);
    if (f != std::string::npos) out.replace(f, from.size(), to);
  }
  return out;
}

// Each constraint is parsed before the version, so a bad constraint is the error reported when
// both are bad. For ">= 1.0, < 2 || 3.x" and 1.5.0 the first group passes and the second is not
// checked.
errors::Result<bool> SemverCompare(const std::string& constraint, const std::string& version) {
  std::string c = RewriteRange(constraint);
  std::vector<std::vector<Constraint>> ors;
  size_t start = 0;
  while (true) {
    size_t bar = c.find("||", start);
    std::string part = c.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // Needed before the search below, which is unanchored and would silently skip text between
    // constraints.
    if (!RE2::FullMatch(part, ValidRe())) return errors::Fail(Error::New("improper constraint: " + part));
    std::vector<Constraint> ands;
    re2::StringPiece in(part);
    std::string found;
    std::vector<std::string> pieces;
    size_t p = 0;
    re2::StringPiece m;
    while (p <= part.size() && FindRe().Match(part, p, part.size(), RE2::UNANCHORED, &m, 1)) {
      pieces.emplace_back(m.data(), m.size());
      size_t end = static_cast<size_t>(m.data() - part.data()) + m.size();
      p = end > p ? end : p + 1;
    }
    if (pieces.empty()) pieces.push_back(part);
    for (const auto& s : pieces) {
      auto pc = ParseConstraint(s);
      if (!pc) return errors::Fail(pc.error());
      ands.push_back(*pc);
    }
    ors.push_back(std::move(ands));
    if (bar == std::string::npos) break;
    start = bar + 2;
  }
  auto v = NewVersion(version);
  if (!v) return errors::Fail(v.error());
  for (const auto& ands : ors) {
    bool joy = true;
    for (const auto& c1 : ands) {
      if (!Check(*v, c1)) {
        joy = false;
        break;
      }
    }
    if (joy) return true;
  }
  return false;
}

Value ToValue(const Version& v) {
  Record r;
  r.fields = {{"major", Value::Uint(v.major)}, {"minor", Value::Uint(v.minor)}, {"patch", Value::Uint(v.patch)},
              {"pre", Value(v.pre)},           {"metadata", Value(v.metadata)}, {"original", Value(v.original)}};
  return Value::MakeRecord(std::move(r), GoType::Semver);
}

Version FromValue(const Value& val) {
  Version v;
  const Record& r = val.AsRecord();
  // A field absent from the record reads as 0, or as an empty string in the lambda below.
  auto u = [&](const char* k) { return r.Field(k) ? r.Field(k)->AsUint() : 0; };
  auto s = [&](const char* k) { return r.Field(k) ? r.Field(k)->AsString() : std::string(); };
  v.major = u("major");
  v.minor = u("minor");
  v.patch = u("patch");
  v.pre = s("pre");
  v.metadata = s("metadata");
  v.original = s("original");
  return v;
}

std::string String(const Version& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  if (!v.metadata.empty()) s += "+" + v.metadata;
  return s;
}

}  // namespace

std::string SemverString(const Record& r) {
  Value v = Value::MakeRecord(r, GoType::Semver);
  return String(FromValue(v));
}

namespace internal {

// a[0] is the version the method is called on and is not part of the declared parameters; a
// declared argument starts at a[1].
const FuncMap& SemverMethods() {
  static const FuncMap m = [] {
    using P = Param;
    FuncMap t;
    t["Major"] = Fn({}, [](Args& a) { return Ok(Value::Uint(FromValue(a[0]).major)); });
    t["Minor"] = Fn({}, [](Args& a) { return Ok(Value::Uint(FromValue(a[0]).minor)); });
    t["Patch"] = Fn({}, [](Args& a) { return Ok(Value::Uint(FromValue(a[0]).patch)); });
    t["Prerelease"] = Fn({}, [](Args& a) { return Ok(Value(FromValue(a[0]).pre)); });
    t["Metadata"] = Fn({}, [](Args& a) { return Ok(Value(FromValue(a[0]).metadata)); });
    t["Original"] = Fn({}, [](Args& a) { return Ok(Value(FromValue(a[0]).original)); });
    t["String"] = Fn({}, [](Args& a) { return Ok(Value(String(FromValue(a[0])))); });
    // Checked before conversion, so comparing with a plain string such as "1.2.0" gives an error
    // instead of a version of zeros.
    auto other = [](const Value& v) -> errors::Result<Version> {
      if (v.type() != GoType::Semver)
        return Err("wrong type for value; expected *semver.Version; got " + TypeName(v));
      return FromValue(v);
    };
    auto cmp = [other](int want, bool eq_ok) {
      return [other, want, eq_ok](Args& a) -> errors::Result<Value> {
        auto o = other(a[1]);
        if (!o) return errors::Fail(o.error());
        int c = Compare(FromValue(a[0]), *o);
        return Value(c == want || (eq_ok && c == 0));
      };
    };
    t["LessThan"] = Fn({P::Any}, cmp(-1, false));
    t["GreaterThan"] = Fn({P::Any}, cmp(1, false));
    t["Equal"] = Fn({P::Any}, cmp(0, false));
    t["Compare"] = Fn({P::Any}, [other](Args& a) -> errors::Result<Value> {
      auto o = other(a[1]);
      if (!o) return errors::Fail(o.error());
      return Value::Int(Compare(FromValue(a[0]), *o));
    });
    return t;
  }();
  return m;
}

void AddSemverFuncs(FuncMap& m) {
  using P = Param;
  m["semver"] = Fn({P::String}, [](Args& a) -> errors::Result<Value> {
    auto v = NewVersion(a[0].AsString());
    if (!v) return errors::Fail(v.error());
    return ToValue(*v);
  });
  // The constraint comes first and the version second.
  m["semverCompare"] = Fn({P::String, P::String}, [](Args& a) -> errors::Result<Value> {
    auto r = SemverCompare(a[0].AsString(), a[1].AsString());
    if (!r) return errors::Fail(r.error());
    return Value(*r);
  });
}

}  // namespace internal

}  // namespace vexo::texttemplate
