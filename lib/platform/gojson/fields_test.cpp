/*
 * Checks the field readers on small JSON texts, covering values read, fields left alone and the
 * exact wording of errors. Most failing cases use a fresh reader, because a reader that has kept
 * an error ignores later reads. The nested cases follow one error from an inner reader to the
 * outermost, and the last groups cover the loose key and number options and the untouched target
 * after a mismatch.
 */
#include "lib/platform/gojson/fields.h"

#include <functional>

#include <gtest/gtest.h>

namespace vexo::gojson {
namespace {

using nlohmann::json;

TEST(FieldReader, FillsTypedFieldsAndKeepsAbsentOnes) {
  // One member for each kind of read, plus a null member; "ri" is an integer meant for a
  // floating-point field.
  json j = json::parse(R"({"s":"x","i":-7,"r":2.5,"ri":3,"b":true,"n":null,"l":["a","b"],"o":{"k":1},"a":[{}],"m":{"x":"1","y":null},"t":[2]})");
  FieldReader r("T.");
  std::string s, kept = "kept";
  int64_t i = 0;
  double real = 0, fromInt = 0;
  bool b = false;
  std::vector<std::string> list;
  std::map<std::string, std::string> texts;
  r.Text(j, "s", s);
  r.Int(j, "i", i);
  r.Real(j, "r", real);
  r.Real(j, "ri", fromInt);
  r.Bool(j, "b", b);
  // The same target is read from a null member and then from an absent one; neither may change it
  // or count as an error.
  r.Text(j, "n", kept);
  r.Text(j, "absent", kept);
  r.Texts(j, "l", list);
  const json* o = r.Object(j, "o", "T2");
  const json* a = r.Array(j, "a", "[]T3");
  r.TextMap(j, "m", texts);
  const json* any = r.Value(j, "t");
  // Checked before the results, so that a failed read shows its own error text instead of a list
  // of wrong values.
  ASSERT_TRUE(r.ok()) << r.Err().What();
  EXPECT_EQ(s, "x");
  EXPECT_EQ(i, -7);
  EXPECT_EQ(real, 2.5);
  EXPECT_EQ(fromInt, 3);
  EXPECT_TRUE(b);
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  // Fatal on null, since the next line dereferences the pointer.
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->at("k"), 1);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(r.Element(a->at(0), "a", "T3"));
  // The null value under "y" must still create an entry, with an empty text.
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"x", "1"}, {"y", ""}}));
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(*any, json::array({2}));
  // Optional members that are absent or null give a null pointer, and the reader must still be
  // without error afterwards.
  EXPECT_EQ(r.Object(j, "absent", "T2"), nullptr);
  EXPECT_EQ(r.Value(j, "n"), nullptr);
  EXPECT_TRUE(r.ok());
}

