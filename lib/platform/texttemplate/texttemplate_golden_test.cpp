// Golden cases: each template renders over its YAML data to exactly the text (or
// fails with exactly the error) that a Go text/template engine with the generic
// function library produces for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "lib/platform/texttemplate/template.h"

namespace vexo::texttemplate {
namespace {

struct GoldenCase {
  const char* name;
  const char* tmpl;
  const char* data;  // YAML; empty for no data
  const char* out;
  const char* err;  // empty when the render succeeds
};

// Dates print in the local zone; pin it so expectations hold on any machine.
const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

const GoldenCase kCases[] = {
    {"actions_0", R"~~(a {{- " b " -}} c
  {{- /* comment */ -}}
 d {{/* c2 */}} e)~~",
     R"~~()~~",
     R"~~(a b cd  e)~~",
     R"~~()~~"},
    {"actions_1", R"~~({{ .name }} {{ .missing }} {{ .nested.inner.v }} {{ $.name }} {{ . | len }})~~",
     R"~~(name: cam
nested: {inner: {v: 7}})~~",
     R"~~(cam <no value> 7 cam 2)~~",
     R"~~()~~"},
    {"actions_2", R"~~({{ $x := 1 }}{{ $x }}{{ $x = 2 }}{{ $x }}{{ if true }}{{ $x = 3 }}{{ $y := 9 }}{{ end }}{{ $x }})~~",
     R"~~()~~",
     R"~~(123)~~",
     R"~~()~~"},
    {"actions_3", R"~~({{ (.a).b }} {{ (list 1 2) | len }} {{ (dict "k" "v").k }})~~",
     R"~~(a: {b: c})~~",
     R"~~(c 2 v)~~",
     R"~~()~~"},
    {"actions_4", R"~~({{ "s" }} {{ `raw\n` }} {{ 'x' }} {{ 0x1F }} {{ 0b101 }} {{ 0o17 }} {{ 1e3 }} {{ 1.5 }} {{ -3 }} {{ true }} {{ false }} {{ 1_000 }} {{ 0x_ff }})~~",
     R"~~()~~",
     R"~~(s raw\n 120 31 5 15 1000 1.5 -3 true false 1000 255)~~",
     R"~~()~~"},
    {"actions_5", R"~~({{ if .a }}A{{ else if .b }}B{{ else }}C{{ end }}|{{ if and .a .b }}AB{{ end }}|{{ if or .a .b }}OR{{ end }}|{{ if not .a }}NA{{ end }})~~",
     R"~~(b: 1)~~",
     R"~~(B||OR|NA)~~",
     R"~~()~~"},
    {"actions_6", R"~~({{ range .l }}[{{ . }}]{{ end }}|{{ range $i, $v := .l }}{{ $i }}:{{ $v }} {{ end }}|{{ range $v := .l }}{{ $v }}{{ end }}|{{ range .e }}x{{ else }}empty{{ end }}|{{ range .missing }}x{{ else }}none{{ end }})~~",
     R"~~(l: [a, b, c]
e: [])~~",
     R"~~([a][b][c]|0:a 1:b 2:c |abc|empty|none)~~",
     R"~~()~~"},
    {"actions_7", R"~~({{ range $k, $v := .m }}{{ $k }}={{ $v }};{{ end }}|{{ range .m }}{{ . }}{{ end }})~~",
     R"~~(m: {b: 2, a: 1, c: 3})~~",
     R"~~(a=1;b=2;c=3;|123)~~",
     R"~~()~~"},
    {"actions_8", R"~~({{ range .l }}{{ if eq . 3 }}{{ break }}{{ end }}{{ if eq . 1 }}{{ continue }}{{ end }}{{ . }}{{ end }})~~",
     R"~~(l: [0, 1, 2, 3, 4])~~",
     R"~~(02)~~",
     R"~~()~~"},
    {"actions_9", R"~~({{ with .a }}A={{ . }}{{ else }}none{{ end }}|{{ with .missing }}x{{ else }}none{{ end }}|{{ with $v := .a }}{{ $v }}{{ end }})~~",
     R"~~(a: 5)~~",
     R"~~(A=5|none|5)~~",
     R"~~()~~"},
    {"actions_10", R"~~({{ define "t1" }}[{{ . }}]{{ end }}{{ template "t1" .a }}{{ template "t1" }}{{ block "b1" .a }}<{{ . }}>{{ end }})~~",
     R"~~(a: x)~~",
     R"~~([x][<no value>]<x>)~~",
     R"~~()~~"},
    {"actions_11", R"~~({{ define "rec" }}{{ if gt . 0 }}{{ . }}{{ template "rec" (sub . 1) }}{{ end }}{{ end }}{{ template "rec" 5 }})~~",
     R"~~()~~",
     R"~~(54321)~~",
     R"~~()~~"},
    {"actions_13", R"~~({{ template "nope" }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:12: executing "current" at <{{template "nope"}}>: template "nope" not defined)~~"},
    {"actions_14", R"~~({{ .a | printf "%s-%s" "x" }} {{ "abc" | upper | repeat 2 }})~~",
     R"~~(a: y)~~",
     R"~~(x-y ABCABC)~~",
     R"~~()~~"},
    {"actions_15", R"~~({{ and 1 0 2 }} {{ and 1 2 }} {{ or 0 "" }} {{ or 0 "x" 3 }} {{ and }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:64: executing "current" at <and>: wrong number of args for and: want at least 1 got 0)~~"},
    {"actions_16", R"~~({{ or 1 (fail "not evaluated") }} {{ and 0 (fail "no") }})~~",
     R"~~()~~",
     R"~~(1 0)~~",
     R"~~()~~"},
    {"actions_17", R"~~({{ len "abc" }} {{ len .l }} {{ len .m }} {{ index .l 1 }} {{ index .m "k" }} {{ index .n "a" 1 }} {{ index "abc" 1 }})~~",
     R"~~(l: [x, y]
m: {k: v}
n: {a: [p, q]})~~",
     R"~~(3 2 1 y v q 98)~~",
     R"~~()~~"},
    {"actions_18", R"~~({{ index .l 5 }})~~",
     R"~~(l: [x])~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <index .l 5>: error calling index: index out of range: 5)~~"},
    {"actions_19", R"~~({{ index .l "a" }})~~",
     R"~~(l: [x])~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <index .l "a">: error calling index: cannot index slice/array with type string)~~"},
    {"actions_20", R"~~({{ len 3 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <len 3>: error calling len: len of type int)~~"},
    {"actions_21", R"~~({{ print "a" 1 2 "b" nil }}|{{ println 1 "a" }}|{{ printf "%d %5.2f %-4s| %q %v %t %x %X %o %b %e %g %c %U %T %%" 42 3.14159 "ab" "q" .l true 255 255 8 5 1234.5 0.000012 65 65 .m }})~~",
     R"~~(l: [1, two]
m: {a: 1})~~",
     R"~~(a1 2b<nil>|1 a
