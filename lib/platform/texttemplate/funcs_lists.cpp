// List and dictionary functions.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "lib/platform/texttemplate/internal.h"

namespace vexo::texttemplate::internal {

namespace {

// Registers by name the template functions that build, cut, search and merge lists and maps, or
// produce integer ranges. ListArg checks a list argument and hands back a pointer to it. The list
// functions then copy elements into a new list, so their input stays as it was. By contrast set,
// unset and the merge family write into the map they are given. For that reason set and merge call
// CanHold before the write, so that no map comes to contain itself. Results that can grow are held
// down by kMaxListLen or paid for through Charge, Reserve and Spend.
const char kNilDeref[] = "runtime error: invalid memory address or nil pointer dereference";

// The list behind an interface{} argument, or the library's error for other kinds.
errors::Result<const List*> ListArg(const Value& v, const std::string& what) {
  // Nil is tested before the kind, so a nil argument gives the nil dereference text and not a
  // message naming its kind.
  if (!v.IsValid() || v.IsNil()) return Err(kNilDeref);
  // The caller's prefix is joined directly to the kind name, so it has to end in a space.
  if (v.kind() != Kind::List) return Err(what + KindName(v));
  // The pointer refers to the list inside v, so v must outlive its use.
  return &v.AsList();
}

// Boxed is called on valid values only; an invalid one is replaced by Value::Nil().
Value Unbox(const Value& v) { return v.IsValid() ? v.Boxed(false) : Value::Nil(); }

// Tags the result as ListIface whatever the type of the list its elements came from. slice does
// not use it, because it keeps the type of its argument.
Value IfaceList(List l) { return Value(std::move(l), GoType::ListIface); }

// A linear scan by DeepEqual, so cost grows with the list's length and with the size of the
// elements compared.
bool InList(const List& l, const Value& v) {
  for (const auto& e : l) {
    if (DeepEqual(e, v)) return true;
  }
  return false;
}

// Comparisons of list elements that make one step.
constexpr size_t kComparesPerStep = 64;

// The lists and maps inside a value (itself included), each visited once.
void Collections(const Value& v, std::unordered_set<const void*>& seen) {
  // The address of the list or map serves as its identity, so two equal but separate maps count as
  // two. Scalars leave it null and end the walk.
  const void* id = nullptr;
  if (v.kind() == Kind::List) id = &v.AsList();
  else if (v.kind() == Kind::Map) id = &v.AsMap();
  // A collection already in seen is not entered again. This keeps shared parts from being walked
  // repeatedly and would also end the walk on a cycle.
  if (id == nullptr || !seen.insert(id).second) return;
  WalkStep step;
  if (v.kind() == Kind::List) {
    for (const auto& e : v.AsList()) Collections(e, seen);
  } else {
    for (const auto& [k, e] : v.AsMap()) Collections(e, seen);
  }
}

// The nesting of a value as it is now: maps change in place, so the depth they
// were built with can be stale.
int DepthNow(const Value& v, std::unordered_map<const void*, int>& known) {
  const void* id = nullptr;
  if (v.kind() == Kind::List) id = &v.AsList();
  else if (v.kind() == Kind::Map) id = &v.AsMap();
  // Scalars have depth 0 and an empty list or map has depth 1, so a list holding a list of numbers
  // has depth 2.
  if (id == nullptr) return 0;
  // A collection reached along several paths is measured once and then read from known.
  if (auto it = known.find(id); it != known.end()) return it->second;
  WalkStep step;
  int deepest = 0;
  if (v.kind() == Kind::List) {
    for (const auto& e : v.AsList()) deepest = std::max(deepest, DepthNow(e, known));
  } else {
    for (const auto& [k, e] : v.AsMap()) deepest = std::max(deepest, DepthNow(e, known));
  }
  // The entry is stored only after the children are measured, so known does not stop a cycle. The
  // walk depends on values being free of cycles, which is what CanHold is there to keep.
  known[id] = deepest + 1;
  return deepest + 1;
}

// The maps a merge of `src` puts entries into: dst, and its maps under the keys
// where src has a map too.
void Receivers(const Value& dst, const Value& src, std::unordered_set<const void*>& out) {
  if (!out.insert(&dst.AsMap()).second) return;
  WalkStep step;
  for (const auto& [k, s] : src.AsMap()) {
    auto it = dst.AsMap().find(k);
    // Descends only where both sides have a map under the key. With dst {a: {b: {}}} and src {a:
    // {c: 1}} it collects dst and the map under a, but not the one under b. Where dst has no map,
    // MergeInto has nothing to merge into.
    if (s.kind() == Kind::Map && it != dst.AsMap().end() && it->second.kind() == Kind::Map) Receivers(it->second, s, out);
  }
}

// Whether putting `v` into the map `dst` (merging: into the maps it merges into)
// keeps the values a tree of bounded depth: a map that came to hold itself would
// be printed without end and never freed.
errors::Result<void> CanHold(const Value& dst, const Value& v, bool merging) {
  // Starts with dst itself, which is the only receiver for a plain set. Merging adds the nested
  // maps that would receive entries.
  std::unordered_set<const void*> inside{&dst.AsMap()};
  if (merging && v.kind() == Kind::Map) Receivers(dst, v, inside);
  std::unordered_set<const void*> added;
  Collections(v, added);
  for (const void* id : added) {
    // If v contains one of the receiving maps, storing it would close a loop. Setting a key of d
    // to a list that holds d is refused here, since d is in both sets.
    if (inside.count(id)) return Err("a map cannot hold itself");
  }
  std::unordered_map<const void*, int> known;
  // Comes after the loop check, because DepthNow has no stop of its own for a cycle. The + 1
  // counts the map around v, so a scalar gives 1 and an empty map 2.
  CheckDepth(DepthNow(v, known) + 1);
  return errors::Ok();
}

// A map grown in place: its new entries count against the render's values.
void ChargeNewEntry(const Map& dst, const std::string& key) {
  // Must run before the entry is written, or the key would already be found and nothing charged.
  // Replacing the value of an existing key costs nothing here.
  if (dst.find(key) == dst.end()) Charge(kMapEntryBytes + key.size());
}

// Copies src into dst key by key, going down where both sides hold a map. Without overwrite only
// missing or Empty entries are filled: merging {a: 2, b: 3} into {a: 1} gives {a: 1, b: 3}, while
// with overwrite a becomes 2.
void MergeInto(Map& dst, const Map& src, bool overwrite) {
  for (const auto& [k, s] : src) {
    auto it = dst.find(k);
    if (it == dst.end()) Charge(kMapEntryBytes + k.size());
    bool src_map = s.kind() == Kind::Map;
    bool src_slice = s.kind() == Kind::List;
    // A nil in src replaces the entry only when overwriting. Otherwise the continue keeps it from
    // reaching the last line of the loop, which would add the key with a nil value.
    if ((s.IsNil() || !s.IsValid())) {
      if (overwrite) dst[k] = Value::Nil();
      continue;
    }
    if (src_map && it != dst.end() && it->second.kind() == Kind::Map && it->second.MapPtr()) {
      Value d = it->second;
      MergeInto(d.MutableMap(), s.AsMap(), overwrite);
    }
    bool dst_valid = it != dst.end();
    // Keeps a non-empty entry when src has a map for it. After a nested merge this is the merged
    // map, and overwriting would replace it with src's map and lose the keys only dst had. A
    // non-empty entry also stands against a list from src, unless overwriting.
    if (dst_valid && !Empty(it->second) && (src_map || (src_slice && !overwrite))) continue;
    if (overwrite || !dst_valid || Empty(it->second)) dst[k] = s;
  }
}

}  // namespace

// Adds the list functions to m. A name and its "must" form share one body here, so both report
// failures alike. The trailing true given to Fn goes with bodies that handle a varying number of
// arguments.
void AddListFuncs(FuncMap& m) {
  using P = Param;
  auto list = [](Args& a) {
    List l;
    l.reserve(a.size());
    for (auto& v : a) l.push_back(Unbox(v));
    return Ok(IfaceList(std::move(l)));
  };
  m["list"] = Fn({P::Any}, list, true);
  m["tuple"] = Fn({P::Any}, list, true);

  // Copies the list and appends to the copy. The size test comes before the copy and refuses a
  // list already at kMaxListLen, so the result never exceeds it.
  auto push = [](Args& a) -> errors::Result<Value> {
    auto l = ListArg(a[0], "Cannot push on type ");
    if (!l) return errors::Fail(l.error());
    if ((*l)->size() >= kMaxListLen) return Err("list exceeds the size limit");
    List out = **l;
    out.push_back(Unbox(a[1]));
    return IfaceList(std::move(out));
  };
  for (const char* n : {"append", "push", "mustAppend", "mustPush"}) m[n] = Fn({P::Any, P::Any}, push);
  // Puts the new element in front of a copy; reserving size + 1 makes room for everything in one
  // allocation.
  auto prepend = [](Args& a) -> errors::Result<Value> {
    auto l = ListArg(a[0], "Cannot prepend on type ");
    if (!l) return errors::Fail(l.error());
    if ((*l)->size() >= kMaxListLen) return Err("list exceeds the size limit");
    List out;
    out.reserve((*l)->size() + 1);
    out.push_back(Unbox(a[1]));
    out.insert(out.end(), (*l)->begin(), (*l)->end());
    return IfaceList(std::move(out));
  };
  m["prepend"] = Fn({P::Any, P::Any}, prepend);
  m["mustPrepend"] = Fn({P::Any, P::Any}, prepend);

  auto first = [](Args& a) -> errors::Result<Value> {
    auto l = ListArg(a[0], "Cannot find first on type ");
    if (!l) return errors::Fail(l.error());
    // An empty list yields nil and not an error; front() on an empty list would be undefined.
    if ((*l)->empty()) return Value::Nil();
    return Unbox((*l)->front());
  };
  m["first"] = Fn({P::Any}, first);
  m["mustFirst"] = Fn({P::Any}, first);
  auto last = [](Args& a) -> errors::Result<Value> {
    auto l = ListArg(a[0], "Cannot find last on type ");
    if (!l) return errors::Fail(l.error());
    if ((*l)->empty()) return Value::Nil();
    return Unbox((*l)->back());
  };
  m["last"] = Fn({P::Any}, last);
  m["mustLast"] = Fn({P::Any}, last);
  auto rest = [](Args& a) -> errors::Result<Value> {
    auto l = ListArg(a[0], "Cannot find rest on type ");
    if (!l) return errors::Fail(l.error());
    // Needed before begin() + 1, which would step past the end of an empty list. For [1, 2, 3] the
    // result is [2, 3].
    if ((*l)->empty()) return IfaceList({});
    return IfaceList(List((*l)->begin() + 1, (*l)->end()));
  };
  m["rest"] = Fn({P::Any}, rest);
  m["mustRest"] = Fn({P::Any}, rest);
  auto initial = [](Args& a) -> errors::Result<Value> {
    auto l = ListArg(a[0], "Cannot find initial on type ");
    if (!l) return errors::Fail(l.error());
    // Likewise guards end() - 1; [1, 2, 3] gives [1, 2].
    if ((*l)->empty()) return IfaceList({});
    return IfaceList(List((*l)->begin(), (*l)->end() - 1));
  };
  m["initial"] = Fn({P::Any}, initial);
  m["mustInitial"] = Fn({P::Any}, initial);
  auto reverse = [](Args& a) -> errors::Result<Value> {
    auto l = ListArg(a[0], "Cannot find reverse on type ");
    if (!l) return errors::Fail(l.error());
    return IfaceList(List((*l)->rbegin(), (*l)->rend()));
  };
  m["reverse"] = Fn({P::Any}, reverse);
  m["mustReverse"] = Fn({P::Any}, reverse);
  // Keeps the first of each group of equal elements in the original order, so [3, 1, 3] becomes
  // [3, 1].
  auto uniq = [](Args& a) -> errors::Result<Value> {
    auto l = ListArg(a[0], "Cannot find uniq on type ");
    if (!l) return errors::Fail(l.error());
    List out;
    for (const auto& e : **l) {
      // Each element is compared with those kept: quadratic in the list's length.
      Spend(out.size() / kComparesPerStep);
      if (!InList(out, e)) out.push_back(Unbox(e));
    }
    return IfaceList(std::move(out));
  };
  m["uniq"] = Fn({P::Any}, uniq);
  m["mustUniq"] = Fn({P::Any}, uniq);
  // Drops the elements for which Empty holds and keeps the order of the others.
  auto compact = [](Args& a) -> errors::Result<Value> {
    auto l = ListArg(a[0], "Cannot compact on type ");
    if (!l) return errors::Fail(l.error());
    List out;
    for (const auto& e : **l) {
      if (!Empty(e)) out.push_back(Unbox(e));
    }
    return IfaceList(std::move(out));
  };
  m["compact"] = Fn({P::Any}, compact);
  m["mustCompact"] = Fn({P::Any}, compact);
  auto without = [](Args& a) -> errors::Result<Value> {
    auto l = ListArg(a[0], "Cannot find without on type ");
    if (!l) return errors::Fail(l.error());
    List omit;
    // Index 0 is the list, so the values to leave out start at 1. With [1, 2, 3] and 2 the result
    // is [1, 3].
    for (size_t i = 1; i < a.size(); ++i) omit.push_back(Unbox(a[i]));
    List out;
    for (const auto& e : **l) {
      if (!InList(omit, e)) out.push_back(Unbox(e));
    }
    return IfaceList(std::move(out));
  };
  m["without"] = Fn({P::Any, P::Any}, without, true);
  m["mustWithout"] = Fn({P::Any, P::Any}, without, true);
  auto has = [](Args& a) -> errors::Result<Value> {
    // Runs before ListArg, which would turn a nil list into an error; nothing is found in a nil
    // list. The value sought comes first and the list second.
    if (!a[1].IsValid() || a[1].IsNil()) return Value(false);
    auto l = ListArg(a[1], "Cannot find has on type ");
    if (!l) return errors::Fail(l.error());
    return Value(InList(**l, a[0]));
  };
  m["has"] = Fn({P::Any, P::Any}, has);
  m["mustHas"] = Fn({P::Any, P::Any}, has);
  auto slice = [](Args& a) -> errors::Result<Value> {
    if (!a[0].IsValid() || a[0].IsNil()) return Err(kNilDeref);
    if (a[0].kind() != Kind::List) return Err("list should be type of slice or array but " + KindName(a[0]));
    const List& l = a[0].AsList();
    // An empty list gives nil before the indexes are looked at, so even out-of-range indexes raise
    // no error for it.
    if (l.empty()) return Value::Nil();
    // Without indexes the whole list is taken. The end is exclusive: 1 and 3 on [a, b, c, d] give
    // [b, c].
    int64_t start = 0, end = static_cast<int64_t>(l.size());
    if (a.size() > 1) start = ToInt64(a[1]);
    if (a.size() > 2) end = ToInt64(a[2]);
    // Together these tests ensure 0 <= start <= end <= size, which the iterator arithmetic below
    // needs.
    if (start < 0 || end < start || end > static_cast<int64_t>(l.size())) {
      return Err("reflect: slice index out of range");
    }
    return Value(List(l.begin() + start, l.begin() + end), a[0].type());
  };
  m["slice"] = Fn({P::Any, P::Any}, slice, true);
  m["mustSlice"] = Fn({P::Any, P::Any}, slice, true);
  m["concat"] = Fn({P::Any}, [](Args& a) -> errors::Result<Value> {
    List out;
    for (const auto& v : a) {
      auto l = ListArg(v, "Cannot concat type ");
      // The suffix completes the message for a wrong kind only; for a nil argument the text from
      // ListArg stays as it is.
      if (!l) return Err(l.error().What() + (v.kind() == Kind::List || !v.IsValid() || v.IsNil() ? "" : " as list"));
      // Checked before each list is copied in, so the output stays within kMaxListLen at every
      // step.
      if (out.size() + (*l)->size() > kMaxListLen) return Err("list exceeds the size limit");
      for (const auto& e : **l) out.push_back(Unbox(e));
    }
    // No arguments at all give nil, whereas arguments that are all empty lists give an empty list.
    if (a.empty()) return Value::Nil();
    return IfaceList(std::move(out));
  }, true);
  auto chunk = [](Args& a) -> errors::Result<Value> {
    auto l = ListArg(a[1], "Cannot chunk type ");
    if (!l) return errors::Fail(l.error());
    int64_t size = a[0].AsInt();
    int64_t n = static_cast<int64_t>((*l)->size());
    // Must come before the division and the remainder below; negative sizes get the same message
    // as zero.
    if (size <= 0) return Err("runtime error: integer divide by zero");
    // Rounds the number of chunks up: 7 elements in threes give floor(6 / 3) + 1 = 3. An empty
    // list gives floor(-1 / 3) + 1 = 0, where integer division would truncate to 0 and yield one
    // chunk.
    int64_t cs = static_cast<int64_t>(std::floor(static_cast<double>(n - 1) / static_cast<double>(size)) + 1);
    List out;
    for (int64_t i = 0; i < cs; ++i) {
      int64_t clen = size;
      if (i == cs - 1) {
        // The last chunk takes the remainder, 7 % 3 = 1. When the length divides evenly, as 6 % 3
        // = 0, it is a full chunk.
        clen = n % size;
        if (clen == 0) clen = size;
      }
      List c;
      for (int64_t j = 0; j < clen && i * size + j < n; ++j) c.push_back(Unbox((**l)[static_cast<size_t>(i * size + j)]));
      out.push_back(IfaceList(std::move(c)));
    }
    return Value(std::move(out), GoType::ListList);
  };
  m["chunk"] = Fn({P::Int, P::Any}, chunk);
  m["mustChunk"] = Fn({P::Int, P::Any}, chunk);

  // Lists start, start + step and so on, stopping before stop. The count is worked out first, so
  // the limit is tested before memory is taken.
  auto until_step = [](int64_t start, int64_t stop, int64_t step) -> errors::Result<std::vector<int64_t>> {
    std::vector<int64_t> v;
    // In 128 bits neither the distance between two int64 values nor k * st can overflow.
    __int128 s = start, e = stop, st = step, n = 0;
    if (e < s) {
      // Division rounded up: from 10 down to 0 by -4 is (10 + 4 - 1) / 4 = 3 numbers, 10, 6 and 2.
      // A step of zero or one that leads away from stop leaves n at 0 and the result empty.
      if (st < 0) n = (s - e + (-st) - 1) / (-st);
    } else if (st > 0) {
      n = (e - s + st - 1) / st;
    }
    if (n > static_cast<__int128>(kMaxListLen))
      return Err("list exceeds the size limit of " + std::to_string(kMaxListLen) + " elements");
    // The numbers, and the list of values made of them.
    Reserve(static_cast<size_t>(n) * (sizeof(int64_t) + sizeof(Value)));
    v.reserve(static_cast<size_t>(n));
    // Each number lies between start and stop, so the cast back to int64 loses nothing.
    for (__int128 k = 0; k < n; ++k) v.push_back(static_cast<int64_t>(s + k * st));
    return v;
  };
  auto int_list = [](const std::vector<int64_t>& v) {
    List l;
    l.reserve(v.size());
    for (int64_t x : v) l.push_back(Value::Int(x));
    return Value(std::move(l), GoType::ListInt);
  };
  m["until"] = Fn({P::Int}, [until_step, int_list](Args& a) -> errors::Result<Value> {
    int64_t c = a[0].AsInt();
    // Counts away from zero in either direction: 3 gives 0, 1, 2 and -3 gives 0, -1, -2.
    auto r = until_step(0, c, c < 0 ? -1 : 1);
    if (!r) return errors::Fail(r.error());
    return int_list(*r);
  });
  m["untilStep"] = Fn({P::Int, P::Int, P::Int}, [until_step, int_list](Args& a) -> errors::Result<Value> {
    auto r = until_step(a[0].AsInt(), a[1].AsInt(), a[2].AsInt());
    if (!r) return errors::Fail(r.error());
    return int_list(*r);
  });
  // Returns the numbers as text separated by spaces, with the last bound included. until_step
  // excludes its stop, so each case moves the bound one further in the direction of counting.
  m["seq"] = Fn({P::Int}, [until_step](Args& a) -> errors::Result<Value> {
    std::vector<int64_t> p;
    for (auto& v : a) p.push_back(v.AsInt());
    errors::Result<std::vector<int64_t>> r = std::vector<int64_t>{};
    switch (p.size()) {
      case 1: {
        // One argument counts from 1: 3 gives "1 2 3" and 0 gives "1 0".
        int64_t inc = p[0] < 1 ? -1 : 1;
        r = until_step(1, p[0] + inc, inc);
        break;
      }
      case 2: {
        int64_t step = p[1] < p[0] ? -1 : 1;
        r = until_step(p[0], p[1] + step, step);
        break;
      }
      case 3: {
        // Three arguments are start, step and end. 0 2 10 calls until_step with stop 11 and gives
        // "0 2 4 6 8 10".
        int64_t inc = 1;
        if (p[2] < p[0]) {
          inc = -1;
          // A positive step cannot reach an end below the start, so the result is empty text.
          if (p[1] > 0) return Value("");
        }
        r = until_step(p[0], p[2] + inc, p[1]);
        break;
      }
      default: return Value("");
    }
    if (!r) return errors::Fail(r.error());
    std::string out;
    for (size_t i = 0; i < r->size(); ++i) {
      if (i > 0) out += ' ';
      out += std::to_string((*r)[i]);
    }
    return Value(out);
  }, true);
}

// Adds the map functions to m. pick and omit build a new map, while set, unset and the merges
// return the map they changed.
void AddDictFuncs(FuncMap& m) {
  using P = Param;
  m["dict"] = Fn({P::Any}, [](Args& a) {
    Map d;
    // A last key without a value gets the empty string, so "a" 1 "b" becomes {a: 1, b: ""}. When a
    // key is repeated the later value wins.
    if (a.size() % 2 == 1) a.push_back(Value(""));
    for (size_t i = 0; i + 1 < a.size(); i += 2) d[Strval(a[i])] = Unbox(a[i + 1]);
    return Ok(Value(std::move(d)));
  }, true);
  m["get"] = Fn({P::Map, P::String}, [](Args& a) {
    const Map& d = a[0].AsMap();
    auto it = d.find(a[1].AsString());
    // A missing key reads as the empty string, not nil; hasKey tells it apart from a stored empty
    // string.
    if (it == d.end()) return Ok(Value(""));
    return Ok(Unbox(it->second));
  });
  m["set"] = Fn({P::Map, P::String, P::Any}, [](Args& a) -> errors::Result<Value> {
    if (!a[0].MapPtr()) return Err("assignment to entry in nil map");
    // The check and the charge both precede the write, so a refused value leaves the map
    // unchanged.
    if (auto ok = CanHold(a[0], a[2], false); !ok) return errors::Fail(ok.error());
    ChargeNewEntry(a[0].AsMap(), a[1].AsString());
    a[0].MutableMap()[a[1].AsString()] = Unbox(a[2]);
    return a[0];
  });
  m["unset"] = Fn({P::Map, P::String}, [](Args& a) {
    // Removing from a nil map does nothing and returns it as it came, whereas set reports an
    // error.
    if (a[0].MapPtr()) a[0].MutableMap().erase(a[1].AsString());
    return Ok(a[0]);
  });
  m["hasKey"] = Fn({P::Map, P::String}, [](Args& a) { return Ok(Value(a[0].AsMap().count(a[1].AsString()) > 0)); });
  m["pluck"] = Fn({P::String, P::Map}, [](Args& a) {
    List out;
    for (size_t i = 1; i < a.size(); ++i) {
      auto it = a[i].AsMap().find(a[0].AsString());
      // Maps without the key are skipped, so the result can be shorter than the number of maps.
      if (it != a[i].AsMap().end()) out.push_back(Unbox(it->second));
    }
    return Ok(IfaceList(std::move(out)));
  }, true);
  m["keys"] = Fn({P::Map}, [](Args& a) {
    std::vector<std::string> out;
    for (const auto& d : a) {
      // A key present in several of the maps appears once for each of them.
      for (const auto& [k, v] : d.AsMap()) out.push_back(k);
    }
    return Ok(StringList(std::move(out)));
  }, true);
  m["pick"] = Fn({P::Map, P::String}, [](Args& a) {
    Map out;
    for (size_t i = 1; i < a.size(); ++i) {
      auto it = a[0].AsMap().find(a[i].AsString());
      // Names that the map lacks are ignored and add no entry.
      if (it != a[0].AsMap().end()) out[it->first] = it->second;
    }
    return Ok(Value(std::move(out)));
  }, true);
  m["omit"] = Fn({P::Map, P::String}, [](Args& a) {
    // Erases from a copy, so the argument keeps its entries, unlike with unset.
    Map out = a[0].AsMap();
    for (size_t i = 1; i < a.size(); ++i) out.erase(a[i].AsString());
    return Ok(Value(std::move(out)));
  }, true);
  for (auto [name, over] : {std::pair{"merge", false}, std::pair{"mustMerge", false},
                            std::pair{"mergeOverwrite", true}, std::pair{"mustMergeOverwrite", true}}) {
    // Capturing a structured binding in a lambda is ill-formed before C++20; a plain variable can
    // be captured by value.
    bool ow = over;
    m[name] = Fn({P::Map, P::Map}, [ow](Args& a) -> errors::Result<Value> {
      Value dst = a[0];
      // A nil destination is replaced by a new map, so merging into nil works where set fails.
      if (!dst.MapPtr()) dst = Value(Map{});
      for (size_t i = 1; i < a.size(); ++i) {
        // Repeated for each source because earlier merges have changed dst. If a later source is
        // refused, the entries of the earlier ones remain.
        if (auto ok = CanHold(dst, a[i], true); !ok) return errors::Fail(ok.error());
        MergeInto(dst.MutableMap(), a[i].AsMap(), ow);
      }
      return dst;
    }, true);
  }
  m["values"] = Fn({P::Map}, [](Args& a) {
    List out;
    for (const auto& [k, v] : a[0].AsMap()) out.push_back(Unbox(v));
    return Ok(IfaceList(std::move(out)));
  });
  m["dig"] = Fn({P::Any}, [](Args& a) -> errors::Result<Value> {
    if (a.size() < 3) return Err("dig needs at least three arguments");
    const Value& d = a.back();
    if (d.type() != GoType::MapIface)
      return Err("interface conversion: interface {} is " + (d.IsNil() || !d.IsValid() ? std::string("nil") : TypeName(d)) +
                 ", not map[string]interface {}");
    // The arguments are the keys, then the default, then the map. With "a" "b" 0 d the keys are at
    // 0 and 1, the default at 2 and the map at 3.
    Value def = a[a.size() - 2];
    Value cur = d;
    for (size_t i = 0; i + 2 < a.size(); ++i) {
      if (a[i].kind() != Kind::String)
        return Err("interface conversion: interface {} is " + (a[i].IsNil() ? std::string("nil") : TypeName(a[i])) + ", not string");
      // Tested at every level, since a value just found must be a map if another key follows. The
      // value under the last key may have any type.
      if (cur.type() != GoType::MapIface)
        return Err("interface conversion: interface {} is " + (cur.IsNil() || !cur.IsValid() ? std::string("nil") : TypeName(cur)) +
                   ", not map[string]interface {}");
      auto it = cur.AsMap().find(a[i].AsString());
      // Any missing key on the path ends the search with the default.
      if (it == cur.AsMap().end()) return Unbox(def);
      cur = Unbox(it->second);
    }
    return cur;
  }, true);
}

}  // namespace vexo::texttemplate::internal
