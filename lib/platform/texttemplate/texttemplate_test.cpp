/*
 * Renders small template texts and checks the output or the error text, across the function
 * library, YAML, host lookups, crypto, far dates and the resource limits. Render covers the plain
 * path: it builds a template with NewTemplate, parses the text and executes it under the default
 * limits. Tests that set Limits or a Context, or that run a named template, hold a Template of
 * their own and call Parse before Execute. YAML, lookup and bcrypt behaviour is also checked
 * directly through the functions beneath the templates. There is no shared fixture, but
 * environment variables and the slots for running lookups belong to the whole process.
 */
#include "lib/platform/texttemplate/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/platform/errors/error.h"
#include "lib/platform/lookup/lookup.h"
#include "lib/platform/texttemplate/internal.h"
#include "tests/support/gate.h"

namespace vexo::texttemplate {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The names cloud templates may call.
const char* const kLibraryNames[] = {
    "hello", "ago", "date", "date_in_zone", "date_modify", "dateInZone", "dateModify", "duration", "durationRound",
    "htmlDate", "htmlDateInZone", "must_date_modify", "mustDateModify", "mustToDate", "now", "toDate", "unixEpoch",
    "abbrev", "abbrevboth", "trunc", "trim", "upper", "lower", "title", "untitle", "substr", "repeat", "trimall",
    "trimAll", "trimSuffix", "trimPrefix", "nospace", "initials", "randAlphaNum", "randAlpha", "randAscii",
    "randNumeric", "swapcase", "shuffle", "snakecase", "camelcase", "kebabcase", "wrap", "wrapWith", "contains",
    "hasPrefix", "hasSuffix", "quote", "squote", "cat", "indent", "nindent", "replace", "plural", "sha1sum",
    "sha256sum", "sha512sum", "adler32sum", "toString", "atoi", "int64", "int", "float64", "seq", "toDecimal", "split",
    "splitList", "splitn", "toStrings", "until", "untilStep", "add1", "add", "sub", "div", "mod", "mul", "randInt",
    "add1f", "addf", "subf", "divf", "mulf", "biggest", "max", "min", "maxf", "minf", "ceil", "floor", "round", "join",
    "sortAlpha", "default", "empty", "coalesce", "all", "any", "compact", "mustCompact", "fromJson", "toJson",
    "toPrettyJson", "toRawJson", "mustFromJson", "mustToJson", "mustToPrettyJson", "mustToRawJson", "ternary",
    "deepCopy", "mustDeepCopy", "typeOf", "typeIs", "typeIsLike", "kindOf", "kindIs", "deepEqual", "env", "expandenv",
    "getHostByName", "base", "dir", "clean", "ext", "isAbs", "osBase", "osClean", "osDir", "osExt", "osIsAbs",
    "b64enc", "b64dec", "b32enc", "b32dec", "tuple", "list", "dict", "get", "set", "unset", "hasKey", "pluck", "keys",
    "pick", "omit", "merge", "mergeOverwrite", "mustMerge", "mustMergeOverwrite", "values", "append", "push",
    "mustAppend", "mustPush", "prepend", "mustPrepend", "first", "mustFirst", "rest", "mustRest", "last", "mustLast",
    "initial", "mustInitial", "reverse", "mustReverse", "uniq", "mustUniq", "without", "mustWithout", "has", "mustHas",
    "slice", "mustSlice", "concat", "dig", "chunk", "mustChunk", "bcrypt", "htpasswd", "genPrivateKey",
    "derivePassword", "buildCustomCert", "genCA", "genCAWithKey", "genSelfSignedCert", "genSelfSignedCertWithKey",
    "genSignedCert", "genSignedCertWithKey", "encryptAES", "decryptAES", "randBytes", "uuidv4", "semver",
    "semverCompare", "fail", "regexMatch", "mustRegexMatch", "regexFindAll", "mustRegexFindAll", "regexFind",
    "mustRegexFind", "regexReplaceAll", "mustRegexReplaceAll", "regexReplaceAllLiteral", "mustRegexReplaceAllLiteral",
    "regexSplit", "mustRegexSplit", "regexQuoteMeta", "urlParse", "urlJoin"};

// The name "current" appears in every position the error checks expect, such as "template:
// current:2:". Both function maps must be added before Parse, because Parse itself rejects a name
// it does not know.
Template NewTemplate() {
  Template t("current");
  t.Funcs(GenericFuncMap());
  t.Funcs(YamlFuncMap());
  return t;
}

// Parse errors and execution errors come back through the same Result, so a caller that expects a
// failure has to look at the message to tell which stage refused the text. Without data the
// template's dot is a nil Value.
errors::Result<std::string> Render(std::string_view text, const Value& data = Value()) {
  Template t = NewTemplate();
  if (auto p = t.Parse(text); !p) return errors::Fail(p.error());
  return t.Execute(data);
}

// The directory is fixed when the test is built. A file that cannot be opened gives an empty
// string and no error, so a wrong path shows up later as a mismatch.
std::string ReadTestdata(const std::string& name) {
  auto path = std::filesystem::path(VEXO_TESTDATA_DIR) / name;
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(FunctionNames, EveryLibraryNameParsesAndUnknownNamesFail) {
  // Pins the size of the table, so a name lost while editing the list is noticed instead of
  // quietly going unchecked.
  ASSERT_EQ(std::size(kLibraryNames), 211u);
  FuncMap generic = GenericFuncMap();
  for (const char* name : kLibraryNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(generic.count(name), 1u);
    Template t = NewTemplate();
    // The text is parsed and not executed, so functions that need arguments can be named without
    // any. The lookup of the name is what can fail here.
    EXPECT_TRUE(t.Parse(std::string("{{ if false }}{{ ") + name + " }}{{ end }}"));
  }
  // These two come from YamlFuncMap and not from the generic map, which is why they are missing
  // from the table above and get their own loop.
  for (const char* name : {"toYaml", "fromYaml"}) {
    Template t = NewTemplate();
    EXPECT_TRUE(t.Parse(std::string("{{ ") + name + " \"a: 1\" }}")) << name;
  }
  Template t = NewTemplate();
  // The newline after "ok" puts the unknown call on the second line, which proves that the
  // reported line is counted and not just the first.
  auto r = t.Parse("ok\n{{ range .x }}{{ nosuchFunction . }}{{ end }}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "template: current:2: function \"nosuchFunction\" not defined");
  // Without the library even its names are unknown.
  Template bare("current");
  EXPECT_FALSE(bare.Parse("{{ upper \"x\" }}"));
  // printf and len are built into the template language itself, so they parse without any Funcs
  // call.
  EXPECT_TRUE(bare.Parse("{{ printf \"%d\" 1 | len }}"));
}

// A variable whose name contains a word such as PASSWORD, TOKEN, SECRET, KEY or PASSWD reads as
// empty, in upper or lower case. The template gets no error, so a withheld variable looks the same
// as an unset one. Both env and expandenv have to apply the rule, in the "$NAME" and the "${NAME}"
// form.
TEST(Environment, SecretsNeverReachTheOutput) {
  setenv("VEXO_TT_PLAIN", "visible", 1);
  setenv("DEVICE_DEFAULT_PASSWORD", "pw-default", 1);
  setenv("VEXO_TT_API_TOKEN", "tok", 1);
  setenv("vexo_tt_client_secret", "sec", 1);
  setenv("VEXO_TT_SSH_KEY", "key", 1);
  setenv("VEXO_TT_DB_PASSWD", "pw", 1);
  // The five withheld variables leave five empty fields, hence the six bars between "visible" and
  // "a=". In the last field the two spaces before the final "$" are the ones that stood around the
  // vanished "$$".
  auto r = Render(
      "{{ env \"VEXO_TT_PLAIN\" }}|{{ env \"DEVICE_DEFAULT_PASSWORD\" }}|{{ env \"VEXO_TT_API_TOKEN\" }}|"
      "{{ env \"vexo_tt_client_secret\" }}|{{ env \"VEXO_TT_SSH_KEY\" }}|{{ env \"VEXO_TT_DB_PASSWD\" }}|"
      "{{ expandenv \"a=$VEXO_TT_PLAIN b=${DEVICE_DEFAULT_PASSWORD} c=$VEXO_TT_API_TOKEN d=${vexo_tt_client_secret} $$ $\" }}");
  ASSERT_TRUE(r) << r.error().What();
  // "$$" names the shell's own "$" variable, which is unset; a lone trailing "$" stays.
  EXPECT_EQ(*r, "visible||||||a=visible b= c= d=  $");
}

TEST(Limits, RecursionAndHugeOutputsFailInsteadOfExhaustingMemory) {
  // Recursion through "template" stops at a fixed depth.
  const char* rec = "{{ define \"r\" }}{{ if gt . 0 }}{{ template \"r\" (sub . 1) }}{{ end }}{{ end }}{{ template \"r\" .n }}";
  // The template calls itself with n, n - 1 and so on down to 0, which makes n + 1 nested calls.
  // Here that is kMaxTemplateDepth + 6, past the limit.
  Map deep{{"n", Value::Int(kMaxTemplateDepth + 5)}};
  auto r = Render(rec, Value(deep));
  ASSERT_FALSE(r);
#if defined(__SANITIZE_ADDRESS__) || defined(VEXO_ASAN_BUILD)
  // Instrumented frames are several times larger, so the stack budget can end the
  // recursion before the depth limit does; either way it fails cleanly.
  EXPECT_THAT(r.error().What(), AnyOf(HasSubstr("exceeded maximum template depth (1000)"),
                                      HasSubstr("template nesting exceeds the stack budget")));
#else
  // With n one below the limit the calls from n down to 0 number exactly kMaxTemplateDepth, and
  // that must still render. The check is left out of instrumented builds, where the stack budget
  // may run out first.
  Map ok{{"n", Value::Int(kMaxTemplateDepth - 1)}};
  EXPECT_TRUE(Render(rec, Value(ok)));
  EXPECT_THAT(r.error().What(), HasSubstr("exceeded maximum template depth (1000)"));
#endif

  // Deep nesting fails to parse instead of overflowing the stack.
  for (int n : {5000, 100000}) {
    // One Template takes both texts, so the second Parse also shows that a failed Parse leaves the
    // object usable.
    Template t = NewTemplate();
    auto p = t.Parse("{{ " + std::string(static_cast<size_t>(n), '(') + "1" + std::string(static_cast<size_t>(n), ')') + " }}");
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().What(), HasSubstr("max expression depth exceeded"));
    // The blocks are never closed. The expected message is still the one about depth, so the check
    // has to act on the way down, before the parser reaches the end of the text and misses the
    // "end" actions.
    std::string ifs;
    for (int i = 0; i < n; ++i) ifs += "{{ if 1 }}";
    auto q = t.Parse(ifs);
    ASSERT_FALSE(q);
    EXPECT_THAT(q.error().What(), HasSubstr("max expression depth exceeded"));
  }
  // Moderate nesting stays legal, so the depth check cannot be tightened below 200 parentheses
  // without failing here.
  EXPECT_TRUE(Render("{{ " + std::string(200, '(') + "1" + std::string(200, ')') + " }}"));

  struct Case {
    const char* tmpl;
    bool ok;
  };
  // Lists are bounded by their number of elements, not by the span of the range: 0 to 2000000000
  // in steps of 20000 gives exactly 100000 elements and passes, while 60000 + 60000 from concat
  // does not. The chained repeat fails because 1000 * 1000 * 1000 characters are too many although
  // each factor is small. A printf width far too large for Go's fmt leaves a short error note in
  // the text and so succeeds, but a width of 999999 applied to each of 1000 elements would need
  // about a billion characters.
  const Case cases[] = {
      {"{{ until 100000 | len }}", true},
      {"{{ until 100001 | len }}", false},
      {"{{ until -100001 | len }}", false},
      {"{{ untilStep 0 2000000000 1 | len }}", false},
      {"{{ untilStep 0 2000000000 20000 | len }}", true},
      {"{{ seq 1 100000000 }}", false},
      {"{{ seq 100000000 }}", false},
      {"{{ repeat 100000000 \"x\" }}", false},
      {"{{ repeat 1000 \"x\" | repeat 1000 | repeat 1000 }}", false},
      {"{{ indent 100000000 \"a\" }}", false},
      {"{{ randAlphaNum 1000000000 }}", false},
      {"{{ printf \"%2000000000d\" 1 | len }}", true},
      {"{{ printf \"%999999v\" (until 1000) | len }}", false},
      {"{{ printf \"%.999999f\" 1.5 | len }}", true},
      {"{{ concat (until 60000) (until 60000) | len }}", false},
      {"{{ concat (until 50000) (until 50000) | len }}", true},
  };
  for (const auto& c : cases) {
    auto res = Render(c.tmpl);
    // The error text is added only for a failed render, since reading error() makes sense only
    // then.
    EXPECT_EQ(static_cast<bool>(res), c.ok) << c.tmpl << " " << (res ? "" : res.error().What());
  }
}

// A verb that does not fit its operand does not fail the render. It writes Go's note into the
// text, such as "%!d(string=a)", and the remaining operands are still formatted.
TEST(Printf, RunesQuotingAndOperandsAsGo) {
  // With %q a number is a character: 97 gives 'a', and -1, which is no code point, gives the
  // replacement character. %#U adds the character only when it is printable, so 10 yields just
  // "U+000A". A "*" takes its width from the operands, so 3 and 7 give "  7". 2.25 is exact in
  // binary and rounds to the even digit, 2.2. Map keys print in sorted order.
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {R"({{ printf "%q|%q|%q" 97 233 -1 }})", "'a'|'\xC3\xA9'|'\xEF\xBF\xBD'"},
      {R"({{ printf "%+q|%+q|%+q" "h\u00e9llo" 233 128512 }})", R"("h\u00e9llo"|'\u00e9'|'\U0001f600')"},
      {R"({{ printf "%#U|%#U|%#U|%U" 97 128512 10 97 }})", "U+0061 'a'|U+1F600 '\xF0\x9F\x98\x80'|U+000A|U+0061"},
      {R"({{ printf "%c%c|%x|%X" 72 105 "hi" 255 }})", "Hi|6869|FF"},
      {R"({{ printf "%[2]s-%[1]s" "a" "b" }}|{{ printf "%*d|%-*d|" 3 7 3 8 }})", "b-a|  7|8  |"},
      {R"({{ printf "%d" (list 1 "a" nil) }})", "[1 %!d(string=a) <nil>]"},
      {R"({{ printf "%s|%w|%+v|%s" nil "x" 5 (int64 5) }})", "%!s(<nil>)|%!w(string=x)|5|%!s(int64=5)"},
      {R"({{ printf "%T|%T|%T" (list) (int64 3) (dict) }})", "[]interface {}|int64|map[string]interface {}"},
      {R"({{ printf "%v|%5.1f|%q" (dict "a" 1.5 "b" (list "x")) 2.25 (list "a" 1) }})",
       "map[a:1.5 b:[x]]|  2.2|[\"a\" '\\x01']"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.tmpl);
    ASSERT_TRUE(r) << c.tmpl << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.tmpl;
  }
}

TEST(Yaml, FromYamlGivesTheErrorMapOnRepeatedKeysAndNilOnANullDocument) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {R"({{ fromYaml "a: 1\na: 2" | toJson }})",
       R"({"Error":"yaml: unmarshal errors:\n  line 2: mapping key \"a\" already defined at line 1"})"},
      {R"({{ fromYaml "{a: 1, \"a\": 2, a: 3}" | toJson }})",
       R"({"Error":"yaml: unmarshal errors:\n  line 1: mapping key \"a\" already defined at line 1\n  line 1: mapping key \"a\" already defined at line 1\n  line 1: mapping key \"a\" already defined at line 1"})"},
      // A repeat in a nested mapping drops that mapping; its siblings stay.
      {R"({{ fromYaml "b: 3\nn:\n  x: 1\n  x: 2\nl: [{k: 1, k: 1}, 2]" | toJson }})",
       R"({"Error":"yaml: unmarshal errors:\n  line 4: mapping key \"x\" already defined at line 3\n  line 5: mapping key \"k\" already defined at line 5","b":3,"l":[2]})"},
      {R"({{ fromYaml "~" | toJson }}|{{ fromYaml "null" | toJson }}|{{ fromYaml "~" | len }}|{{ fromYaml "null" }})",
       "null|null|0|map[]"},
      {R"({{ deepEqual (fromYaml "~") (dict) }}|{{ deepEqual (fromYaml "~") (fromYaml "null") }}|{{ toYaml (fromYaml "~") }})",
       "false|true|{}"},
      {R"({{ fromYaml "" | toJson }}|{{ fromYaml "# only a comment" | toJson }})", "{}|{}"},
      {R"({{ fromYaml "~: a\nnull: b\n\"~\": c\nk: 1" | toJson }})", R"({"k":1,"~":"c"})"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.tmpl);
    ASSERT_TRUE(r) << c.tmpl << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.tmpl;
  }
  // Reading a nil map works, as the len case shows, but writing to it fails as it does in Go. A
  // template that wants to add keys needs a real map.
  auto nil = Render(R"({{ $m := fromYaml "~" }}{{ set $m "k" 1 }})");
  ASSERT_FALSE(nil);
  EXPECT_THAT(nil.error().What(), HasSubstr("assignment to entry in nil map"));
  // DecodeYAML finds the same repeats as fromYaml but returns them as an error, where fromYaml
  // places the text under the "Error" key of its result.
  auto dup = DecodeYAML("a: 1\nb:\n  c: 1\n  c: 2");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().What(), "yaml: unmarshal errors:\n  line 4: mapping key \"c\" already defined at line 3");
}

