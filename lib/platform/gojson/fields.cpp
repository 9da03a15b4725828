/*
 * Reads typed members out of decoded JSON and keeps the first error. The member readers all go
 * through Each, which finds the key, skips nulls and reports a missing required member, while a
 * callback checks the kind and stores the value. Errors are written through a shared pointer, so a
 * nested reader's failure also stops its parent. Value, Object and Array return pointers into the
 * caller's JSON, which must outlive their use.
 */
#include "lib/platform/gojson/fields.h"

#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "lib/platform/strings/strings.h"

namespace vexo::gojson {

namespace {

// The kind word of v in the decoders' texts ("string", "number", "object",
// "array", "bool"); a value of only its type stands in for v.
template <class J>
const char* KindOf(const J& v) {
  // Building a value from the type alone avoids copying the contents and lets an ordered_json go
  // the same way as a json, since both use the same type enum.
  return Kind(nlohmann::json(v.type()));
}

// An integer that fits int64 (a decoded unsigned above its range does not).
template <class J>
bool IsInt64(const J& v) {
  // The unsigned test must come first, because is_number_integer is also true for unsigned values:
  // 18446744073709551615 would pass it and then turn negative in the int64_t conversion.
  if (v.is_number_unsigned()) return v.template get<uint64_t>() <= uint64_t(INT64_MAX);
  return v.is_number_integer();
}

// kind: what the value is ("number", or "number 1.5").
errors::Error TypeError(std::string_view kind, std::string_view field, std::string_view type) {
  return errors::Error::New(Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", std::string(kind),
                                    std::string(field), std::string(type)));
}

}  // namespace

template <class J>
errors::Error ValueTypeError(const J& v, std::string_view type) {
  return errors::Error::New(Sprintf("json: cannot unmarshal %s into Go value of type %s", KindOf(v), std::string(type)));
}

template <class J>
errors::Error FieldTypeError(const J& v, std::string_view field, std::string_view type) {
  return TypeError(KindOf(v), field, type);
}

template <class J>
void BasicFieldReader<J>::Fail(errors::Error err) {
  // Assigns through the pointer instead of replacing it, so that every reader sharing the slot
  // sees the error.
  if (!*err_) *err_ = std::move(err);
}

template <class J>
errors::Result<void> BasicFieldReader<J>::Result() const {
  if (*err_) return errors::Fail(*err_);
  return errors::Ok();
}

template <class J>
void BasicFieldReader<J>::Mismatch(const J& v, std::string_view key, std::string_view type) {
  // The prefix already ends in its dot: "T." and "k" give "T.k".
  Fail(FieldTypeError(v, where_ + std::string(key), type));
}

template <class J>
template <class F>
void BasicFieldReader<J>::Each(const J& obj, std::string_view key, Presence p, F&& read) {
  // An obj that is not an object has nothing to read, and even a required member is then not
  // reported. Records relies on this to pass a null element on as an empty record.
  if (*err_ || !obj.is_object()) return;
  bool found = false;
  if (opts_.any_case) {
    // The order is that of the container: ordered_json keeps the document's order, while json
    // sorts its keys.
    for (auto it = obj.begin(); it != obj.end() && !*err_; ++it) {
      // A null match is passed over before found is set, so it neither overwrites an earlier match
      // nor satisfies a required member.
      if (it->is_null() || !strings::EqualFold(it.key(), key)) continue;
      // Set before the read, so a member of the wrong kind is not taken for a missing one.
      found = true;
      read(*it);
    }
  } else if (auto it = obj.find(std::string(key)); it != obj.end() && !it->is_null()) {
    found = true;
    read(*it);
  }
  if (!found && p == Presence::Required) {
    Fail(errors::Error::New("json: missing required field " + where_ + std::string(key)));
  }
}

template <class J>
void BasicFieldReader<J>::Text(const J& obj, std::string_view key, std::string& out, Presence p) {
  Each(obj, key, p, [&](const J& v) {
    // The kind is checked before out is touched, so a mismatch leaves the caller's value as it
    // was.
    if (!v.is_string()) return Mismatch(v, key, "string");
    out = v.template get<std::string>();
  });
}

template <class J>
void BasicFieldReader<J>::Integer(const J& obj, std::string_view key, int64_t& out, Presence p,
                                  std::string_view type) {
  Each(obj, key, p, [&](const J& v) {
    // A number written with a fraction or exponent is decoded as floating point and refused, even
    // 1.0.
    if (IsInt64(v)) {
      out = v.template get<int64_t>();
    } else if (opts_.number_literals && v.is_number()) {
      Fail(TypeError("number " + v.dump(), where_ + std::string(key), type));
    } else {
      Mismatch(v, key, type);
    }
  });
}

