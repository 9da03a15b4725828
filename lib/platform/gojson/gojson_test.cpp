/*
 * Checks Marshal's compact text and MarshalIndent's layout against exact expected strings.
 */
#include "lib/platform/gojson/gojson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::ordered_json;
using vexo::gojson::Marshal;

TEST(GoJSON, MatchesEncodingJSON) {
  ordered_json v;
  v["z"] = "<a&b>";
  v["a"] = 3.0;
  v["f"] = 0.1;
  // Sits exactly on the bound where exponent form starts; 1e-7 below lies under the lower bound
  // and loses its padding zero.
  v["big"] = 1e21;
  v["small"] = 1e-7;
  v["list"] = nullptr;
  // The explicit length of 5 covers 0x01, a tab and the three bytes of U+2028.
  v["ctl"] = std::string("\x01\t\xe2\x80\xa8", 5);
  v["bad"] = std::string("\xff");
  v["n"] = -12;
  v["arr"] = ordered_json::array({1, true, "x"});
  EXPECT_EQ(Marshal(v),
            R"({"z":"\u003ca\u0026b\u003e","a":3,"f":0.1,"big":1e+21,"small":1e-7,"list":null,)"
            R"("ctl":"\u0001\t\u2028","bad":"\ufffd","n":-12,"arr":[1,true,"x"]})");
  EXPECT_EQ(Marshal(ordered_json::object()), "{}");
  EXPECT_EQ(Marshal(ordered_json::array()), "[]");
}

TEST(GoJSON, IndentLikeMarshalIndent) {
  ordered_json v = {{"a", 1}, {"b", ordered_json::array({1, 2})}, {"c", ordered_json::object()}};
  EXPECT_EQ(vexo::gojson::MarshalIndent(v, "", "  "), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}");
}
