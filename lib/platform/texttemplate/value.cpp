/*
 * Builds, reads, prints, compares and copies the dynamically typed values that templates work on.
 * A value pairs a kind, which selects the payload, with a Go type, which selects the reported
 * name; larger payloads sit behind a type-erased shared pointer. Strings, lists and maps built
 * from plain data pass through Hold, which charges their bytes to the current render, and
 * containers record their nesting depth before that. Accessors check the kind before casting the
 * pointer, and the printing, truth, equality and copy functions switch on the kind and recurse
 * through those accessors.
 */
#include "lib/platform/texttemplate/value.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "lib/platform/format/format.h"
#include "lib/platform/texttemplate/internal.h"
#include "lib/platform/texttemplate/timeutil.h"

namespace vexo::texttemplate {

namespace {
// Accessors return these by reference when the kind does not match, so they need static lifetime;
// a local empty object would leave the caller with a dangling reference.
const std::string kEmpty;
const List kEmptyList;
const Map kEmptyMap;
const TimeValue kZeroTime;
const Record kEmptyRecord;
}  // namespace

// Linear scan where the first match wins. The pointer refers into this record's own fields, so it
// must not outlive them; null means the name is absent.
const Value* Record::Field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

Value Value::Nil() {
  Value v;
  v.kind_ = Kind::Nil;
  return v;
}

Value Value::Uint(uint64_t x, GoType t) {
  Value v;
  v.kind_ = Kind::Uint;
  v.type_ = t;
  v.u_.u = x;
  return v;
}

namespace {

// A payload built during a render: its bytes count against the render's value
// budget while it lives.
template <class T>
struct Charged {
  Charged(T value, uint64_t r, size_t n) : v(std::move(value)), render(r), bytes(n) {}
  // Copying is disabled because the destructor refunds the bytes, and a second copy would refund
  // the same charge twice.
  Charged(const Charged&) = delete;
  Charged& operator=(const Charged&) = delete;
  ~Charged() { internal::Refund(render, bytes); }
  T v;
  uint64_t render;
  size_t bytes;
};

// The heap a payload holds, roughly: what malloc hands out for it, with the
// control block and the containers' nodes.
constexpr size_t kPayloadOverhead = 64;

// Capacities up to 15 are taken to fit inside the string object and cost nothing extra; above that
// the terminator is added, so a capacity of 30 counts as 31.
size_t HeapOf(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
size_t BytesOf(const std::string& s) { return kPayloadOverhead + HeapOf(s); }
// Counts slots by capacity, not size: 3 elements in a list with room for 8 are charged as 8.
// Payloads the elements point to are not added here, since strings and containers are charged when
// they are built themselves.
size_t BytesOf(const List& l) { return kPayloadOverhead + l.capacity() * sizeof(Value); }
size_t BytesOf(const Map& m) {
  size_t n = kPayloadOverhead;
  for (const auto& [k, v] : m) n += internal::kMapEntryBytes + HeapOf(k);
  return n;
}

template <class T>
std::shared_ptr<void> Hold(T v) {
  // Must be measured before the move below, which leaves v without its contents.
  size_t bytes = BytesOf(v);
  uint64_t render = internal::Charge(bytes);
  // A zero id means there is no render to refund later, so the payload is held without the
  // refunding wrapper.
  if (render == 0) return std::make_shared<T>(std::move(v));
  auto held = std::make_shared<Charged<T>>(std::move(v), render, bytes);
  // The aliasing pointer addresses the inner value but owns the whole wrapper. Accessors can
  // therefore cast to T in both cases, and the refund runs when the last owner lets go.
  return std::shared_ptr<void>(held, &held->v);
}

}  // namespace

Value::Value(std::string s) : kind_(Kind::String), type_(GoType::String) { p_ = Hold(std::move(s)); }

namespace {

// A container is one level deeper than its deepest child, so an empty one has depth 1. The check
// sees the uncapped depth; the cap keeps the narrowing from wrapping, as 70000 would otherwise be
// stored as 4464.
uint16_t DepthOver(int deepest) {
  internal::CheckDepth(deepest + 1);
  return static_cast<uint16_t>(std::min(deepest + 1, 0xFFFF));
}

}  // namespace

Value::Value(List l, GoType t) : kind_(Kind::List), type_(t) {
  int deepest = 0;
  for (const auto& e : l) deepest = std::max(deepest, e.Depth());
  // Depth has to be taken while l still holds its elements, before Hold moves them away.
  depth_ = DepthOver(deepest);
  p_ = Hold(std::move(l));
}

Value::Value(Map m, GoType t) : kind_(Kind::Map), type_(t) {
  int deepest = 0;
  for (const auto& [k, e] : m) deepest = std::max(deepest, e.Depth());
  depth_ = DepthOver(deepest);
  p_ = Hold(std::move(m));
}

// Adopts the caller's map instead of copying it, so later changes through the caller's pointer
// show up in this value. A null pointer is accepted and gives a typed nil map.
Value Value::SharedMap(std::shared_ptr<Map> m, GoType t) {
  Value v;
  v.kind_ = Kind::Map;
  v.type_ = t;
  v.p_ = std::move(m);
  return v;
}

Value Value::Time(TimeValue t) {
  Value v;
  v.kind_ = Kind::Time;
  v.type_ = GoType::Time;
  v.p_ = std::make_shared<TimeValue>(std::move(t));
  return v;
}

Value Value::MakeRecord(Record r, GoType t) {
  Value v;
  v.kind_ = Kind::Record;
  v.type_ = t;
  int deepest = 0;
  for (const auto& [k, e] : r.fields) deepest = std::max(deepest, e.Depth());
  v.depth_ = DepthOver(deepest);
  v.p_ = std::make_shared<Record>(std::move(r));
  return v;
}

const std::string& Value::AsString() const {
  return kind_ == Kind::String ? *static_cast<const std::string*>(p_.get()) : kEmpty;
}
const List& Value::AsList() const { return kind_ == Kind::List ? *static_cast<const List*>(p_.get()) : kEmptyList; }
const Map& Value::AsMap() const {
  // The kind alone is not enough here: a nil map has Kind::Map but no payload, and reads as empty.
  return kind_ == Kind::Map && p_ ? *static_cast<const Map*>(p_.get()) : kEmptyMap;
}
// The value must hold a non-nil map. Writes are visible through each pointer to the same map,
// including those handed out by MapPtr.
Map& Value::MutableMap() { return *static_cast<Map*>(p_.get()); }
// Null for a nil map as well as for other kinds, which is how DeepEqual and DeepCopy tell a nil
// map from an empty one.
std::shared_ptr<Map> Value::MapPtr() const {
  return kind_ == Kind::Map ? std::static_pointer_cast<Map>(p_) : nullptr;
}
const TimeValue& Value::AsTime() const {
  return kind_ == Kind::Time ? *static_cast<const TimeValue*>(p_.get()) : kZeroTime;
}
const Record& Value::AsRecord() const {
  return kind_ == Kind::Record ? *static_cast<const Record*>(p_.get()) : kEmptyRecord;
}

size_t Value::Len() const {
  switch (kind_) {
    // Strings are measured in bytes, not characters.
    case Kind::String: return AsString().size();
    case Kind::List: return AsList().size();
    case Kind::Map: return p_ ? AsMap().size() : 0;
    default: return 0;
  }
}

std::string TypeName(const Value& v) {
  switch (v.type()) {
    case GoType::None: return v.kind() == Kind::Nil ? "<nil>" : "<nil>";
    case GoType::Bool: return "bool";
    case GoType::Int: return "int";
    case GoType::Int64: return "int64";
    case GoType::Int32: return "int32";
    case GoType::Uint8: return "uint8";
    case GoType::Uint32: return "uint32";
    case GoType::Uint64: return "uint64";
    case GoType::Float64: return "float64";
    case GoType::String: return "string";
    case GoType::ListIface: return "[]interface {}";
    case GoType::ListString: return "[]string";
    case GoType::ListInt: return "[]int";
    case GoType::ListList: return "[][]interface {}";
    case GoType::MapIface: return "map[string]interface {}";
    case GoType::MapString: return "map[string]string";
    case GoType::Time: return "time.Time";
    case GoType::Semver: return "*semver.Version";
    case GoType::Cert: return "sprig.certificate";
  }
  return "<nil>";
}

// A boxed value reports the interface type it is stored under rather than the type of its
// contents.
std::string StaticTypeName(const Value& v) { return v.boxed() ? "interface {}" : TypeName(v); }

std::string KindName(const Value& v) {
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil: return "invalid";
    case Kind::List: return "slice";
    case Kind::Map: return "map";
    case Kind::Time: return "struct";
    // The semver type is a pointer in Go, as its type name shows, so its kind is a pointer too.
    case Kind::Record: return v.type() == GoType::Semver ? "ptr" : "struct";
    default: return TypeName(v);
  }
}

std::string FormatFloat(double f) { return format::FormatFloatShortest(f); }

std::string TimeString(const TimeValue& t) {
  std::string s = FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST");
  // A negative mono means there is no monotonic reading. Otherwise nanoseconds are split into
  // seconds and a nine-digit fraction: 1500000000 prints as m=+1.500000000.
  if (t.mono >= 0) {
    char buf[48];
    std::snprintf(buf, sizeof buf, " m=+%lld.%09lld", static_cast<long long>(t.mono / 1000000000),
                  static_cast<long long>(t.mono % 1000000000));
    s += buf;
  }
  return s;
}

std::string SemverString(const Record& r);  // funcs_semver.cpp

void PrintTo(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Invalid: out += "<no value>"; return;
    case Kind::Nil: out += "<nil>"; return;
    case Kind::Bool: out += v.AsBool() ? "true" : "false"; return;
    case Kind::Int: {
      // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot
      // run out of room. It writes no terminator, hence the append up to r.ptr.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Uint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsUint());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Float: out += FormatFloat(v.AsFloat()); return;
    case Kind::String: out += v.AsString(); return;
    case Kind::Time: out += TimeString(v.AsTime()); return;
    case Kind::Record:
      if (v.type() == GoType::Semver) {
        out += SemverString(v.AsRecord());
        return;
      }
      [[fallthrough]];
    case Kind::List:
    case Kind::Map: out += format::PrintArg(internal::ToFormatArg(v)); return;
  }
}

std::string Print(const Value& v) {
  std::string s;
  PrintTo(s, v);
  return s;
}

bool Truth(const Value& v) {
  switch (v.kind()) {
    case Kind::Invalid:
    case Kind::Nil: return false;
    case Kind::Bool: return v.AsBool();
    case Kind::Int: return v.AsInt() != 0;
    case Kind::Uint: return v.AsUint() != 0;
    // NaN compares unequal to zero and therefore counts as true.
    case Kind::Float: return v.AsFloat() != 0;
    case Kind::String:
    case Kind::List:
    case Kind::Map: return v.Len() > 0;
    case Kind::Time:
    case Kind::Record: return true;
  }
  return false;
}

bool DeepEqual(const Value& a, const Value& b) {
  // One step stays alive per level of recursion, because it is a local that lasts until this call
  // returns.
  internal::WalkStep step;
  bool an = a.kind() == Kind::Invalid || a.kind() == Kind::Nil;
  bool bn = b.kind() == Kind::Invalid || b.kind() == Kind::Nil;
  if (an || bn) return an && bn;
  // Types must match before contents are compared, so an int 1 and an int64 1 are not equal.
  if (a.type() != b.type()) return false;
  switch (a.kind()) {
    case Kind::Bool: return a.AsBool() == b.AsBool();
    case Kind::Int: return a.AsInt() == b.AsInt();
    case Kind::Uint: return a.AsUint() == b.AsUint();
    // NaN differs from itself, so a list containing NaN is not equal even to itself.
    case Kind::Float: return a.AsFloat() == b.AsFloat();
    case Kind::String: return a.AsString() == b.AsString();
    case Kind::List: {
      const auto& x = a.AsList();
      const auto& y = b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Map: {
      if (!a.MapPtr() != !b.MapPtr()) return false;  // a nil map equals only a nil map
      const auto& x = a.AsMap();
      const auto& y = b.AsMap();
      if (x.size() != y.size()) return false;
      // Walks both maps in lockstep, which depends on equal key sets iterating in the same order.
      // The size check above keeps j from running past its end.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !DeepEqual(i->second, j->second)) return false;
      }
      return true;
    }
    case Kind::Time: {
      const auto& x = a.AsTime();
      const auto& y = b.AsTime();
      // Compares representation, not just the instant: the same moment at another offset, or with
      // a different monotonic reading, is unequal.
      return x.sec == y.sec && x.nsec == y.nsec && x.offset == y.offset && x.zone == y.zone && x.mono == y.mono;
    }
    case Kind::Record: {
      const auto& x = a.AsRecord().fields;
      const auto& y = b.AsRecord().fields;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !DeepEqual(x[i].second, y[i].second)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Only lists and maps are rebuilt, going through the constructors so that the copies get their own
// depth check and charge. Other kinds, records included, are returned without descending into
// them.
Value DeepCopy(const Value& v) {
  internal::WalkStep step;
  switch (v.kind()) {
    case Kind::List: {
      List l;
      // Reserving up front avoids growth slack, which would be charged because lists are billed by
      // capacity.
      l.reserve(v.Len());
      for (const auto& e : v.AsList()) l.push_back(DeepCopy(e));
      return Value(std::move(l), v.type()).Boxed(v.boxed());
    }
    case Kind::Map: {
      // Without this return the copy would be an empty non-nil map, which DeepEqual treats as
      // different from the source.
      if (!v.MapPtr()) return v;  // a nil map stays nil
      Map m;
      for (const auto& [k, e] : v.AsMap()) m.emplace(k, DeepCopy(e));
      return Value(std::move(m), v.type()).Boxed(v.boxed());
    }
    default: return v;
  }
}

}  // namespace vexo::texttemplate