TEST(FieldReader, NamesTheFirstMismatchAsGoDoes) {
  struct Case {
    const char* text;
    std::function<void(FieldReader&, const json&)> read;
    const char* err;
  };
  // Targets shared by the cases; only the errors are compared, so their values do not matter.
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::vector<std::string> l;
  std::map<std::string, std::string> m;
  const Case cases[] = {
      {R"({"k":1})", [&](FieldReader& r, const json& j) { r.Text(j, "k", s); },
       "json: cannot unmarshal number into Go struct field T.k of type string"},
      {R"({"k":1.5})", [&](FieldReader& r, const json& j) { r.Int(j, "k", i); },
       "json: cannot unmarshal number into Go struct field T.k of type int"},
      {R"({"k":18446744073709551615})", [&](FieldReader& r, const json& j) { r.Int(j, "k", i); },
       "json: cannot unmarshal number into Go struct field T.k of type int"},
      {R"({"k":true})", [&](FieldReader& r, const json& j) { r.Int64(j, "k", i); },
       "json: cannot unmarshal bool into Go struct field T.k of type int64"},
      {R"({"k":"1"})", [&](FieldReader& r, const json& j) { r.Real(j, "k", d); },
       "json: cannot unmarshal string into Go struct field T.k of type float64"},
      {R"({"k":[]})", [&](FieldReader& r, const json& j) { r.Bool(j, "k", b); },
       "json: cannot unmarshal array into Go struct field T.k of type bool"},
      {R"({"k":{}})", [&](FieldReader& r, const json& j) { r.Texts(j, "k", l); },
       "json: cannot unmarshal object into Go struct field T.k of type []string"},
      {R"({"k":["a",true]})", [&](FieldReader& r, const json& j) { r.Texts(j, "k", l); },
       "json: cannot unmarshal bool into Go struct field T.k of type string"},
      {R"({"k":[]})", [&](FieldReader& r, const json& j) { r.TextMap(j, "k", m); },
       "json: cannot unmarshal array into Go struct field T.k of type map[string]string"},
      {R"({"k":{"a":"b","c":2}})", [&](FieldReader& r, const json& j) { r.TextMap(j, "k", m); },
       "json: cannot unmarshal number into Go struct field T.k of type string"},
      {R"({"k":3})", [&](FieldReader& r, const json& j) { r.Mismatch(*r.Value(j, "k"), "k", "time.Time"); },
       "json: cannot unmarshal number into Go struct field T.k of type time.Time"},
      {R"({})", [&](FieldReader& r, const json& j) { r.Value(j, "k", Presence::Required); },
       "json: missing required field T.k"},
      {R"({"k":"x"})", [&](FieldReader& r, const json& j) { r.Object(j, "k", "pkg.Rec"); },
       "json: cannot unmarshal string into Go struct field T.k of type pkg.Rec"},
      {R"({"k":[1]})", [&](FieldReader& r, const json& j) { r.Element(j["k"][0], "k", "pkg.Rec"); },
       "json: cannot unmarshal number into Go struct field T.k of type pkg.Rec"},
      {R"({"k":null})", [&](FieldReader& r, const json& j) { r.Text(j, "k", s, Presence::Required); },
       "json: missing required field T.k"},
      {R"({"k":1,"m":true})",
       [&](FieldReader& r, const json& j) {
         // Both members have the wrong kind. The second read must do nothing, so the error still
         // names T.k and not T.m.
         r.Text(j, "k", s);
         r.Int(j, "m", i);
       },
       "json: cannot unmarshal number into Go struct field T.k of type string"},
  };
  for (const auto& c : cases) {
    // A new reader for each case, or the first case's error would stick and hide the rest.
    FieldReader r("T.");
    // The parsed temporary lives until the call returns, which is long enough for the references
    // the callbacks take into it.
    c.read(r, json::parse(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.Err().What(), c.err) << c.text;
    // The same failure must also show through Result, not just through ok and Err.
    EXPECT_FALSE(r.Result());
  }
  // The free functions build the same texts without a reader, from either JSON type, and take the
  // field name as it is given.
  EXPECT_EQ(ValueTypeError(json::array(), "pkg.Rec").What(), "json: cannot unmarshal array into Go value of type pkg.Rec");
  EXPECT_EQ(FieldTypeError(nlohmann::ordered_json(true), "a.b", "int").What(),
            "json: cannot unmarshal bool into Go struct field a.b of type int");
}

TEST(FieldReader, ReadsNestedRecordsAndNamesTheirPath) {
  FieldReader r("T.");
  // A default json is null: the answer is false, yet no error is kept.
  EXPECT_FALSE(r.Whole(json(), "pkg.T"));
  EXPECT_TRUE(r.ok());
  const json j = json::parse(R"({"a":{"b":{"c":1}}})");
  ASSERT_TRUE(r.Whole(j, "pkg.T"));
  const json* a = r.Object(j, "a", "pkg.A");
  ASSERT_NE(a, nullptr);
  // Has the prefix "T.a." and shares r's error slot.
  FieldReader inA = r.In("a");
  std::string c;
  const json* b = inA.Object(*a, "b", "pkg.B");
  ASSERT_NE(b, nullptr);
  // The reader for "b" is a temporary with the prefix "T.a.b."; its error outlives it because the
  // slot is shared with inA and r.
  inA.In("b").Text(*b, "c", c);
  EXPECT_EQ(r.Err().What(), "json: cannot unmarshal number into Go struct field T.a.b.c of type string");
  EXPECT_FALSE(inA.ok());
  int64_t later = 0;
  r.Int(j, "x", later, Presence::Required);  // the nested error stays the first
  EXPECT_EQ(r.Err().What(), "json: cannot unmarshal number into Go struct field T.a.b.c of type string");

  std::vector<std::string> names;
  FieldReader list("T.");
  list.Records(json::parse(R"({"l":[{"n":"a"},null,{"n":"c"}]})"), "l", "pkg.E", [&](FieldReader& in, const json& e) {
    // The entry is added before the read, so the null element, from which nothing is read, leaves
    // an empty name in its place.
    names.emplace_back();
    in.Text(e, "n", names.back());
  });
  EXPECT_TRUE(list.ok());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "", "c"}));
  FieldReader r3("T.");
  // The first element is an empty object and passes; the number 7 fails. The error names the list
  // member and the element type, without an index.
  r3.Records(json::parse(R"({"l":[{},7]})"), "l", "pkg.E", [](FieldReader&, const json&) {});
  EXPECT_EQ(r3.Err().What(), "json: cannot unmarshal number into Go struct field T.l of type pkg.E");
  FieldReader r4("T.");
  // Here the list itself has the wrong kind, so the type in the error carries the "[]" prefix.
  r4.Records(json::parse(R"({"l":{}})"), "l", "pkg.E", [](FieldReader&, const json&) {});
  EXPECT_EQ(r4.Err().What(), "json: cannot unmarshal object into Go struct field T.l of type []pkg.E");
  FieldReader r5("T.");
  // An error inside an element adds the member to the list's path, T.l.n, again without an index.
  r5.Records(json::parse(R"({"l":[{"n":1}]})"), "l", "pkg.E", [&](FieldReader& in, const json& e) { in.Text(e, "n", c); });
  EXPECT_EQ(r5.Err().What(), "json: cannot unmarshal number into Go struct field T.l.n of type string");

  // A reader without a prefix; the error for a whole value names only the type, so no path is
  // needed.
  FieldReader whole;
  EXPECT_FALSE(whole.Whole(json::array(), "pkg.T"));
  EXPECT_EQ(whole.Err().What(), "json: cannot unmarshal array into Go value of type pkg.T");
}