TEST(Network, GetHostByNameGivesTheFirstAddressAndFailsOnlyWhenTheLookupFails) {
  auto local = Render(R"({{ getHostByName "localhost" }})");
  ASSERT_TRUE(local) << local.error().What();
  // Which loopback address comes first depends on how the machine resolves the name, so either
  // family is accepted.
  EXPECT_THAT(*local, AnyOf("127.0.0.1", "::1"));
  auto literal = Render(R"({{ getHostByName "127.0.0.1" }})");
  ASSERT_TRUE(literal) << literal.error().What();
  EXPECT_EQ(*literal, "127.0.0.1");
  // A failed lookup fails the template with the lookup's own reason.
  struct Bad {
    const char* tmpl;
    const char* want;
  };
  // The top-level domain "invalid" is reserved and does not resolve. The reason after the last
  // colon differs between resolvers, so the expected text stops there. An empty name has a fixed
  // reason and is matched in full.
  for (const Bad& c : {Bad{R"({{ getHostByName "no-such-host.invalid" }})",
                           "error calling getHostByName: lookup no-such-host.invalid: "},
                       Bad{R"({{ getHostByName "" }})", "error calling getHostByName: lookup : no such host"}}) {
    auto r = Render(c.tmpl);
    ASSERT_FALSE(r) << c.tmpl;
    EXPECT_THAT(r.error().What(), HasSubstr(c.want)) << c.tmpl;
    // In Go, a random pick from an empty list panics with a message that names Intn. A lookup
    // without addresses must report its own reason and not that text.
    EXPECT_THAT(r.error().What(), Not(HasSubstr("Intn"))) << c.tmpl;
  }
  // The length is given explicitly because a view built from the literal alone would end at the
  // NUL. The name must not be cut there and resolved as localhost; it fails, and the message shows
  // only the part before the NUL.
  auto nul = internal::LookupFirstHost(std::string_view("localhost\0x", 11), std::chrono::milliseconds(1000));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().What(), "lookup localhost: no such host");
  // A resolver can succeed and still return no addresses. There is no first address to give then,
  // so the result has to become an error.
  auto none = [](const std::string&, const std::string&) -> lookup::Result { return lookup::Addresses{}; };
  auto empty = internal::LookupFirstHost("cam.example", std::chrono::milliseconds(1000), none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "lookup cam.example: no such host");
  // An error from the resolver is passed on word for word, with no second "lookup" prefix in front
  // of it.
  auto refused = [](const std::string& host, const std::string&) -> lookup::Result {
    return errors::Fail(errors::Error::New("lookup " + host + ": server misbehaving"));
  };
  auto reason = internal::LookupFirstHost("cam.example", std::chrono::milliseconds(1000), refused);
  ASSERT_FALSE(reason);
  EXPECT_EQ(reason.error().What(), "lookup cam.example: server misbehaving");
}

