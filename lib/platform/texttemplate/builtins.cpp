/*
 * Implements the functions a template can call without registering them, with the semantics of
 * Go's text/template, and the printing and escaping behind them. Builtins() wraps each one in a
 * table entry that takes the evaluated arguments and returns a value or an error. Comparisons
 * build on Eq and Lt, the print family on Sprint, Sprintln and FormatPrintf, and the escapers
 * first join their arguments through EvalArgs. Ordinary failures come back as errors, while
 * running out of the render's budget throws from the internal accounting calls.
 */
#include <algorithm>
#include <cstdio>

#include "lib/platform/format/utf8.h"

#include "lib/platform/format/format.h"
#include "lib/platform/texttemplate/internal.h"

namespace vexo::texttemplate {

using internal::Err;
using internal::Fn;
using internal::Ok;

// ---- fmt -------------------------------------------------------------------

namespace internal {

// Copies a value tree into the formatter's own argument type. The WalkStep lives until the call
// returns, so nested calls add to the depth, and it counts the string bytes about to be copied; a
// huge or very deep value is thus stopped during the copy, not after it.
format::Arg ToFormatArg(const Value& v) {
  WalkStep step(sizeof(format::Arg) + (v.IsString() ? v.Len() : 0));
  format::Arg a;
  a.type = TypeName(v);
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil:
      a.kind = format::Arg::Kind::Nil;
      // Nil and invalid values both reach the formatter as a nil without a type name.
      a.type.clear();
      break;
    case Kind::Bool: a.kind = format::Arg::Kind::Bool; a.b = v.AsBool(); break;
    case Kind::Int: a.kind = format::Arg::Kind::Int; a.i = v.AsInt(); break;
    case Kind::Uint: a.kind = format::Arg::Kind::Uint; a.u = v.AsUint(); break;
    case Kind::Float: a.kind = format::Arg::Kind::Float; a.f = v.AsFloat(); break;
    case Kind::String: a.kind = format::Arg::Kind::String; a.s = v.AsString(); break;
    case Kind::List:
      a.kind = format::Arg::Kind::List;
      a.elems.reserve(v.Len());
      for (const auto& e : v.AsList()) a.elems.push_back(ToFormatArg(e));
      break;
    case Kind::Map:
      a.kind = format::Arg::Kind::Map;
      // A map is flattened to key, value, key, value: two entries make four elements.
      a.elems.reserve(2 * v.Len());
      for (const auto& [k, e] : v.AsMap()) {
        a.elems.push_back(ToFormatArg(Value(k)));
        a.elems.push_back(ToFormatArg(e));
      }
      break;
    case Kind::Time:
      // Stringers print their text.
      a.kind = format::Arg::Kind::Custom;
      a.s = TimeString(v.AsTime());
      break;
    case Kind::Record:
      // A version is stored as a record but prints as its text, not as a struct of its parts.
      if (v.type() == GoType::Semver) {
        a.kind = format::Arg::Kind::Custom;
        a.s = Print(v);
        break;
      }
      a.kind = format::Arg::Kind::Struct;
      // fields and elems run in parallel: the name at one position belongs to the value at the
      // same position.
      for (const auto& [k, e] : v.AsRecord().fields) {
        a.fields.push_back(k);
        a.elems.push_back(ToFormatArg(e));
      }
      break;
  }
  return a;
}

}  // namespace internal

errors::Result<std::string> FormatPrintf(std::string_view fmt, const Args& args) {
  std::vector<format::Arg> fa;
  fa.reserve(args.size());
  for (const auto& v : args) fa.push_back(internal::ToFormatArg(v));
  format::PrintOptions o;
  o.wrap_verb = false;  // %w belongs to Errorf only
  // The output may use no more than the string limit or what is left of the value budget,
  // whichever is smaller. ValueRoom gives SIZE_MAX outside a render, so the string limit then
  // decides.
  o.max_len = std::min(kMaxStringLen, internal::ValueRoom());
  bool overflow = false;
  std::string out = format::FormatArgs(fmt, fa, o, nullptr, &overflow);
  if (overflow) {
    // With 100 bytes of budget left, max_len is 100 and reserving 101 throws the budget's message.
    // When the string limit was the smaller one, the reservation passes and the error below is
    // returned.
    internal::Reserve(o.max_len + 1);  // names the value budget when that is what ran out
    return errors::Fail(Error::New("printf output exceeds the limit"));
  }
  return out;
}

