// The dynamic value that templates compute with. It mirrors the handful of Go
// types that template data and the generic functions use, so that printing,
// truth, comparison and type errors come out as a Go template engine gives them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::texttemplate {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

enum class Kind : uint8_t {
  Invalid,  // no value at all (a missing map key); prints "<no value>"
  Nil,      // a nil interface held in a list or map; prints "<nil>"
  Bool,
  Int,
  Uint,
  Float,
  String,
  List,
  Map,
  Time,
  Record,  // a struct-like value with named fields and methods (certificates, versions)
};

// The concrete Go type a value stands for; only the type names differ.
enum class GoType : uint8_t {
  None,
  Bool,
  Int,
  Int64,
  Int32,
  Uint8,
  Uint32,
  Uint64,
  Float64,
  String,
  ListIface,   // []interface {}
  ListString,  // []string
  ListInt,     // []int
  ListList,    // [][]interface {}
  MapIface,    // map[string]interface {}
  MapString,   // map[string]string
  Time,        // time.Time
  Semver,      // *semver.Version
  Cert,        // sprig.certificate
};

// A point in time with a fixed offset and zone abbreviation.
struct TimeValue {
  int64_t sec = 0;     // Unix seconds
  int32_t nsec = 0;    // 0..999999999
  int32_t offset = 0;  // seconds east of UTC
  std::string zone = "UTC";
  bool local = false;      // the process's local zone (prints its abbreviation)
  int64_t mono = -1;       // monotonic reading in ns since process start, -1 when none
};

struct Record {
  std::vector<std::pair<std::string, Value>> fields;
  const Value* Field(std::string_view name) const;
};

class Value {
 public:
  Value() = default;  // Invalid
  static Value Nil();
  Value(bool b) : kind_(Kind::Bool), type_(GoType::Bool) { u_.b = b; }  // NOLINT
  Value(int v) : kind_(Kind::Int), type_(GoType::Int) { u_.i = v; }     // NOLINT
  Value(int64_t v, GoType t = GoType::Int64) : kind_(Kind::Int), type_(t) { u_.i = v; }  // NOLINT
  static Value Uint(uint64_t v, GoType t = GoType::Uint64);
  Value(double f) : kind_(Kind::Float), type_(GoType::Float64) { u_.f = f; }  // NOLINT
  Value(const char* s) : Value(std::string(s)) {}                          // NOLINT
  Value(std::string s);                                                     // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}                     // NOLINT
  Value(List l, GoType t = GoType::ListIface);                              // NOLINT
  Value(Map m, GoType t = GoType::MapIface);                                // NOLINT
  static Value Int(int64_t v) { return Value(v, GoType::Int); }
  static Value Time(TimeValue t);
  static Value MakeRecord(Record r, GoType t);
  // A map shared with the caller: changes through templates ("set") are visible to it.
  static Value SharedMap(std::shared_ptr<Map> m, GoType t = GoType::MapIface);
  // A nil map: reads as empty, prints "map[]", encodes as JSON null, takes no entries.
  static Value NilMap(GoType t = GoType::MapIface) { return SharedMap(nullptr, t); }

  Kind kind() const { return kind_; }
  GoType type() const { return type_; }
  bool IsValid() const { return kind_ != Kind::Invalid; }
  bool IsNil() const { return kind_ == Kind::Nil; }
  bool IsString() const { return kind_ == Kind::String; }

  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  uint64_t AsUint() const { return u_.u; }
  double AsFloat() const { return u_.f; }
  const std::string& AsString() const;
  const List& AsList() const;
  const Map& AsMap() const;
  Map& MutableMap();  // shared: visible to every holder of this map
  std::shared_ptr<Map> MapPtr() const;
  const TimeValue& AsTime() const;
  const Record& AsRecord() const;

  // Whether the value was read out of an interface-typed slot (a map value or a
  // []interface{} element); only error texts tell the difference.
  bool boxed() const { return boxed_; }
  Value Boxed(bool b = true) const {
    Value v = *this;
    v.boxed_ = b;
    return v;
  }

  // Length of a string, list or map.
  size_t Len() const;
  // How deep lists, maps and records nest in this value as built (0 for others).
  int Depth() const { return depth_; }

 private:
  Kind kind_ = Kind::Invalid;
  GoType type_ = GoType::None;
  bool boxed_ = false;
  uint16_t depth_ = 0;  // lists, maps and records: 1 + their elements' deepest
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  } u_{};
  std::shared_ptr<void> p_;
};

// The name of the value's type as %T prints it ("int", "[]interface {}", "<nil>").
std::string TypeName(const Value& v);
// The static type of a value as error texts give it: "interface {}" for boxed values.
std::string StaticTypeName(const Value& v);
// The kind name of the value ("int", "slice", "map", "struct", "ptr", "invalid").
std::string KindName(const Value& v);
// The %v text of a value, maps written as "map[k:v ...]" and lists as "[a b]".
std::string Print(const Value& v);
void PrintTo(std::string& out, const Value& v);
// text/template's truth of a value (empty and zero values are false).
bool Truth(const Value& v);
// reflect.DeepEqual.
bool DeepEqual(const Value& a, const Value& b);
// Deep copy of lists and maps.
Value DeepCopy(const Value& v);
// A time as "2006-01-02 15:04:05.999999999 -0700 MST" (+ " m=+<s>"), a float's %v text.
std::string TimeString(const TimeValue& t);
std::string FormatFloat(double f);

}  // namespace vexo::texttemplate