TEST(Network, AHangingLookupFailsAfterTheWaitAndLookupsInFlightAreBounded) {
  using namespace std::chrono_literals;
  // Shared with the lookup threads, which may outlive this test's frame.
  struct Hung {
    // Holds every hanging resolver until the test lets go.
    support::Gate release;
    // Opened by the last of the four resolvers to finish, so the test has one event to wait for.
    support::Gate all_finished;
    // Counted before the resolver blocks, which proves that its thread really ran and occupies a
    // slot.
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
  };
  auto hung = std::make_shared<Hung>();
  // The lambda captures the shared pointer by value. Each copy kept by a lookup thread therefore
  // keeps the gates and counters alive, even if the test returns early.
  auto hang = [hung](const std::string&, const std::string&) -> lookup::Result {
    ++hung->entered;
    (void)hung->release.Wait();
    // The increment is atomic and its result is compared directly, so exactly one thread sees 4
    // and opens the gate.
    if (++hung->finished == 4) hung->all_finished.Open();
    return lookup::Addresses{*lookup::FromText("192.0.2.1")};
  };
  auto answer = [](const std::string&, const std::string&) -> lookup::Result {
    return lookup::Addresses{*lookup::FromText("127.0.0.1")};
  };
  // Shows that the quick resolver succeeds while slots are free. A later refusal of the same
  // resolver can then only come from the number of lookups in flight.
  ASSERT_EQ(internal::LookupFirstHost("x", 1000ms, answer), "127.0.0.1");
  // Four lookups hang past their wait; while they run, a fifth is refused at
  // once. A lookup whose wait ends before its thread runs never asks its
  // resolver (and gives its share back), so the wait is long enough for a
  // thread to start on a busy machine, not a few milliseconds.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(internal::LookupFirstHost("x", 500ms, hang));
  // The refusal below depends on four occupied slots. If fewer threads had started, its failure
  // would be misleading, so the test stops here with its own message.
  ASSERT_EQ(hung->entered.load(), 4) << "a hanging lookup's thread did not start within its wait";
  auto refused = internal::LookupFirstHost("x", 1000ms, answer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "lookup x: too many lookups in flight");
  hung->release.Open();
  ASSERT_TRUE(hung->all_finished.Wait(5s));
  // The slots come back once the hung lookups end.
  errors::Result<std::string> again = errors::Fail(errors::Error::New("not yet"));
  // The finished counter rises inside the resolver, shortly before its thread hands the slot back.
  // A lookup made right after the gate opens may therefore still be refused, so it is tried up to
  // 100 times with 10 ms between attempts.
  for (int i = 0; i < 100 && !again; ++i) {
    again = internal::LookupFirstHost("x", 1000ms, answer);
    if (!again) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(*again, "127.0.0.1");
}

// A template's set writes into the caller's own map. Callers that render the same data twice will
// see keys added by the first render.
TEST(Data, MapsAreSharedWithTheCaller) {
  auto m = std::make_shared<Map>();
  (*m)["arch"] = Value("aarch64");
  Value root = Value::SharedMap(m);
  // Assigning to $_ swallows the map that set returns, which would otherwise be printed. The key
  // "seen" can be read in the same render right after it is set.
  auto r = Render("{{ $_ := set . \"seen\" true }}{{ .arch }}{{ .seen }}", root);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, "aarch64true");
  ASSERT_EQ(m->count("seen"), 1u);
  EXPECT_TRUE((*m)["seen"].AsBool());
}