// Turns a returned error into an empty string; a budget overrun still throws.
std::string Sprintf(std::string_view fmt, const Args& args) {
  auto r = FormatPrintf(fmt, args);
  return r ? std::move(*r) : std::string();
}

std::string Sprint(const Args& args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == Kind::String;
    // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 prints as 1
    // 2a3.
    if (i > 0 && !is_string && !prev_string) out += ' ';
    PrintTo(out, args[i].IsValid() ? args[i] : Value::Nil());
    prev_string = is_string;
  }
  return out;
}

// Unlike Sprint, puts a space between all neighbours, strings included, and ends with a newline,
// which is the whole output when there are no arguments.
std::string Sprintln(const Args& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    PrintTo(out, args[i].IsValid() ? args[i] : Value::Nil());
  }
  out += '\n';
  return out;
}

// ---- builtins --------------------------------------------------------------

namespace {

// Turns nil into an invalid Value, so callers test for both with IsValid, and clears the boxed
// mark on the rest.
Value Indirect(const Value& v) { return v.kind() == Kind::Nil ? Value() : v.Boxed(false); }

enum class BK { Invalid, Bool, Int, Uint, Float, String };

// Groups values by how they compare. Lists, maps, times, records and nil all fall under Invalid,
// which Eq treats separately and Lt refuses.
BK BasicKind(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool: return BK::Bool;
    case Kind::Int: return BK::Int;
    case Kind::Uint: return BK::Uint;
    case Kind::Float: return BK::Float;
    case Kind::String: return BK::String;
    default: return BK::Invalid;
  }
}

// Compares the first argument with each later one and stops at the first match, so eq 1 2 1 is
// true. Order matters for errors too: eq 1 "a" 1 fails at the string before it reaches the match,
// while eq 1 1 "a" is true.
errors::Result<Value> Eq(Args& a) {
  Value a1 = Indirect(a[0]);
  if (a.size() < 2) return Err("missing argument for comparison");
  BK k1 = BasicKind(a1);
  for (size_t i = 1; i < a.size(); ++i) {
    Value b = Indirect(a[i]);
    BK k2 = BasicKind(b);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == BK::Int && k2 == BK::Uint) {
        // The sign is tested before the cast, since -1 as uint64_t would become
        // 18446744073709551615 and could equal a real unsigned value.
        truth = a1.AsInt() >= 0 && static_cast<uint64_t>(a1.AsInt()) == b.AsUint();
      } else if (k1 == BK::Uint && k2 == BK::Int) {
        truth = b.AsInt() >= 0 && a1.AsUint() == static_cast<uint64_t>(b.AsInt());
      } else if (a1.IsValid() && b.IsValid()) {
        return Err("incompatible types for comparison");
      }
    } else {
      switch (k1) {
        case BK::Bool: truth = a1.AsBool() == b.AsBool(); break;
        case BK::Float: truth = a1.AsFloat() == b.AsFloat(); break;
        case BK::Int: truth = a1.AsInt() == b.AsInt(); break;
        case BK::String: truth = a1.AsString() == b.AsString(); break;
        case BK::Uint: truth = a1.AsUint() == b.AsUint(); break;
        case BK::Invalid:
          // Reached with nil on either side: two nils are equal, nil and a list or record are not.
          if (!a1.IsValid() || !b.IsValid()) {
            truth = a1.IsValid() == b.IsValid();
            break;
          }
          if (a1.type() != b.type()) {
            return Err("non-comparable types " + Print(a1) + ": " + TypeName(a1) + ", " + TypeName(b) + ": " +
                       Print(b));
          }
          // Lists and maps are refused even when their types match; times and records go on to
          // DeepEqual.
          if (b.kind() == Kind::List || b.kind() == Kind::Map)
            return Err("non-comparable type " + Sprintf("%s", {b}) + ": " + TypeName(b));
          truth = DeepEqual(a1, b);
          break;
      }
    }
    if (truth) return Value(true);
  }
  return Value(false);
}