|42  3.14 ab  | "q" [1 two] true ff FF 10 101 1.234500e+03 1.2e-05 A U+0041 map[string]interface {} %)~~",
     R"~~()~~"},
    {"actions_22", R"~~({{ printf "%s %d" "a" }}|{{ printf "%s" "a" "b" }}|{{ printf "%d" "x" }}|{{ printf "%v %v %v" 1.0 1e21 100000000.0 }}|{{ printf "%06.2f|%+d|%x|%8.3s|" 3.14159 5 "hi" "abcdef" }})~~",
     R"~~()~~",
     R"~~(a %!d(MISSING)|a%!(EXTRA string=b)|%!d(string=x)|1 1e+21 1e+08|003.14|+5|6869|     abc|)~~",
     R"~~()~~"},
    {"actions_23", R"~~({{ eq 1 1 }} {{ eq 1 2 3 1 }} {{ eq "a" "a" }} {{ ne 1 2 }} {{ lt 1 2 }} {{ le 2 2 }} {{ gt "b" "a" }} {{ ge 1.5 2.5 }} {{ eq .a 1 }} {{ eq .missing .missing2 }})~~",
     R"~~(a: 1)~~",
     R"~~(true true true true true true true false true true)~~",
     R"~~()~~"},
    {"actions_24", R"~~({{ lt 1 "a" }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <lt 1 "a">: error calling lt: incompatible types for comparison)~~"},
    {"actions_25", R"~~({{ eq .l .l }})~~",
     R"~~(l: [1])~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <eq .l .l>: error calling eq: non-comparable type [%!s(int=1)]: []interface {})~~"},
    {"actions_26", R"~~({{ html "<a&'\">" }} {{ js "it's <b>\\ \u2028" }} {{ urlquery "a b/c?d=é" }} {{ html 1 2 }})~~",
     R"~~()~~",
     R"~~(&lt;a&amp;&#39;&#34;&gt; it\'s \u003Cb\u003E\\ \u2028 a+b%2Fc%3Fd%3D%C3%A9 1 2)~~",
     R"~~()~~"},
    {"actions_27", R"~~({{ call .f }})~~",
     R"~~(f: 1)~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <call .f>: error calling call: non-function of type int)~~"},
    {"actions_28", R"~~({{ .a.b.c }})~~",
     R"~~(a: {b: 1})~~",
     R"~~()~~",
     R"~~(template: current:1:5: executing "current" at <.a.b.c>: can't evaluate field c in type interface {})~~"},
    {"actions_29", R"~~({{ .a.b }})~~",
     R"~~(a: [1])~~",
     R"~~()~~",
     R"~~(template: current:1:5: executing "current" at <.a.b>: can't evaluate field b in type interface {})~~"},
    {"actions_30", R"~~({{ $x := 1 }}{{ $x.y }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:18: executing "current" at <$x.y>: can't evaluate field y in type int)~~"},
    {"actions_31", R"~~({{ nil }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <nil>: nil is not a command)~~"},
    {"actions_32", R"~~({{ 1 2 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <1>: can't give argument to non-function 1)~~"},
    {"actions_33", R"~~({{ .a 1 }})~~",
     R"~~(a: {b: 1})~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <.a>: a is not a method but has arguments)~~"},
    {"actions_34", R"~~({{ range 5 }}x{{ end }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:9: executing "current" at <5>: range can't iterate over 5)~~"},
    {"actions_35", R"~~({{ upper .n }})~~",
     R"~~(n: 1)~~",
     R"~~()~~",
     R"~~(template: current:1:9: executing "current" at <.n>: wrong type for value; expected string; got int)~~"},
    {"actions_36", R"~~({{ indent .n "x" }})~~",
     R"~~(n: 1.5)~~",
     R"~~()~~",
     R"~~(template: current:1:10: executing "current" at <.n>: wrong type for value; expected int; got float64)~~"},
    {"actions_37", R"~~({{ indent .n "x" }})~~",
     R"~~(n: 2)~~",
     R"~~(  x)~~",
     R"~~()~~"},
    {"actions_38", R"~~({{ repeat "x" 2 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:10: executing "current" at <"x">: expected integer; found "x")~~"},
    {"actions_39", R"~~({{ upper }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <upper>: wrong number of args for upper: want 1 got 0)~~"},
    {"actions_40", R"~~({{ printf }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <printf>: wrong number of args for printf: want at least 1 got 0)~~"},
    {"actions_41", R"~~({{ hello 1 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <hello>: wrong number of args for hello: want 0 got 1)~~"},
    {"parseerr_0", R"~~({{ nosuchfunc 1 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: function "nosuchfunc" not defined)~~"},
    {"parseerr_1", R"~~(line1
{{ if .a }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:2: unexpected EOF)~~"},
    {"parseerr_2", R"~~({{ end }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected {{end}})~~"},
    {"parseerr_3", R"~~({{ else }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected {{else}})~~"},
    {"parseerr_4", R"~~({{ .a )~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unclosed action)~~"},
    {"parseerr_5", R"~~(a

{{ "unterminated }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:3: unterminated quoted string)~~"},
    {"parseerr_6", R"~~({{ `raw }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unterminated raw quoted string)~~"},
    {"parseerr_7", R"~~({{ 'ab' }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: malformed character constant: 'ab')~~"},
    {"parseerr_8", R"~~({{ 'a }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unterminated character constant)~~"},
    {"parseerr_9", R"~~({{ 3x }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: bad number syntax: "3x")~~"},
    {"parseerr_10", R"~~({{ $undefined }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: undefined variable "$undefined")~~"},
    {"parseerr_11", R"~~({{ /* c */ }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected "/" in command)~~"},
    {"parseerr_12", R"~~({{/* unclosed)~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unclosed comment)~~"},
    {"parseerr_13", R"~~({{/* x */ y }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: comment ends before closing delimiter)~~"},
    {"parseerr_14", R"~~({{ ( .a }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unclosed left paren)~~"},
    {"parseerr_15", R"~~({{ .a ) }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected ")" in command)~~"},
    {"parseerr_16", R"~~({{ | upper }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected "|" in command)~~"},
    {"parseerr_17", R"~~({{ .a | 3 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: non executable command in pipeline stage 2)~~"},
    {"parseerr_18", R"~~({{ break }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: {{break}} outside {{range}})~~"},
    {"parseerr_19", R"~~({{ range .a }}{{ continue 1 }}{{ end }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected "1" in {{continue}})~~"},
    {"parseerr_20", R"~~({{ define "a" }}x{{ end }}{{ define "a" }}y{{ end }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: template: multiple definition of template "a")~~"},
    {"parseerr_21", R"~~({{ template .x }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected ".x" in template clause)~~"},
    {"parseerr_22", R"~~({{ range $a, $b, $c := .x }}{{ end }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: too many declarations in range)~~"},
    {"parseerr_23", R"~~({{ $x, $y := 1 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: too many declarations in command)~~"},
    {"parseerr_24", R"~~({{ "a".b }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected . after term "\"a\"")~~"},
    {"parseerr_25", R"~~({{ if }}{{ end }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: missing value for if)~~"},
    {"parseerr_26", R"~~({{ with .a }}x{{ else with .b }}y{{ end }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected <with> in else)~~"},
    {"parseerr_27", R"~~({{ .a | }})~~",
     R"~~()~~",
     R"~~(<no value>)~~",
     R"~~()~~"},
    {"parseerr_28", R"~~({{ 99999999999999999999 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: integer overflow: "99999999999999999999")~~"},
    {"parseerr_29", R"~~({{ 1.5.3 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected ".3" in operand)~~"},
    {"parseerr_30", R"~~({{ @ }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected "@" in command)~~"},
    {"parseerr_31", R"~~({{ .a.
}})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected <.> in operand)~~"},
    {"parseerr_32", R"~~({{ if .a }}

{{ else }}
)~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:4: unexpected EOF)~~"},
    {"parseerr_33", R"~~({{ define "x" }}
{{ .a )~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:2: unclosed action)~~"},
    {"parseerr_34", R"~~({{ $x := }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: missing value for command)~~"},
    {"parseerr_35", R"~~({{ .a
 | upper }})~~",
     R"~~(a: x)~~",
     R"~~(X)~~",
     R"~~()~~"},
    {"parseerr_36", R"~~({{ true.x }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: unexpected . after term "true")~~"},
    {"parseerr_37", R"~~({{- }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: missing value for command)~~"},
    {"parseerr_38", R"~~({{ -}})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: missing value for command)~~"},
    {"parseerr_39", R"~~({{ 1+2 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1: bad number syntax: "1+2")~~"},
    {"strings_0", R"~~({{ abbrev 5 "hello world" }}|{{ abbrev 3 "hello" }}|{{ abbrevboth 5 10 "1234 5678 9123" }}|{{ trunc 5 "hello world" }}|{{ trunc -5 "hello world" }}|{{ trunc 50 "x" }})~~",
     R"~~()~~",
     R"~~(he...|hello|...5678...|hello|world|x)~~",
     R"~~()~~"},
    {"strings_1", R"~~({{ trim "  a b \n" }}|{{ upper "abcé" }}|{{ lower "ABCÉ" }}|{{ title "hello wORLD-foo bar_baz" }}|{{ untitle "Hello World" }})~~",
     R"~~()~~",
     R"~~(a b|ABCÉ|abcé|Hello WORLD-Foo Bar_baz|hello world)~~",
     R"~~()~~"},
    {"strings_2", R"~~({{ substr 1 3 "hello" }}|{{ substr -1 3 "hello" }}|{{ substr 2 99 "hello" }}|{{ repeat 3 "ab" }}|{{ trimAll "$" "$$5.00$" }}|{{ trimall "x" "xax" }}|{{ trimSuffix "-" "a-" }}|{{ trimPrefix "-" "-a" }})~~",
     R"~~()~~",
     R"~~(el|hel|llo|ababab|5.00|a|a|a)~~",
     R"~~()~~"},
    {"strings_3", R"~~({{ nospace "a b\tc\n d" }}|{{ initials "First Try" }}|{{ swapcase "This Is A.Test" }}|{{ randAlphaNum 10 | len }}|{{ randAlpha 5 | len }}|{{ randAscii 7 | len }}|{{ randNumeric 4 | len }}|{{ shuffle "abc" | len }})~~",
     R"~~()~~",
     R"~~(abcd|FT|tHIS iS a.tEST|10|5|7|4|3)~~",
     R"~~()~~"},
    {"strings_4", R"~~({{ snakecase "HTTPServer" }}|{{ snakecase "FirstName" }}|{{ snakecase "NoHTTPS" }}|{{ snakecase "GO_PATH" }}|{{ snakecase "GO PATH" }}|{{ snakecase "GO-PATH" }}|{{ snakecase "http2xx" }}|{{ snakecase "HTTP20xOK" }}|{{ snakecase "Duration2m3s" }}|{{ snakecase "Bld4Floor3rd" }})~~",
     R"~~()~~",
     R"~~(http_server|first_name|no_https|go_path|go_path|go_path|http_2xx|http_20x_ok|duration_2m3s|bld4_floor_3rd)~~",
     R"~~()~~"},
    {"strings_5", R"~~({{ kebabcase "FirstName" }}|{{ kebabcase "HTTPServer" }}|{{ camelcase "http_server" }}|{{ camelcase "_camel_case" }}|{{ camelcase "no_https" }}|{{ camelcase "all" }}|{{ camelcase "a-b c" }})~~",
     R"~~()~~",
     R"~~(first-name|http-server|HttpServer|_CamelCase|NoHttps|All|ABC)~~",
     R"~~()~~"},
    {"strings_6", R"~~({{ wrap 5 "Hello world again" }}|{{ wrapWith 5 "\t" "Hello World" }}|{{ wrap 3 "abcdefgh xy" }})~~",
     R"~~()~~",
     R"~~(Hello
world
again|Hello	World|abcdefgh
xy)~~",
     R"~~()~~"},
    {"strings_7", R"~~({{ contains "cat" "catch" }}|{{ hasPrefix "ca" "cat" }}|{{ hasSuffix "at" "cat" }}|{{ quote "a" 1 nil "b\"c" }}|{{ squote "a" 2 }}|{{ cat "a" nil 1 .l }})~~",
     R"~~(l: [x])~~",
     R"~~(true|true|true|"a" "1" "b\"c"|'a' '2'|a 1 [x])~~",
     R"~~()~~"},
    {"strings_8", R"~~({{ indent 4 "a\nb" }}|{{ nindent 2 "a\nb" }}|{{ replace " " "-" "a b c" }}|{{ replace "" "-" "ab" }}|{{ plural "one" "many" 1 }}|{{ plural "one" "many" 2 }})~~",
     R"~~()~~",
     R"~~(    a
    b|
  a
  b|a-b-c|-a-b-|one|many)~~",
     R"~~()~~"},
    {"strings_9", R"~~({{ sha1sum "abc" }}|{{ sha256sum "abc" }}|{{ adler32sum "abc" }})~~",
     R"~~()~~",
     R"~~(a9993e364706816aba3e25717850c26c9cd0d89d|ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad|38600999)~~",
     R"~~()~~"},
    {"strings_10", R"~~({{ toString 1 }}|{{ toString 1.5 }}|{{ toString nil }}|{{ toString .l }}|{{ atoi "42" }}|{{ atoi "x" }}|{{ atoi "-7" }}|{{ int64 "0x10" }}|{{ int "12" }}|{{ int 3.9 }}|{{ int true }}|{{ float64 "3.5" }}|{{ float64 2 }}|{{ int "1_000" }})~~",
     R"~~(l: [a, 1])~~",
     R"~~(1|1.5|<nil>|[a 1]|42|0|-7|16|12|3|1|3.5|2|1000)~~",
     R"~~()~~"},
    {"strings_11", R"~~({{ toDecimal "0777" }}|{{ toDecimal 777 }}|{{ toDecimal "8" }}|{{ split "$" "a$b$c" }}|{{ (split "$" "a$b")._1 }}|{{ splitList "," "a,b,,c" }}|{{ splitn "," 2 "a,b,c" }}|{{ toStrings (list 1 "a" nil 2.5) }})~~",
     R"~~()~~",
     R"~~(511|511|0|map[_0:a _1:b _2:c]|b|[a b  c]|map[_0:a _1:b,c]|[1 a 2.5])~~",
     R"~~()~~"},
    {"strings_12", R"~~({{ join "," .l }}|{{ join "-" (list 1 2 nil 3) }}|{{ join "," "single" }}|{{ sortAlpha (list "b" "a" 3 "C") }}|{{ sortAlpha "x" }}|{{ typeOf (splitList "," "a") }}|{{ typeOf (split "," "a") }})~~",
     R"~~(l: [x, y])~~",
     R"~~(x,y|1-2-3|single|[3 C a b]|[x]|[]string|map[string]string)~~",
     R"~~()~~"},
    {"strings_13", R"~~({{ seq 3 }}|{{ seq -3 }}|{{ seq 2 -2 }}|{{ seq 1 3 10 }}|{{ seq 10 -3 1 }}|{{ seq 10 3 1 }}|{{ seq }}|{{ until 3 }}|{{ until -3 }}|{{ untilStep 10 0 -3 }}|{{ untilStep 0 10 0 }})~~",
     R"~~()~~",
     R"~~(1 2 3|1 0 -1 -2 -3|2 1 0 -1 -2|1 4 7 10|10 7 4 1|||[0 1 2]|[0 -1 -2]|[10 7 4 1]|[])~~",
     R"~~()~~"},
    {"lists_0", R"~~({{ list 1 "a" nil }}|{{ tuple 1 2 }}|{{ append (list 1) 2 }}|{{ push (list) "x" }}|{{ prepend (list 1) 0 }}|{{ first (list 1 2) }}|{{ last (list 1 2) }}|{{ rest (list 1 2 3) }}|{{ initial (list 1 2 3) }}|{{ reverse (list 1 2 3) }})~~",
     R"~~()~~",
     R"~~([1 a <nil>]|[1 2]|[1 2]|[x]|[0 1]|1|2|[2 3]|[1 2]|[3 2 1])~~",
     R"~~()~~"},
    {"lists_1", R"~~({{ uniq (list 1 1 "a" "a" 2) }}|{{ without (list 1 2 3 1) 1 3 }}|{{ has 2 (list 1 2) }}|{{ has "x" nil }}|{{ slice (list 1 2 3 4) 1 3 }}|{{ slice (list 1 2 3) 1 }}|{{ concat (list 1) (list 2 3) (list) }}|{{ compact (list 0 1 "" "a" nil false) }})~~",
     R"~~()~~",
     R"~~([1 a 2]|[2]|true|false|[2 3]|[2 3]|[1 2 3]|[1 a])~~",
     R"~~()~~"},
    {"lists_2", R"~~({{ chunk 2 (list 1 2 3) }}|{{ first .s }}|{{ typeOf (first .s) }})~~",
     R"~~(s: [x, y])~~",
     R"~~([[1 2] [3]]|x|string)~~",
     R"~~()~~"},
    {"lists_3", R"~~({{ append "str" 1 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <append "str" 1>: error calling append: Cannot push on type string)~~"},
    {"lists_4", R"~~({{ mustFirst 1 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <mustFirst 1>: error calling mustFirst: Cannot find first on type int)~~"},
    {"lists_5", R"~~({{ mustPush 3 1 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <mustPush 3 1>: error calling mustPush: Cannot push on type int)~~"},
    {"lists_6", R"~~({{ concat (list 1) 2 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <concat (list 1) 2>: error calling concat: Cannot concat type int as list)~~"},
    {"lists_7", R"~~({{ slice "abc" 1 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <slice "abc" 1>: error calling slice: list should be type of slice or array but string)~~"},
    {"lists_8", R"~~({{ dict "a" 1 "b" }}|{{ get (dict "a" 1) "a" }}|{{ get (dict) "x" }}|{{ $d := dict "a" 1 }}{{ $_ := set $d "b" 2 }}{{ $d }}|{{ unset $d "a" }}|{{ hasKey $d "b" }}|{{ pluck "a" (dict "a" 1) (dict "a" 2 "b" 3) (dict) }})~~",
     R"~~()~~",
     R"~~(map[a:1 b:]|1||map[a:1 b:2]|map[b:2]|true|[1 2])~~",
     R"~~()~~"},
    {"lists_9", R"~~({{ keys (dict "b" 1 "a" 2) (dict "c" 3) | sortAlpha }}|{{ pick (dict "a" 1 "b" 2 "c" 3) "a" "c" "z" }}|{{ omit (dict "a" 1 "b" 2) "a" }}|{{ values (dict "a" 1) }}|{{ dig "a" "b" "zz" (dict "a" (dict "b" "found")) }}|{{ dig "a" "x" "zz" (dict "a" (dict "b" "found")) }})~~",
     R"~~()~~",
     R"~~([a b c]|map[a:1 c:3]|map[b:2]|[1]|found|zz)~~",
     R"~~()~~"},
    {"lists_10", R"~~({{ $a := dict "x" 1 "n" (dict "p" 1) }}{{ $b := dict "x" 2 "y" 3 "n" (dict "p" 2 "q" 3) }}{{ merge $a $b }}|{{ $c := dict "x" 1 }}{{ mergeOverwrite $c (dict "x" 5 "z" 6) }}|{{ $c }})~~",
     R"~~()~~",
     R"~~(map[n:map[p:1 q:3] x:1 y:3]|map[x:5 z:6]|map[x:5 z:6])~~",
     R"~~()~~"},
    {"lists_11", R"~~({{ set .m "new" 1 }}{{ .m.new }})~~",
     R"~~(m: {a: 1})~~",
     R"~~(map[a:1 new:1]1)~~",
     R"~~()~~"},
    {"lists_12", R"~~({{ dig "a" 1 (dict) }})~~",
     R"~~()~~",
     R"~~(1)~~",
     R"~~()~~"},
    {"lists_13", R"~~({{ get .m "a" }}|{{ .m.a.b }})~~",
     R"~~(m: {a: {b: 1}})~~",
     R"~~(map[b:1]|1)~~",
     R"~~()~~"},
    {"math_0", R"~~({{ add1 1 }}|{{ add 1 2 3 }}|{{ sub 5 2 }}|{{ div 7 2 }}|{{ mod 7 3 }}|{{ mul 2 3 4 }}|{{ add "3" 1.9 }}|{{ max 1 9 3 }}|{{ biggest 2 1 }}|{{ min 4 2 8 }}|{{ typeOf (add 1 1) }})~~",
     R"~~()~~",
     R"~~(2|6|3|3|1|24|4|9|2|2|int64)~~",
     R"~~()~~"},
    {"math_1", R"~~({{ add1f 1.5 }}|{{ addf 1.1 2.2 3.3 }}|{{ subf 1 0.9 }}|{{ mulf 0.1 3 }}|{{ divf 10 4 }}|{{ divf 1 3 }}|{{ maxf 1 2.5 }}|{{ minf 1 -2.5 }}|{{ ceil 1.1 }}|{{ floor 1.9 }}|{{ round 1.2345 2 }}|{{ round 1.5 0 }}|{{ round 2.4 0 0.4 }})~~",
     R"~~()~~",
     R"~~(2.5|6.6|0.1|0.3|2.5|0.3333333333333333|2.5|-2.5|2|1|1.23|2|2)~~",
     R"~~()~~"},
    {"math_2", R"~~({{ div 1 0 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <div 1 0>: error calling div: runtime error: integer divide by zero)~~"},
    {"math_4", R"~~({{ default "d" "" }}|{{ default "d" "v" }}|{{ default "d" .missing }}|{{ .missing | default "dd" }}|{{ default 5 0 }}|{{ default "x" (list) }}|{{ empty "" }}|{{ empty 0 }}|{{ empty (dict) }}|{{ empty .m }}|{{ coalesce 0 "" "c" }}|{{ coalesce 0 }}|{{ all 1 "a" }}|{{ all 1 0 }}|{{ any 0 "" 1 }}|{{ ternary "y" "n" true }}|{{ ternary "y" "n" false }})~~",
     R"~~(m: {a: 1})~~",
     R"~~(d|v|d|dd|5|x|true|true|true|false|c|<no value>|true|false|true|y|n)~~",
     R"~~()~~"},
    {"math_5", R"~~({{ fromJson "{\"a\":[1,2.5,\"x\"],\"b\":null}" }}|{{ (fromJson "{\"n\":8080}").n }}|{{ fromJson "bad" }}|{{ toJson .d }}|{{ toPrettyJson .d }}|{{ toRawJson .h }}|{{ toJson .h }})~~",
     R"~~(d: {b: [1, 2.5], a: x, c: true}