TEST(FieldReader, CanMatchKeysInAnyCaseAndNameNumbersByTheirText) {
  using nlohmann::ordered_json;
  // Both options are on, so one table can cover key matching and number texts.
  const ReaderOptions loose{.any_case = true, .number_literals = true};
  struct Case {
    const char* text;
    const char* want;  // the value read, or the error
  };
  const Case cases[] = {
      {R"({"ID":4})", "4"},
      {R"({"id":2,"ID":1})", "1"},     // every match in the object's order
      {R"({"Id":3,"iD":null})", "3"},  // null keeps what an earlier match gave
      {R"({"iD":"x","id":1})", "json: cannot unmarshal string into Go struct field T.id of type int64"},
      {R"({"id":1.5})", "json: cannot unmarshal number 1.5 into Go struct field T.id of type int64"},
      {R"({"id":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into Go struct field T.id of type int64"},
      {R"({"idx":1})", "0"},
  };
  for (const auto& c : cases) {
    // The ordered type matters: json sorts "ID" before "id", so the second case would end with 2
    // instead of 1.
    OrderedFieldReader r("T.", loose);
    // Starts at 0 so that the "idx" case shows that a longer key is no match and leaves the field
    // alone.
    int64_t id = 0;
    r.Int64(ordered_json::parse(c.text), "id", id);
    // One comparison serves both outcomes: the value as text on success, the error text otherwise.
    EXPECT_EQ(r.ok() ? std::to_string(id) : r.Err().What(), c.want) << c.text;
  }
  // Nested readers keep the options; the default reader keeps the exact key.
  OrderedFieldReader r("T.", loose);
  std::string s;
  // In only extends the path and carries the options over; it looks nothing up, so the object
  // passed to Text is the nested record itself.
  r.In("o").Text(ordered_json::parse(R"({"S":"x"})"), "s", s);
  EXPECT_EQ(s, "x");
  FieldReader exact;
  std::string t = "kept";
  // Without any_case, "S" is not "s"; the member counts as absent and the optional field keeps its
  // value.
  exact.Text(json::parse(R"({"S":"x"})"), "s", t);
  EXPECT_EQ(t, "kept");
}

TEST(FieldReader, LeavesTheFieldUntouchedOnMismatch) {
  FieldReader r;
  std::string s = "before";
  // The reader has no prefix, so the error names the bare key.
  r.Text(json::parse(R"({"k":false})"), "k", s);
  EXPECT_EQ(s, "before");
  EXPECT_EQ(r.Err().What(), "json: cannot unmarshal bool into Go struct field k of type string");
}

}  // namespace
}  // namespace vexo::gojson