TEST(Yaml, WritesBlockStyleAndReadsMappingsWithoutFailing) {
  EXPECT_EQ(ToYAML(Value(Map{{"a", Value::Int(1)}})), "a: 1");
  Map nested{{"env", Value(List{Value("A=1"), Value("8080"), Value("yes")})}, {"m", Value(Map{{"k", Value()}})}};
  // "8080" and "yes" are quoted because as plain scalars they could be read back as a number and a
  // truth value. "A=1" cannot be mistaken for another type and stays plain. The text ends without
  // a newline.
  EXPECT_EQ(ToYAML(Value(nested)), "env:\n    - A=1\n    - \"8080\"\n    - \"yes\"\nm:\n    k: null");

  // FromYAML has no error return. A text that cannot be read gives a map with the single key
  // "Error", so callers have to look for that key.
  Value bad = FromYAML("list: [1, 2");
  ASSERT_EQ(bad.kind(), Kind::Map);
  ASSERT_EQ(bad.AsMap().size(), 1u);
  EXPECT_EQ(bad.AsMap().begin()->first, "Error");
  EXPECT_EQ(FromYAML("").AsMap().size(), 0u);
  // A list is valid YAML but not a mapping, so it too ends up as an "Error" entry, unlike the
  // empty text, which gives an empty map.
  EXPECT_EQ(FromYAML("- a").AsMap().count("Error"), 1u);

  // Plain scalars get their type from their look, so 8080 is an int and 0.5 a float, while the
  // quotes around "12" keep it a string.
  Value v = FromYAML("port: 8080\nname: cam\nratio: 0.5\nok: true\nnone: ~\nlist: [a, 1]\nquoted: \"12\"");
  const Map& m = v.AsMap();
  EXPECT_EQ(m.at("port").type(), GoType::Int);
  EXPECT_EQ(m.at("ratio").type(), GoType::Float64);
  EXPECT_EQ(m.at("ok").type(), GoType::Bool);
  EXPECT_TRUE(m.at("none").IsNil());
  EXPECT_EQ(m.at("quoted").type(), GoType::String);
  EXPECT_EQ(Print(m.at("list")), "[a 1]");
  // A round trip keeps texts that look like other types as texts.
  EXPECT_EQ(ToYAML(FromYAML(ToYAML(v))), ToYAML(v));
}