errors::Result<bool> Lt(const Value& x, const Value& y) {
  Value a1 = Indirect(x), a2 = Indirect(y);
  BK k1 = BasicKind(a1);
  if (k1 == BK::Invalid) return Err("invalid type for comparison");
  BK k2 = BasicKind(a2);
  if (k2 == BK::Invalid) return Err("invalid type for comparison");
  if (k1 != k2) {
    // A negative signed value is below every unsigned one, so it is settled before the cast; the
    // next line mirrors this for the other order.
    if (k1 == BK::Int && k2 == BK::Uint) return a1.AsInt() < 0 || static_cast<uint64_t>(a1.AsInt()) < a2.AsUint();
    if (k1 == BK::Uint && k2 == BK::Int) return a2.AsInt() >= 0 && a1.AsUint() < static_cast<uint64_t>(a2.AsInt());
    return Err("incompatible types for comparison");
  }
  switch (k1) {
    // Booleans can be tested for equality but have no order.
    case BK::Bool: return Err("invalid type for comparison");
    case BK::Float: return a1.AsFloat() < a2.AsFloat();
    case BK::Int: return a1.AsInt() < a2.AsInt();
    case BK::String: return a1.AsString() < a2.AsString();
    case BK::Uint: return a1.AsUint() < a2.AsUint();
    default: return Err("invalid type for comparison");
  }
}

errors::Result<bool> Le(Args& a) {
  auto lt = Lt(a[0], a[1]);
  // An error or a true from Lt is already the answer; equality is only worked out when x is not
  // less than y.
  if (!lt || *lt) return lt;
  Args e{a[0], a[1]};
  auto eq = Eq(e);
  if (!eq) return errors::Fail(eq.error());
  return eq->AsBool();
}

// index's conversion of an index value to an int.
errors::Result<int64_t> IndexArg(const Value& idx, size_t cap) {
  int64_t x;
  switch (idx.kind()) {
    case Kind::Int: x = idx.AsInt(); break;
    // A value above the int64_t maximum turns negative here and is then refused by the range check
    // below.
    case Kind::Uint: x = static_cast<int64_t>(idx.AsUint()); break;
    case Kind::Invalid: return Err("cannot index slice/array with nil");
    default: return Err("cannot index slice/array with type " + TypeName(idx));
  }
  // An index equal to cap passes, because a slice may end at the length. Index, which needs an
  // element there, refuses that case itself.
  if (x < 0 || static_cast<uint64_t>(x) > cap) return Err("index out of range: " + std::to_string(x));
  return x;
}

// Applies the indexes one after another, each to the result of the one before: index x 1 "k" takes
// element 1 of x and then its key k. With no index the item itself is returned.
errors::Result<Value> Index(Args& a) {
  Value item = Indirect(a[0]);
  if (!item.IsValid()) return Err("index of untyped nil");
  for (size_t i = 1; i < a.size(); ++i) {
    Value idx = Indirect(a[i]);
    if (item.IsNil()) return Err("index of nil pointer");
    item = item.Boxed(false);
    switch (item.kind()) {
      case Kind::List:
      case Kind::String: {
        auto x = IndexArg(idx, item.Len());
        if (!x) return errors::Fail(x.error());
        if (static_cast<size_t>(*x) == item.Len()) {
          return Err(item.kind() == Kind::String ? "reflect: string index out of range"
                                                 : "reflect: slice index out of range");
        }
        if (item.kind() == Kind::String) {
          // Strings are indexed by byte, not by character: index "abc" 0 gives the number 97.
          item = Value::Uint(static_cast<unsigned char>(item.AsString()[static_cast<size_t>(*x)]), GoType::Uint8);
        } else {
          // Elements of a list that holds interfaces or lists are marked boxed; the next round
          // clears the mark again before it looks at the kind.
          bool boxed = item.type() == GoType::ListIface || item.type() == GoType::ListList;
          // Copied out first, because assigning to item may release the list the element lives in.
          Value e = item.AsList()[static_cast<size_t>(*x)];
          item = e.IsValid() ? e.Boxed(boxed) : Value::Nil();
        }
        break;
      }
      case Kind::Map: {
        if (!idx.IsValid()) return Err("value is nil; should be of type string");
        if (idx.kind() != Kind::String) return Err("value has type " + TypeName(idx) + "; should be string");
        const Map& m = item.AsMap();
        auto it = m.find(idx.AsString());
        if (it != m.end()) {
          item = it->second.IsValid() ? it->second.Boxed(item.type() == GoType::MapIface) : Value::Nil();
        } else {
          // A missing key is not an error: a map of strings gives the empty string, other maps
          // give nil.
          item = item.type() == GoType::MapString ? Value("") : Value::Nil();
        }
        break;
      }
      default: return Err("can't index item of type " + TypeName(item));
    }
  }
  return item;
}