h: '<&>')~~",
     R"~~(map[a:[1 2.5 x] b:<nil>]|8080|<no value>|{"a":"x","b":[1,2.5],"c":true}|{
  "a": "x",
  "b": [
    1,
    2.5
  ],
  "c": true
}|"<&>"|"\u003c\u0026\u003e")~~",
     R"~~()~~"},
    {"math_6", R"~~({{ mustFromJson "{" }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <mustFromJson "{">: error calling mustFromJson: unexpected end of JSON input)~~"},
    {"math_7", R"~~({{ mustFromJson "[1,x]" }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <mustFromJson "[1,x]">: error calling mustFromJson: invalid character 'x' looking for beginning of value)~~"},
    {"math_8", R"~~({{ typeOf 1 }}|{{ typeOf 1.5 }}|{{ typeOf "s" }}|{{ typeOf (list) }}|{{ typeOf (dict) }}|{{ typeOf nil }}|{{ typeOf true }}|{{ typeOf (int64 1) }}|{{ typeIs "int" 1 }}|{{ typeIsLike "int" 1 }}|{{ kindOf (list) }}|{{ kindOf (dict) }}|{{ kindOf 1 }}|{{ kindIs "string" "x" }}|{{ deepEqual (list 1 (dict "a" 1)) (list 1 (dict "a" 1)) }}|{{ deepEqual 1 1.0 }})~~",
     R"~~()~~",
     R"~~(int|float64|string|[]interface {}|map[string]interface {}|<nil>|bool|int64|true|true|slice|map|int|true|true|false)~~",
     R"~~()~~"},
    {"math_9", R"~~({{ $a := dict "l" (list 1) }}{{ $b := deepCopy $a }}{{ $_ := set $b "x" 1 }}{{ $a }}|{{ $b }})~~",
     R"~~()~~",
     R"~~(map[l:[1]]|map[l:[1] x:1])~~",
     R"~~()~~"},
    {"math_10", R"~~({{ base "/a/b.txt" }}|{{ dir "/a/b.txt" }}|{{ clean "a//b/../c/." }}|{{ ext "x.tar.gz" }}|{{ isAbs "/x" }}|{{ isAbs "x" }}|{{ osBase "a/" }}|{{ osDir "file" }}|{{ osClean "" }}|{{ osExt "noext" }}|{{ base "" }}|{{ dir "/" }}|{{ clean "/../x" }})~~",
     R"~~()~~",
     R"~~(b.txt|/a|a/c|.gz|true|false|a|.|.||.|/|/x)~~",
     R"~~()~~"},
    {"math_11", R"~~({{ b64enc "hello" }}|{{ b64dec "aGVsbG8=" }}|{{ b64dec "!!" }}|{{ b32enc "hello" }}|{{ b32dec "NBSWY3DP" }}|{{ b32dec "x" }}|{{ b64enc "" }}|{{ b64dec "aGk" }})~~",
     R"~~()~~",
     R"~~(aGVsbG8=|hello|illegal base64 data at input byte 0|NBSWY3DP|hello|illegal base32 data at input byte 0||illegal base64 data at input byte 0)~~",
     R"~~()~~"},
    {"math_12", R"~~({{ uuidv4 | len }}|{{ regexMatch "^[a-z]+$" "abc" }}|{{ regexMatch "(" "x" }}|{{ regexFind "[0-9]+" "ab12cd34" }}|{{ regexFindAll "[0-9]" "a1b2c3" -1 }}|{{ regexFindAll "x*" "axb" -1 }}|{{ regexReplaceAll "a(x*)b" "-ab-axxb-" "${1}W" }}|{{ regexReplaceAllLiteral "a(x*)b" "-ab-axxb-" "${1}" }}|{{ regexSplit "z+" "pizza" -1 }}|{{ regexSplit "z+" "pizza" 1 }}|{{ regexQuoteMeta "a.b*c" }}|{{ regexReplaceAll "(?P<first>\\w+)" "hi there" "<$first>" }}|{{ regexReplaceAll "" "abc" "-" }})~~",
     R"~~()~~",
     R"~~(36|true|false|12|[1 2 3]|[ x ]|-W-xxW-|-${1}-${1}-|[pi a]|[pizza]|a\.b\*c|<hi> <there>|-a-b-c-)~~",
     R"~~()~~"},
    {"math_14", R"~~({{ semver "1.2.3-beta.1+b5" }}|{{ (semver "v1.2.3").Major }}|{{ (semver "1.2").Minor }}|{{ (semver "1.2.3-rc").Prerelease }}|{{ (semver "1.2.3+m").Metadata }}|{{ (semver "v1.2").Original }}|{{ (semver "1.2.3").LessThan (semver "1.3.0") }})~~",
     R"~~()~~",
     R"~~(1.2.3-beta.1+b5|1|2|rc|m|v1.2|true)~~",
     R"~~()~~"},
    {"math_15", R"~~({{ semverCompare ">=1.2.3" "1.2.4" }}|{{ semverCompare "^1.2" "1.9.0" }}|{{ semverCompare "^1.2" "2.0.0" }}|{{ semverCompare "~1.2.3" "1.2.9" }}|{{ semverCompare "~1.2.3" "1.3.0" }}|{{ semverCompare "1.2.x" "1.2.7" }}|{{ semverCompare ">1.0 <2.0" "1.5.0" }}|{{ semverCompare "<1.0 || >=3" "3.1.0" }}|{{ semverCompare "1.0 - 2.0" "1.5.0" }}|{{ semverCompare ">=1.0" "1.5.0-beta" }}|{{ semverCompare "!=1.2.3" "1.2.3" }}|{{ semverCompare "*" "5.0.0" }}|{{ semverCompare "^0.2.3" "0.2.9" }}|{{ semverCompare "^0.0.3" "0.0.4" }}|{{ semverCompare ">= 1.2, < 3.0" "2.9.9" }})~~",
     R"~~()~~",
     R"~~(true|true|false|true|false|true|true|true|true|false|false|true|true|false|true)~~",
     R"~~()~~"},
    {"math_16", R"~~({{ semver "bad" }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <semver "bad">: error calling semver: Invalid Semantic Version)~~"},
    {"math_17", R"~~({{ semverCompare "garbage" "1.0.0" }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <semverCompare "garbage" "1.0.0">: error calling semverCompare: improper constraint: garbage)~~"},
    {"math_18", R"~~({{ urlParse "https://user:pa ss@host.example:8443/p/a%20th?q=1&r=2#frag" }}|{{ urlJoin (dict "scheme" "https" "host" "h:1" "path" "/x y" "query" "a=1" "fragment" "f") }}|{{ (urlParse "mailto:a@b").opaque }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <urlParse "https://user:pa ss@host.example:8443/p/a%20th?q=1&r=2#frag">: error calling urlParse: unable to parse url: parse "https://user:pa ss@host.example:8443/p/a%20th?q=1&r=2": net/url: invalid userinfo)~~"},
    {"math_19", R"~~({{ fail "boom" }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <fail "boom">: error calling fail: boom)~~"},
    {"math_21", R"~~({{ hello }})~~",
     R"~~()~~",
     R"~~(Hello!)~~",
     R"~~()~~"},
    {"dates_0", R"~~({{ date "2006-01-02 15:04:05 MST" 0 }}|{{ dateInZone "Jan 2, 2006 3:04pm -0700" (int64 86400) "UTC" }}|{{ date_in_zone "2006-01-02T15:04:05Z07:00" 1700000000 "America/New_York" }}|{{ dateInZone "15:04 MST" 1700000000 "Nowhere/Zone" }}|{{ htmlDate 1700000000 }}|{{ htmlDateInZone 1700000000 "Asia/Tokyo" }})~~",
     R"~~()~~",
     R"~~(1970-01-01 00:00:00 UTC|Jan 2, 1970 12:00am +0000|2023-11-14T17:13:20-05:00|22:13 UTC|2023-11-14|2023-11-15)~~",
     R"~~()~~"},
    {"dates_1", R"~~({{ toDate "2006-01-02" "2017-12-31" }}|{{ toDate "2006-01-02" "bad" }}|{{ (toDate "2006-01-02T15:04:05Z07:00" "2020-02-29T10:11:12+02:00") | date "Mon Jan _2 15:04:05.000 2006 Z07:00" }}|{{ toDate "2006-01-02" "2017-12-31" | unixEpoch }}|{{ (toDate "2006-01-02" "2017-12-31").Year }})~~",
     R"~~()~~",
     R"~~(2017-12-31 00:00:00 +0000 UTC|0001-01-01 00:00:00 +0000 UTC|Sat Feb 29 08:11:12.000 2020 Z|1514678400|2017)~~",
     R"~~()~~"},
    {"dates_2", R"~~({{ mustToDate "2006-01-02" "2017-13-31" }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <mustToDate "2006-01-02" "2017-13-31">: error calling mustToDate: parsing time "2017-13-31": month out of range)~~"},
    {"dates_3", R"~~({{ mustToDate "2006-01-02" "x" }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <mustToDate "2006-01-02" "x">: error calling mustToDate: parsing time "x" as "2006-01-02": cannot parse "x" as "2006")~~"},
    {"dates_4", R"~~({{ toDate "2006-01-02" "2017-12-31" | dateModify "+1h30m" }}|{{ toDate "2006-01-02" "2017-12-31" | dateModify "bad" }}|{{ toDate "2006-01-02" "2017-12-31" | date_modify "-24h" | date "2006-01-02" }})~~",
     R"~~()~~",
     R"~~(2017-12-31 01:30:00 +0000 UTC|2017-12-31 00:00:00 +0000 UTC|2017-12-30)~~",
     R"~~()~~"},
    {"dates_5", R"~~({{ toDate "2006-01-02" "2017-12-31" | mustDateModify "x" }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:38: executing "current" at <mustDateModify "x">: error calling mustDateModify: time: invalid duration "x")~~"},
    {"dates_6", R"~~({{ duration "95" }}|{{ duration (int64 3700) }}|{{ duration 5 }}|{{ durationRound "2h10m" }}|{{ durationRound "400d" }}|{{ durationRound "35d" }}|{{ durationRound "3d" }}|{{ durationRound "59s" }}|{{ durationRound (int64 5000000000) }})~~",
     R"~~()~~",
     R"~~(1m35s|1h1m40s|0s|2h|0s|0s|0s|59s|5s)~~",
     R"~~()~~"},
    {"dates_7", R"~~({{ now | typeOf }}|{{ ago now }}|{{ now | date "2006" | len }}|{{ now | unixEpoch | len }})~~",
     R"~~()~~",
     R"~~(time.Time|0s|4|10)~~",
     R"~~()~~"},
    {"dates_8", R"~~({{ date "Monday January 2 2006 03:04:05.999 PM .000 ,9" (toDate "2006-01-02 15:04:05.000" "2021-07-04 09:08:07.120") }}|{{ date "02/01/06 __2 002" (toDate "2006-01-02" "2021-02-03") }})~~",
     R"~~()~~",
     R"~~(Sunday July 4 2021 09:08:07.12 AM .120 ,1|03/02/21  34 034)~~",
     R"~~()~~"},
    {"crypto_0", R"~~({{ derivePassword 1 "long" "password" "user" "example.com" }}|{{ derivePassword 2 "maximum" "pw" "u" "s" }}|{{ derivePassword 1 "pin" "pw" "u" "s" }}|{{ derivePassword 1 "nope" "pw" "u" "s" }})~~",
     R"~~()~~",
     R"~~(ZedaFaxcZaso9*|S2$TYTKe9bU9YXWCqT@%|6287|cannot find password template nope)~~",
     R"~~()~~"},
    {"crypto_1", R"~~({{ decryptAES "secretkey" (encryptAES "secretkey" "plaintext data that is long") }}|{{ encryptAES "k" "" }}|{{ decryptAES "k" "" }})~~",
     R"~~()~~",
     R"~~(plaintext data that is long||)~~",
     R"~~()~~"},
    {"crypto_3", R"~~({{ $ca := genCA "my-ca" 365 }}{{ $ca.Cert | len | lt 100 }}|{{ hasPrefix "-----BEGIN RSA PRIVATE KEY" $ca.Key }}|{{ $c := genSignedCert "srv" (list "10.0.0.1") (list "srv.local") 30 $ca }}{{ hasPrefix "-----BEGIN CERTIFICATE" $c.Cert }}|{{ typeOf $c }})~~",
     R"~~()~~",
     R"~~(true|true|true|sprig.certificate)~~",
     R"~~()~~"},
    {"crypto_4", R"~~({{ genSelfSignedCert "x" (list "notanip") nil 1 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <genSelfSignedCert "x" (list "notanip") nil 1>: error calling genSelfSignedCert: error parsing ip: notanip)~~"},
    {"crypto_5", R"~~({{ genSelfSignedCert "x" (list 1) nil 1 }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <genSelfSignedCert "x" (list 1) nil 1>: error calling genSelfSignedCert: error parsing ip: 1 is not a string)~~"},
    {"crypto_6", R"~~({{ buildCustomCert "!!" "x" }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <buildCustomCert "!!" "x">: error calling buildCustomCert: unable to decode base64 certificate)~~"},
    {"crypto_7", R"~~({{ genCAWithKey "x" 1 "nokey" }})~~",
     R"~~()~~",
     R"~~()~~",
     R"~~(template: current:1:3: executing "current" at <genCAWithKey "x" 1 "nokey">: error calling genCAWithKey: parsing private key: no PEM data in input)~~"},
    {"crypto_8", R"~~({{ hasPrefix "-----BEGIN EC PRIVATE KEY" (genPrivateKey "ecdsa") }}|{{ hasPrefix "-----BEGIN PRIVATE KEY" (genPrivateKey "ed25519") }}|{{ $k := genPrivateKey "ecdsa" }}{{ $c := genSelfSignedCertWithKey "x" nil nil 1 $k }}{{ eq $c.Key $k }})~~",
     R"~~()~~",
     R"~~(true|true|true)~~",
     R"~~()~~"},
    {"yaml_0", R"~~({{ toYaml . }})~~",
     R"~~(a: [{x: 1, y: [1, 2]}, [3, [4]], {}, [], "", null, "multi\nline", "trail\n", " lead", "a: b", "*x", "8080", "yes", "1.5", "2001-12-14", "tab\there", "- x", "#c", "a #c", "x:", 1.0, 1e6, .inf, "é", "null", "~", "0x1F", "1:20"]
b: {c: {d: e}}
m: "line1\nline2"
k10: 1
k2: 2
"key with: colon": 1
"": empty
"8080": port)~~",
     R"~~("": empty
"8080": port
a:
    - x: 1
      "y":
        - 1
        - 2
    - - 3
      - - 4
    - {}
    - []
    - ""
    - null
    - |-
      multi
      line
    - |
      trail
    - ' lead'
    - 'a: b'
    - '*x'
    - "8080"
    - "yes"
    - "1.5"
    - "2001-12-14"
    - "tab\there"
    - '- x'
    - '#c'
    - 'a #c'
    - 'x:'
    - 1
    - 1e+06
    - .inf
    - é
    - "null"
    - "~"
    - "0x1F"
    - "1:20"
b:
    c:
        d: e
k2: 2
k10: 1
'key with: colon': 1
m: |-
    line1
    line2)~~",
     R"~~()~~"},
    {"yaml_2", R"~~({{ toYaml (list (list 1 2) (dict "a" (list 1 2) "b" (dict "c" 1))) }})~~",
     R"~~()~~",
     R"~~(- - 1
  - 2
- a:
    - 1
    - 2
  b:
    c: 1)~~",
     R"~~()~~"},
    {"yaml_3", R"~~({{ toYaml "x" }}|{{ toYaml 3 }}|{{ toYaml (list) }}|{{ toYaml .nope }}|{{ toYaml "multi\nline" }})~~",
     R"~~()~~",
     R"~~(x|3|[]|null||-
    multi
    line)~~",
     R"~~()~~"},
    {"yaml_4", R"~~({{ toYaml . }})~~",
     R"~~(a: "  two\nlines"
b: "x\n\n"
c: "a\n b"
d: "trailing "
e: "\ttabbed\nline")~~",
     R"~~(a: |4-
      two
    lines