TEST(Manifest, RealisticEdgeManifestRendersAndReadsBack) {
  Map data{{"arch", Value("aarch64")}, {"env", Value("prod")}, {"hostname", Value("axis-ACCC8E010203")}};
  auto r = Render(ReadTestdata("manifest.tmpl"), Value(data));
  ASSERT_TRUE(r) << r.error().What();
  // The comparison covers every byte, so a change in whitespace or indentation also fails. The
  // golden text has to be updated together with the template.
  EXPECT_EQ(*r, ReadTestdata("manifest.golden"));

  // Reading the output back shows that it is valid YAML with the expected structure, which
  // matching text alone would not prove.
  auto doc = DecodeYAML(*r);
  ASSERT_TRUE(doc) << doc.error().What();
  const Value& device = doc->AsMap().at("device");
  const Map& apps = device.AsMap().at("acap-yaml").AsMap().at("applications").AsMap();
  EXPECT_EQ(apps.size(), 5u);
  const Map& vision = apps.at("vision-core").AsMap();
  EXPECT_EQ(vision.at("version").AsString(), "2.4.*");
  EXPECT_TRUE(vision.at("restart-on-env-change").AsBool());
  EXPECT_EQ(Print(vision.at("environment").AsList().at(4)), "PORT=8080");
  // Print uses Go's map format with sorted keys, so sensitivity comes before zones regardless of
  // their order in the document.
  EXPECT_EQ(Print(vision.at("settings").AsMap().at("global")), "map[sensitivity:7 zones:[entrance parking]]");
}