// Takes up to three indexes, as Go's slice expression does: slice x 1 2 is x[1:2]. A third index
// is checked for range and order but does not change the result.
errors::Result<Value> SliceBuiltin(Args& a) {
  Value item = Indirect(a[0]);
  if (!item.IsValid()) return Err("slice of untyped nil");
  size_t nidx = a.size() - 1;
  if (nidx > 3) return Err("too many slice indexes: " + std::to_string(nidx));
  if (item.kind() == Kind::String) {
    if (nidx == 3) return Err("cannot 3-index slice a string");
  } else if (item.kind() != Kind::List) {
    return Err("can't slice item of type " + TypeName(item));
  }
  size_t cap = item.Len();
  // Bounds not given keep these defaults, so slice "abcdef" 2 uses 2 and 6 and gives "cdef".
  int64_t idx[3] = {0, static_cast<int64_t>(item.Len()), 0};
  for (size_t i = 0; i < nidx; ++i) {
    auto x = IndexArg(Indirect(a[i + 1]), cap);
    if (!x) return errors::Fail(x.error());
    idx[i] = *x;
  }
  if (idx[0] > idx[1]) return Err("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
  if (nidx == 3 && idx[1] > idx[2])
    return Err("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
  if (item.kind() == Kind::String) {
    // Cuts at byte positions, so a bound inside a multi-byte character splits it.
    return Value(item.AsString().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
  }
  const List& l = item.AsList();
  // Copies the chosen elements into a new list that keeps the original's type.
  return Value(List(l.begin() + idx[0], l.begin() + idx[1]), item.type());
}

// Joins an escaper's arguments into one text. A lone string is returned as it is; otherwise nil
// arguments are replaced by a placeholder string, and since Sprint then sees a string, it adds no
// space beside it.
std::string EvalArgs(const Args& a) {
  if (a.size() == 1 && a[0].kind() == Kind::String) return a[0].AsString();
  Args p = a;
  for (auto& v : p) {
    if (v.IsNil()) v = Value("<no value>");
  }
  return Sprint(p);
}

// Goes over the input once, so the ampersands of the escapes it writes are not escaped again. A
// NUL byte becomes the UTF-8 bytes of U+FFFD.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JSEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\'': out += "\\'"; continue;
        case '"': out += "\\\""; continue;
        case '<': out += "\\u003C"; continue;
        case '>': out += "\\u003E"; continue;
        case '&': out += "\\u0026"; continue;
        case '=': out += "\\u003D"; continue;
        default: break;
      }
      if (c < ' ') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    // The lead byte gives the length of the sequence; a stray continuation byte gets 1, which
    // counts as malformed below.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    uint32_t r = 0xFFFD;
    bool ok = n > 1 && i + n <= s.size();
    if (ok) {
      // The mask keeps the lead byte's payload bits, and each continuation byte adds six more: E2
      // 82 AC starts with 2, then becomes 0x82 and finally 0x20AC, the euro sign.
      r = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        r = (r << 6) | (cc & 0x3F);
      }
    }
    // Only the one bad byte is consumed, so a text cut off after E2 82 yields two replacement
    // escapes.
    if (!ok) {
      out += "\\uFFFD";
      continue;
    }
    if (format::IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", r);
      out += buf;
    }
    // The loop's own increment steps over the last byte of the sequence.
    i += n - 1;
  }
  return out;
}

}  // namespace