template <class J>
void BasicFieldReader<J>::Int(const J& obj, std::string_view key, int64_t& out, Presence p) {
  Integer(obj, key, out, p, "int");
}

template <class J>
void BasicFieldReader<J>::Int64(const J& obj, std::string_view key, int64_t& out, Presence p) {
  Integer(obj, key, out, p, "int64");
}

template <class J>
void BasicFieldReader<J>::Real(const J& obj, std::string_view key, double& out, Presence p) {
  Each(obj, key, p, [&](const J& v) {
    // Integers are accepted too, so 3 reads as 3.0.
    if (!v.is_number()) return Mismatch(v, key, "float64");
    out = v.template get<double>();
  });
}

template <class J>
void BasicFieldReader<J>::Bool(const J& obj, std::string_view key, bool& out, Presence p) {
  Each(obj, key, p, [&](const J& v) {
    if (!v.is_boolean()) return Mismatch(v, key, "bool");
    out = v.template get<bool>();
  });
}

template <class J>
void BasicFieldReader<J>::Texts(const J& obj, std::string_view key, std::vector<std::string>& out, Presence p) {
  const J* list = Array(obj, key, "[]string", p);
  if (!list) return;
  // Collected apart and moved in at the end, so a bad element leaves out unchanged. A null element
  // is a mismatch here, unlike a null value in TextMap.
  std::vector<std::string> texts;
  for (const auto& e : *list) {
    if (!e.is_string()) return Mismatch(e, key, "string");
    texts.push_back(e.template get<std::string>());
  }
  out = std::move(texts);
}

template <class J>
void BasicFieldReader<J>::TextMap(const J& obj, std::string_view key, std::map<std::string, std::string>& out,
                                  Presence p) {
  const J* m = Object(obj, key, "map[string]string", p);
  if (!m) return;
  std::map<std::string, std::string> texts;
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it->is_null()) {
      // Indexing alone creates the entry with an empty text.
      texts[it.key()];
      continue;
    }
    if (!it->is_string()) return Mismatch(*it, key, "string");
    texts[it.key()] = it->template get<std::string>();
  }
  out = std::move(texts);
}

template <class J>
const J* BasicFieldReader<J>::Value(const J& obj, std::string_view key, Presence p) {
  const J* last = nullptr;
  // With any_case several members may match; the last one that is not null is returned.
  Each(obj, key, p, [&](const J& v) { last = &v; });
  return last;
}

template <class J>
const J* BasicFieldReader<J>::Compound(const J& obj, std::string_view key, std::string_view type, Presence p,
                                      typename J::value_t kind) {
  const J* last = nullptr;
  Each(obj, key, p, [&](const J& v) {
    if (v.type() != kind) return Mismatch(v, key, type);
    last = &v;
  });
  // An earlier match may have set last before a later one failed, so the error decides.
  return *err_ ? nullptr : last;
}

template <class J>
const J* BasicFieldReader<J>::Object(const J& obj, std::string_view key, std::string_view type, Presence p) {
  return Compound(obj, key, type, p, J::value_t::object);
}

template <class J>
const J* BasicFieldReader<J>::Array(const J& obj, std::string_view key, std::string_view type, Presence p) {
  return Compound(obj, key, type, p, J::value_t::array);
}

template <class J>
bool BasicFieldReader<J>::Whole(const J& v, std::string_view type) {
  // Null returns false with no error kept; callers that must tell it from a wrong kind check ok().
  if (*err_ || v.is_null()) return false;
  if (v.is_object()) return true;
  Fail(ValueTypeError(v, type));
  return false;
}

template <class J>
bool BasicFieldReader<J>::Element(const J& e, std::string_view key, std::string_view type) {
  if (*err_) return false;
  // Null is a mismatch here, so Records lets null elements through before it calls this.
  if (e.is_object()) return true;
  Mismatch(e, key, type);
  return false;
}

// The member templates are defined in this source file, so only the JSON types instantiated here
// can be linked from elsewhere; another type needs its own lines.
template class BasicFieldReader<nlohmann::json>;
template class BasicFieldReader<nlohmann::ordered_json>;
template errors::Error ValueTypeError(const nlohmann::json&, std::string_view);
template errors::Error ValueTypeError(const nlohmann::ordered_json&, std::string_view);
template errors::Error FieldTypeError(const nlohmann::json&, std::string_view, std::string_view);
template errors::Error FieldTypeError(const nlohmann::ordered_json&, std::string_view, std::string_view);

}  // namespace vexo::gojson