TEST(Crypto, InteroperatesWithTheReferenceImplementation) {
  // A hash made by the reference library, and the classic test vector.
  EXPECT_TRUE(internal::BcryptVerify("camera-pass", "$2a$10$NLawwm29z2q90t4G7oC3GuSpyFLenEocJRG.CUoMEZlh3W.q86IHW"));
  // The password differs from the accepted one only in the case of its last letter, so a verifier
  // that accepted everything would fail here.
  EXPECT_FALSE(internal::BcryptVerify("camera-pasS", "$2a$10$NLawwm29z2q90t4G7oC3GuSpyFLenEocJRG.CUoMEZlh3W.q86IHW"));
  EXPECT_TRUE(internal::BcryptVerify("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  // A bcrypt hash contains a fresh random salt, so two renders differ and the output cannot be
  // compared with a fixed text. It is verified against the password instead.
  auto h = Render("{{ bcrypt \"s3cret\" }}");
  ASSERT_TRUE(h);
  EXPECT_TRUE(internal::BcryptVerify("s3cret", *h)) << *h;

  // The ciphertext is a constant and not the output of encryptAES. A change that altered
  // encryption and decryption in the same way would pass a round trip but fails here.
  auto d = Render("{{ decryptAES \"k3y\" \"adYwMXVuwp3ikDvsvUcw2GqZp43FBsOTn11FtDrWVbc=\" }}");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "hello camera");
  // Eight base64 characters hold at most six bytes, less than one 16-byte AES block, so there is
  // nothing to decrypt and the render fails.
  auto bad = Render("{{ decryptAES \"k3y\" \"c2hvcnQ=\" }}");
  EXPECT_FALSE(bad);

  // The CA lives only in a template variable and just the leaf certificate is printed. Its
  // arguments are the common name, the IP addresses, the DNS names, the days of validity and the
  // signing CA.
  auto c = Render(
      "{{ $ca := genCA \"vexo-ca\" 30 }}{{ $c := genSignedCert \"cam.local\" (list \"127.0.0.1\") (list \"cam.local\") 7 $ca }}"
      "{{ $c.Cert }}");
  ASSERT_TRUE(c) << c.error().What();
  // The BIO reads straight from the rendered string without copying it, so that string must stay
  // alive until parsing is done. The parsed certificate does not depend on the BIO, which can be
  // freed at once.
  BIO* bio = BIO_new_mem_buf(c->data(), static_cast<int>(c->size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  char cn[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "cam.local");
  char issuer[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_issuer_name(x), NID_commonName, issuer, sizeof issuer);
  EXPECT_STREQ(issuer, "vexo-ca");
  // OpenSSL returns 1 for a match, 0 for none and a negative number for an error. Comparing with 1
  // keeps an error from counting as a match.
  EXPECT_EQ(X509_check_host(x, "cam.local", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  // Zero means that the certificate is no CA, so the leaf cannot be used to sign others.
  EXPECT_EQ(X509_check_ca(x), 0);
  // The checks since the null test are EXPECTs, which do not leave the function, so the
  // certificate is freed even when one of them fails.
  X509_free(x);
}

TEST(Errors, RuntimeFailuresNameTheActionAndLeaveNoOutput) {
  Template t = NewTemplate();
  // The failing call sits on the third line after two spaces, "{{" and one more space. Columns
  // count from zero, so its position is 3:5, and the message names the inner template because that
  // is the one running.
  ASSERT_TRUE(t.Parse("partial\n{{ define \"inner\" }}\n  {{ fail \"boom\" }}{{ end }}{{ template \"inner\" }}"));
  // The text "partial" has already been rendered when the call fails, but the Result carries only
  // the error, so a caller cannot use half a document by accident.
  auto r = t.Execute(Value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "template: current:3:5: executing \"inner\" at <fail \"boom\">: error calling fail: boom");
  auto e = t.ExecuteTemplate("missing", Value());
  EXPECT_FALSE(e);
}

// Times a nanosecond count cannot hold: the gap to now saturates and UnixNano wraps, as in Go.
TEST(Dates, FarTimesSaturateOrWrapInsteadOfOverflowing) {
  // An int64 of nanoseconds ends at 9223372036854775807, which is 2562047h47m16.854775807s, the
  // value that far gaps stick to. UnixNano wraps instead: 2262-04-12 is 9223372800 seconds after
  // 1970, and that many nanoseconds minus 2^64 gives -9223371273709551616. One day earlier still
  // fits and comes out unchanged.
  const struct {
    const char* tmpl;
    const char* out;
  } cases[] = {
      {R"({{ toDate "2006-01-02" "0001-01-01" | ago }})", "2562047h47m16.854775807s"},
      {R"({{ toDate "2006-01-02" "1012-03-04" | ago }})", "2562047h47m16.854775807s"},
      {R"({{ toDate "2006-01-02" "9999-12-31" | ago }})", "-2562047h47m16.854775808s"},
      {R"({{ (toDate "2006-01-02T15:04:05Z07:00" "1000-01-01T00:00:00Z").UnixNano }})", "6283264147419103232"},
      {R"({{ (toDate "2006-01-02T15:04:05Z07:00" "2262-04-12T00:00:00Z").UnixNano }})", "-9223371273709551616"},
      {R"({{ (toDate "2006-01-02T15:04:05Z07:00" "2262-04-11T00:00:00Z").UnixNano }})", "9223286400000000000"},
  };
  for (const auto& c : cases) {
    auto out = Render(c.tmpl);
    ASSERT_TRUE(out) << c.tmpl << ": " << out.error().What();
    EXPECT_EQ(*out, c.out) << c.tmpl;
  }
}

TEST(Limits, HostileTemplatesFailWithTheLimitTheyPass) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::string want;  // in the error, or in the output when ok
    // True for the cases that render although a bound was hit, as fromYaml puts the YAML limits
    // into its "Error" entry instead of failing.
    bool ok = false;
  };
  // Small texts reach large amounts of work in different ways. The template that calls itself
  // twice down to level 20 makes 2^21 - 1 calls, about two million. Forty rounds of list $l $l
  // cost little to build, as both entries share one list, but printing visits 2^40 leaves.
  // Comparing such a list with itself keeps no new values, so the step budget ends it. With
  // deepCopy either budget may run out first, hence the loose "exceeded". Sharing alone is legal:
  // three keys may hold one map, as long as none contains itself.
  const Case cases[] = {
      {"endless loop", "{{range until 100000}}{{range until 100000}}{{end}}{{end}}",
       "template: step budget of 1000000 exceeded"},
      {"template calls", "{{define \"a\"}}{{if lt . 20}}{{template \"a\" (add1 .)}}{{template \"a\" (add1 .)}}{{end}}{{end}}"
                         "{{template \"a\" 0}}",
       "template: step budget of 1000000 exceeded"},
      {"append", "{{$l := list}}{{range until 80}}{{$l = append $l (repeat 16000000 \"a\")}}{{end}}",
       "template: value budget of 8 MiB exceeded"},
      {"strings kept in a list", "{{$l := list}}{{range until 80}}{{$l = append $l (repeat 1000000 \"a\")}}{{end}}",
       "template: value budget of 8 MiB exceeded"},
      {"map grown by set", "{{$m := dict}}{{range $i := until 100000}}{{$_ := set $m (printf \"k%d\" $i) \"v\"}}{{end}}",
       "template: value budget of 8 MiB exceeded"},
      {"split into runes", "{{ splitList \"\" (repeat 3000000 \"a\") | len }}", "template: value budget of 8 MiB exceeded"},
      {"json tree", "{{ fromJson (printf \"[%s1]\" (repeat 1000000 \"1,\")) }}", "template: value budget of 8 MiB exceeded"},
      {"printf width", "{{ printf \"%9000000d\" 1 | len }}", "template: value budget of 8 MiB exceeded"},
      {"values nested deep", "{{$l := list}}{{range until 1000}}{{$l = list $l}}{{end}}",
       "template: values nest deeper than 100 levels"},
      {"deep JSON", "{{ fromJson (printf \"%s%s\" (repeat 150 \"[\") (repeat 150 \"]\")) }}",
       "template: values nest deeper than 100 levels"},
      {"a map holding itself", "{{$m := dict}}{{$_ := set $m \"a\" $m}}{{$m}}", "error calling set: a map cannot hold itself"},
      {"merged into itself", "{{$m := dict \"a\" (dict)}}{{$_ := merge $m (dict \"a\" (dict \"x\" $m))}}",
       "error calling merge: a map cannot hold itself"},
      {"a shared map is no cycle", "{{$m := dict \"a\" (dict)}}{{$_ := merge $m (dict \"b\" $m.a)}}{{$_ := set $m \"c\" $m.a}}{{len $m}}",
       "3", true},
      {"a shared list printed", "{{$l := list 1}}{{range until 40}}{{$l = list $l $l}}{{end}}{{$l}}",
       "template: value budget of 8 MiB exceeded"},
      {"a shared list compared", "{{$l := list 1}}{{range until 40}}{{$l = list $l $l}}{{end}}{{deepEqual $l (deepCopy $l)}}",
       "exceeded"},
      {"a shared list compared with itself", "{{$l := list 1}}{{range until 40}}{{$l = list $l $l}}{{end}}{{deepEqual $l $l}}",
       "template: step budget of 1000000 exceeded"},
      {"rendered text", "junk: [{{range until 330}}{{repeat 10000 \"1,\"}}{{end}}1]",
       "template: rendered text exceeds the limit of 2 MiB"},
      {"dense fromYaml", "{{ (fromYaml (printf \"a: [%s1]\" (repeat 100000 \"1,\"))).Error }}",
       "yaml: document exceeds the limit of", true},
      {"deep fromYaml", "{{ (fromYaml (repeat 100000 \"[\")).Error }}", "yaml: document nests deeper than 64 levels", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Render(c.tmpl);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_THAT(*r, HasSubstr(c.want));
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().What(), HasSubstr(c.want));
      // A limit's failure says so (the same text fails again); a function's own does not.
      const bool byLimit = c.want.find("error calling") == std::string::npos;
      // LimitError separates a render stopped by its bounds from one in which a function refused
      // its arguments. The table tells the two apart by the words "error calling", so new cases
      // need to keep to that wording.
      EXPECT_EQ(r.error().As<LimitError>() != nullptr, byLimit);
    }
  }
}

// Each bound at its edge: the limit itself is allowed, one past it is not, and a
// loop that only builds and drops large values still pays for the work.
TEST(Limits, EachBoundAllowsItsLimitAndRefusesOneMore) {
  Limits fewSteps;
  // Over 2000 passes this allows five steps each. The loop with small strings stays within it,
  // while twenty steps per pass would come to 40000.
  fewSteps.steps = 10000;
  struct Case {
    const char* name;
    std::string tmpl;
    Limits limits;
    std::string want;  // the error; empty when the render passes
  };
  // Two strings of 1048576 bytes make exactly 2 MiB, so a single added "x" goes over the limit.
  const std::string twoMiB = "{{range until 2}}{{repeat 1048576 \"a\"}}{{end}}";
  // The empty list it starts from is already one level, so 99 wraps give a depth of 100 and 100
  // wraps give 101.
  auto nested = [](int wraps) {
    return "{{$l := list}}{{range until " + std::to_string(wraps) + "}}{{$l = list $l}}{{end}}{{len $l}}";
  };
  // Each pair of brackets is one level and there is no starting list, so the number passed in is
  // the depth itself.
  auto json = [](int levels) {
    return "{{ fromJson (printf \"%s%s\" (repeat " + std::to_string(levels) + " \"[\") (repeat " +
           std::to_string(levels) + " \"]\")) | len }}";
  };
  const Case cases[] = {
      {"rendered text of exactly the limit", twoMiB, Limits{}, ""},
      {"rendered text one byte past it", twoMiB + "x", Limits{}, "template: rendered text exceeds the limit of 2 MiB"},
      {"a list nested 100 deep", nested(99), Limits{}, ""},
      {"a list nested 101 deep", nested(100), Limits{}, "template: values nest deeper than 100 levels"},
      {"JSON nested 100 deep", json(100), Limits{}, ""},
      {"JSON nested 101 deep", json(101), Limits{}, "template: values nest deeper than 100 levels"},
      // Each pass builds and drops 20 KB: within the memory budget all along,
      // but some twenty steps of work each.
      {"a loop building small values", "{{range until 2000}}{{$_ := repeat 100 \"a\"}}{{end}}", fewSteps, ""},
      {"a loop building large values", "{{range until 2000}}{{$_ := repeat 20000 \"a\"}}{{end}}", fewSteps,
       "template: step budget of 10000 exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits l = c.limits;
    // Zero switches the deadline off, so only the bound under test can end the render.
    l.deadline = std::chrono::milliseconds(0);  // wall time depends on the machine's load
    Template t = NewTemplate();
    ASSERT_TRUE(t.Parse(c.tmpl));
    auto r = t.Execute(Value(), Context::Background(), l);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().What();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.want);
    }
  }
  // The text of exactly the limit is all there.
  Template t = NewTemplate();
  ASSERT_TRUE(t.Parse(twoMiB));
  auto whole = t.Execute(Value(), Context::Background(), Limits{});
  ASSERT_TRUE(whole) << whole.error().What();
  // The shift gives 2097152. A limit that cut the text short instead of failing would pass the
  // loop above but not this check.
  EXPECT_EQ(whole->size(), size_t{2} << 20);
}

TEST(Limits, CostlyCallsDrawOnTheBudgetAndTheDeadlineAndContextStopThem) {
  // Unlike Render, this takes the Context and the Limits from the caller, so each part below can
  // leave just one bound in reach.
  auto run = [](const std::string& text, const Context& ctx, Limits l) -> errors::Result<std::string> {
    Template t = NewTemplate();
    if (auto p = t.Parse(text); !p) return errors::Fail(p.error());
    return t.Execute(Value(), ctx, l);
  };
  Limits few;
  few.steps = 30000;
  // Long enough that a slow machine does not hit the deadline before the step budget, which would
  // change the message.
  few.deadline = std::chrono::minutes(1);
  // Each passes the budget on its first or second costly call: none runs long.
  for (const char* text : {"{{range until 10}}{{bcrypt \"x\"}}{{end}}", "{{range until 10}}{{htpasswd \"u\" \"p\"}}{{end}}",
                           "{{genPrivateKey \"rsa\"}}", "{{genPrivateKey \"dsa\"}}", "{{genCA \"ca\" 1}}",
                           "{{uniq (until 20000) | len}}", "{{range until 100}}{{sha256sum (repeat 1000000 \"a\")}}{{end}}"}) {
    auto r = run(text, Context::Background(), few);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().What(), "template: step budget of 30000 exceeded") << text;
  }
  // Within the budget, a render that outlives its deadline stops, also in the
  // middle of a key generation.
  Limits quick;
  quick.deadline = std::chrono::milliseconds(100);
  // With steps practically unlimited, only the 100 ms deadline can end these loops.
  quick.steps = UINT64_MAX;
  auto keys = run("{{range until 1000}}{{genPrivateKey \"rsa\"}}{{end}}", Context::Background(), quick);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().What(), "template: render deadline of 100ms exceeded");
  auto hashes = run("{{range until 1000}}{{bcrypt \"x\"}}{{end}}", Context::Background(), quick);
  ASSERT_FALSE(hashes);
  EXPECT_EQ(hashes.error().What(), "template: render deadline of 100ms exceeded");
  EXPECT_NE(keys.error().As<LimitError>(), nullptr);
  EXPECT_NE(hashes.error().As<LimitError>(), nullptr);

  // The caller's Context ends it too, whatever the render's own limits.
  Limits unbounded;
  unbounded.steps = UINT64_MAX;
  unbounded.deadline = std::chrono::hours(1);
  // The Context is cancelled before the render starts. Left alone, the nested ranges would make
  // 100000 * 100000 passes, so the loop itself has to notice the cancellation.
  auto [cancelled, cancel] = context::WithCancel(Context::Background());
  cancel();
  auto c = run("{{range until 100000}}{{range until 100000}}{{end}}{{end}}", cancelled, unbounded);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "template: render stopped: context canceled");
  auto [timed, stop] = context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto d = run("{{range until 100000}}{{range until 100000}}{{end}}{{end}}", timed, unbounded);
  // Called only after the render has returned, so it is the timeout that ends the render, as the
  // message below confirms.
  stop();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().What(), "template: render stopped: context deadline exceeded");
  // The caller's end is no failure of the text.
  EXPECT_EQ(c.error().As<LimitError>(), nullptr);
  // LimitError would tell the caller that the same text fails again. An expired or cancelled
  // Context says nothing about the text, which may well render on another try.
  EXPECT_EQ(d.error().As<LimitError>(), nullptr);
}