namespace internal {

// Works byte by byte in the form used for query strings, where a space becomes a plus: "a b&é"
// gives a+b%26%C3%A9.
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The table is built on the first call, which the language makes safe between threads, and is only
// read afterwards. The final true goes with the entries whose last parameter may repeat.
const FuncMap& Builtins() {
  static const FuncMap m = [] {
    FuncMap b;
    using P = Param;
    // No truth is tested here or in "or" below: each yields its last argument, which is the right
    // result only when no earlier argument has settled it.
    b["and"] = Fn({P::Raw, P::Raw}, [](Args& a) { return Ok(a.back()); }, true);
    b["or"] = Fn({P::Raw, P::Raw}, [](Args& a) { return Ok(a.back()); }, true);
    b["not"] = Fn({P::Raw}, [](Args& a) { return Ok(Value(!Truth(a[0]))); });
    b["len"] = Fn({P::Raw}, [](Args& a) -> errors::Result<Value> {
      const Value& v = a[0];
      if (!v.IsValid()) return Err("reflect: call of reflect.Value.Type on zero Value");
      // Arguments arrive without Indirect, so a missing value and a nil are told apart and get
      // different messages.
      if (v.IsNil()) return Err("len of nil pointer");
      switch (v.kind()) {
        case Kind::String:
        case Kind::List:
        case Kind::Map: return Value::Int(static_cast<int64_t>(v.Len()));
        default: return Err("len of type " + TypeName(v));
      }
    });
    b["index"] = Fn({P::Raw, P::Raw}, Index, true);
    b["slice"] = Fn({P::Raw, P::Raw}, SliceBuiltin, true);
    b["print"] = Fn({P::Any}, [](Args& a) { return Ok(Value(Sprint(a))); }, true);
    b["println"] = Fn({P::Any}, [](Args& a) { return Ok(Value(Sprintln(a))); }, true);
    b["printf"] = Fn({P::String, P::Any}, [](Args& a) -> errors::Result<Value> {
      Args rest(a.begin() + 1, a.end());
      auto r = FormatPrintf(a[0].AsString(), rest);
      if (!r) return errors::Fail(r.error());
      return Value(std::move(*r));
    }, true);
    b["eq"] = Fn({P::Raw, P::Raw}, Eq, true);
    // The negation of Eq over all the arguments: ne 1 2 3 is true, ne 1 2 1 is false.
    b["ne"] = Fn({P::Raw, P::Raw}, [](Args& a) -> errors::Result<Value> {
      auto r = Eq(a);
      if (!r) return r;
      return Value(!r->AsBool());
    }, true);
    b["lt"] = Fn({P::Raw, P::Raw}, [](Args& a) -> errors::Result<Value> {
      auto r = Lt(a[0], a[1]);
      if (!r) return errors::Fail(r.error());
      return Value(*r);
    });
    b["le"] = Fn({P::Raw, P::Raw}, [](Args& a) -> errors::Result<Value> {
      auto r = Le(a);
      if (!r) return errors::Fail(r.error());
      return Value(*r);
    });
    // Derived as not le, and ge below as not lt, so both fail on the same operands, with the same
    // messages, as the functions they negate.
    b["gt"] = Fn({P::Raw, P::Raw}, [](Args& a) -> errors::Result<Value> {
      auto r = Le(a);
      if (!r) return errors::Fail(r.error());
      return Value(!*r);
    });
    b["ge"] = Fn({P::Raw, P::Raw}, [](Args& a) -> errors::Result<Value> {
      auto r = Lt(a[0], a[1]);
      if (!r) return errors::Fail(r.error());
      return Value(!*r);
    });
    b["html"] = Fn({P::Any}, [](Args& a) { return Ok(Value(HTMLEscape(EvalArgs(a)))); }, true);
    b["js"] = Fn({P::Any}, [](Args& a) { return Ok(Value(JSEscape(EvalArgs(a)))); }, true);
    b["urlquery"] = Fn({P::Any}, [](Args& a) { return Ok(Value(QueryEscape(EvalArgs(a)))); }, true);
    // Fails for every argument, since no kind of value handled here holds a function; the entry
    // exists to give a fitting message.
    b["call"] = Fn({P::Raw, P::Raw}, [](Args& a) -> errors::Result<Value> {
      Value f = Indirect(a[0]);
      if (!f.IsValid()) return Err("call of nil");
      return Err("non-function of type " + TypeName(f));
    }, true);
    return b;
  }();
  return m;
}

// Returns null for a type without methods, so the caller must test the result before looking up a
// name.
const FuncMap* MethodsFor(GoType t) {
  if (t == GoType::Time) return &TimeMethods();
  if (t == GoType::Semver) return &SemverMethods();
  return nullptr;
}

}  // namespace internal

}  // namespace vexo::texttemplate