b: |+
    x

c: |-
    a
     b
d: 'trailing '
e: |-
    	tabbed
    line)~~",
     R"~~()~~"},
    {"yaml_5", R"~~({{ toYaml (dict "a" 1) }}|{{ (fromYaml "a: {b: [1, x]}\nc: 1.5").a.b }}|{{ toYaml (fromYaml "port: \"8080\"\non: yes\nlist: [a, 'b c']") }})~~",
     R"~~()~~",
     R"~~(a: 1|[1 x]|list:
    - a
    - b c
"on": "yes"
port: "8080")~~",
     R"~~()~~"},
    {"yaml_6", R"~~({{ toYaml .v }})~~",
     R"~~(v: {name: app, ports: [80, 443], env: ["A=1", "B=two words"], nested: {deep: {deeper: [{k: v}]}}, empty: "", nul: null, bool: true, f: 0.5})~~",
     R"~~(bool: true
empty: ""
env:
    - A=1
    - B=two words
f: 0.5
name: app
nested:
    deep:
        deeper:
            - k: v
nul: null
ports:
    - 80
    - 443)~~",
     R"~~()~~"},
    {"yaml_7", R"~~({{ (fromYaml "a: &x {b: 1}\nc: *x\nd:\n  <<: *x\n  e: 2").d }})~~",
     R"~~()~~",
     R"~~(map[b:1 e:2])~~",
     R"~~()~~"},
};

std::string Render(const char* tmpl, const char* data, std::string& err) {
  Template t("current");
  t.Funcs(GenericFuncMap());
  t.Funcs(YamlFuncMap());
  if (auto p = t.Parse(tmpl); !p) {
    err = p.error().What();
    return "";
  }
  Value root;
  if (*data != 0) {
    auto d = DecodeYAML(data);
    if (!d) {
      err = "bad test data: " + d.error().What();
      return "";
    }
    root = *d;
  }
  auto r = t.Execute(root);
  if (!r) {
    err = r.error().What();
    return "";
  }
  return *r;
}

TEST(Golden, MatchesReferenceOutput) {
  ASSERT_TRUE(kUtc);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string err;
    std::string out = Render(c.tmpl, c.data, err);
    EXPECT_EQ(err, c.err) << c.tmpl;
    if (*c.err == 0) {
      EXPECT_EQ(out, c.out) << c.tmpl;
    }
  }
}

}  // namespace
}  // namespace vexo::texttemplate