TEST(Limits, ARealManifestRendersFarWithinTheDefaults) {
  // The sample manifest takes under 200 steps, some 10 KiB of values at the most
  // and under 3 KiB of text: a hundredth of each default is still enough.
  Limits small;
  small.deadline = std::chrono::milliseconds(0);  // wall time depends on the machine's load
  // The limit messages name defaults of 1000000 steps, 8 MiB of values and 2 MiB of text, so the
  // manifest has to fit into 10000 steps, about 82 KiB and about 20 KiB.
  small.steps /= 100;
  small.value_bytes /= 100;
  small.output_bytes /= 100;
  Map data{{"arch", Value("aarch64")}, {"env", Value("prod")}, {"hostname", Value("axis-ACCC8E010203")}};
  Template t = NewTemplate();
  ASSERT_TRUE(t.Parse(ReadTestdata("manifest.tmpl")));
  auto r = t.Execute(Value(data), Context::Background(), small);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, ReadTestdata("manifest.golden"));
  // Values made outside a render are not charged to the next one.
  Value big(std::string(1 << 20, 'x'));
  Limits tight = small;
  // The budget of 65536 bytes is a sixteenth of the string passed in. The render succeeds only if
  // the caller's data is not counted against it.
  tight.value_bytes = 64 << 10;
  Template echo = NewTemplate();
  ASSERT_TRUE(echo.Parse("{{ len . }}"));
  EXPECT_EQ(echo.Execute(big, Context::Background(), tight).value_or("failed"), "1048576");
}

