#include "lib/platform/gojson/fields.h"

#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"

namespace vexo::gojson {

namespace {

// Go's name of the kind of v; a value of only its type stands in for v.
template <class J>
const char* KindOf(const J& v) {
  return Kind(nlohmann::json(v.type()));
}

// An integer that fits int64 (a decoded unsigned above its range does not).
template <class J>
bool IsInt64(const J& v) {
  if (v.is_number_unsigned()) return v.template get<uint64_t>() <= uint64_t(INT64_MAX);
  return v.is_number_integer();
}

}  // namespace

template <class J>
errors::Error ValueTypeError(const J& v, std::string_view type) {
  return errors::Error::New(Sprintf("json: cannot unmarshal %s into Go value of type %s", KindOf(v), std::string(type)));
}

template <class J>
errors::Error FieldTypeError(const J& v, std::string_view field, std::string_view type) {
  return errors::Error::New(Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", KindOf(v),
                                    std::string(field), std::string(type)));
}

template <class J>
void BasicFieldReader<J>::Fail(errors::Error err) {
  if (!err_) err_ = std::move(err);
}

template <class J>
errors::Result<void> BasicFieldReader<J>::Result() const {
  if (err_) return errors::Fail(err_);
  return errors::Ok();
}

template <class J>
void BasicFieldReader<J>::Mismatch(const J& v, std::string_view key, std::string_view type) {
  Fail(FieldTypeError(v, where_ + std::string(key), type));
}

template <class J>
const J* BasicFieldReader<J>::Member(const J& obj, std::string_view key, Presence p) {
  if (err_ || !obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) {
    if (p == Presence::Required) {
      Fail(errors::Error::New("json: missing required field " + where_ + std::string(key)));
    }
    return nullptr;
  }
  return &*it;
}

template <class J>
void BasicFieldReader<J>::Text(const J& obj, std::string_view key, std::string& out, Presence p) {
  const J* v = Member(obj, key, p);
  if (!v) return;
  if (!v->is_string()) return Mismatch(*v, key, "string");
  out = v->template get<std::string>();
}

template <class J>
void BasicFieldReader<J>::Integer(const J& obj, std::string_view key, int64_t& out, Presence p,
                                  std::string_view type) {
  const J* v = Member(obj, key, p);
  if (!v) return;
  if (!IsInt64(*v)) return Mismatch(*v, key, type);
  out = v->template get<int64_t>();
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
  const J* v = Member(obj, key, p);
  if (!v) return;
  if (!v->is_number()) return Mismatch(*v, key, "float64");
  out = v->template get<double>();
}

template <class J>
void BasicFieldReader<J>::Bool(const J& obj, std::string_view key, bool& out, Presence p) {
  const J* v = Member(obj, key, p);
  if (!v) return;
  if (!v->is_boolean()) return Mismatch(*v, key, "bool");
  out = v->template get<bool>();
}

template <class J>
void BasicFieldReader<J>::Texts(const J& obj, std::string_view key, std::vector<std::string>& out, Presence p) {
  const J* list = Array(obj, key, "[]string", p);
  if (!list) return;
  std::vector<std::string> texts;
  for (const auto& e : *list) {
    if (!e.is_string()) return Mismatch(e, key, "string");
    texts.push_back(e.template get<std::string>());
  }
  out = std::move(texts);
}

template <class J>
const J* BasicFieldReader<J>::Compound(const J& obj, std::string_view key, std::string_view type, Presence p,
                                      typename J::value_t kind) {
  const J* v = Member(obj, key, p);
  if (!v) return nullptr;
  if (v->type() != kind) {
    Mismatch(*v, key, type);
    return nullptr;
  }
  return v;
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
bool BasicFieldReader<J>::Element(const J& e, std::string_view key, std::string_view type) {
  if (err_) return false;
  if (e.is_object()) return true;
  Mismatch(e, key, type);
  return false;
}

template class BasicFieldReader<nlohmann::json>;
template class BasicFieldReader<nlohmann::ordered_json>;
template errors::Error ValueTypeError(const nlohmann::json&, std::string_view);
template errors::Error ValueTypeError(const nlohmann::ordered_json&, std::string_view);
template errors::Error FieldTypeError(const nlohmann::json&, std::string_view, std::string_view);
template errors::Error FieldTypeError(const nlohmann::ordered_json&, std::string_view, std::string_view);

}  // namespace vexo::gojson