TEST(Yaml, DensityIsCheckedBeforeAnythingIsBuilt) {
  // Gives n + 1 numbers in one list under one key. Together with the list, the key and the mapping
  // that makes n + 4 nodes.
  auto seq = [](size_t n) {
    std::string s = "a: [";
    for (size_t i = 0; i < n; ++i) s += "1,";
    return s + "1]\n";
  };
  // Five levels of ten aliases each stand for 100,000 nodes.
  std::string laughs = "a: &a [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n";
  // Each line refers ten times to the one before, so the count grows from 10 to 100, 1000, 10000
  // and 100000. The text holds just 40 aliases, below the alias limit, so the refusal has to come
  // from counting what they stand for.
  for (char c = 'b'; c <= 'e'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // The cast is needed because c - 1 is an int, which cannot be appended to a string as a
    // character.
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  // Here each alias stands for a single number, so the document stays far below the node limit and
  // only the count of 101 aliases can refuse it.
  std::string aliases = "a: &x 1\nb: [";
  for (int i = 0; i < 101; ++i) aliases += "*x, ";
  aliases += "1]\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
    // The value expected from an accepted text: whether it holds a document at all. An empty text
    // is accepted but holds none.
    bool document = true;
  };
  // For the node limit, 19996 + 4 is exactly 20000 and passes, and one more number does not.
  // Brackets inside quotes or comments do not count as nesting, and neither the doubled quote in
  // it''s nor the apostrophe in a plain it's may confuse the scan. A quote in the middle of a
  // plain scalar opens no string, so the brackets after it do count. Text after the first document
  // is ignored, and an unclosed list is accepted because syntax is left to the reader.
  const Case cases[] = {
      {"at the node limit", seq(19996), ""},
      {"past the node limit", seq(19997), "yaml: document exceeds the limit of 20000 nodes"},
      {"nesting", std::string(1000000, '['), "yaml: document nests deeper than 64 levels"},
      {"nested 64 deep", std::string(64, '[') + std::string(64, ']'), ""},
      {"nested 65 deep", std::string(65, '[') + std::string(65, ']'), "yaml: document nests deeper than 64 levels"},
      {"brackets in quotes and comments", "a: \"" + std::string(70, '[') + "\"\nb: '" + std::string(70, '{') +
                                              " it''s'\n# " + std::string(70, '[') + "\nc: it's\n", ""},
      {"a quote inside a plain scalar", "[x \"" + std::string(70, '[') + "\"", "yaml: document nests deeper than 64 levels"},
      {"deep mappings", std::string(65, '{') + std::string(65, '}'), "yaml: document nests deeper than 64 levels"},
      {"aliases", aliases, "yaml: document has more than 100 aliases"},
      {"aliases of aliases", laughs, "yaml: document exceeds the limit of 20000 nodes"},
      {"the sample manifest", ReadTestdata("manifest.golden"), ""},
      {"no document", "", "", false},
      {"a syntax error, left to the reader", "a: [1, 2\n", ""},
      {"only the first document counts", "a: 1\n---\n" + seq(30000), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckYAMLDensity(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      // Acceptance alone is not enough, as the result also has to tell an empty text from a real
      // document.
      EXPECT_EQ(*r, c.document);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
}

}  // namespace
}  // namespace vexo::texttemplate
