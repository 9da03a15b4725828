// docs/SETTINGS.md lists the key table between two markers. The list is made from
// KeyTable() here: a key added to, renamed in or removed from the table, or a
// changed default or form, fails this test until the document is made again
// (VEXO_UPDATE_SETTINGS_DOC=1 runs the test as the writer of that part).
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/format/duration.h"
#include "src/infrastructure/config/config.h"

namespace vexo::config {
namespace {

const std::string kDoc = std::string(VEXO_SOURCE_DIR) + "/docs/SETTINGS.md";
constexpr const char* kBegin = "<!-- key table: begin (made by the settings document test; do not edit) -->\n";
constexpr const char* kEnd = "<!-- key table: end -->\n";
// Defaults longer than this are listed under the table, not in it.
constexpr size_t kLongDefault = 64;

std::string Code(const std::string& s) { return "`" + s + "`"; }

// A default as the agent prints it (the period warning, for one): a duration in
// Go's own form, "1m0s" for "60s".
std::string Printed(const KeyInfo& k) {
  if (k.form == "Go duration") {
    if (auto d = format::ParseDuration(*k.def)) return format::DurationString(*d);
  }
  return *k.def;
}

std::string MakeTable() {
  std::ostringstream out;
  out << "| Key | Default | Form | Needed | What it sets |\n|---|---|---|---|---|\n";
  std::vector<KeyInfo> longDefaults;
  for (const KeyInfo& k : KeyTable()) {
    std::string def = "none";
    if (k.def) def = k.def->size() > kLongDefault ? "(below)" : Code(Printed(k));
    out << "| " << Code(k.name) << " | " << def << " | " << k.form << " | " << (k.required ? "always" : k.needed) << " | "
        << k.what << " |\n";
    if (k.def && k.def->size() > kLongDefault) longDefaults.push_back(k);
  }
  for (const KeyInfo& k : longDefaults) out << "\nDefault of " << Code(k.name) << ":\n\n```\n" << *k.def << "\n```\n";
  return out.str();
}

std::string ReadDoc() {
  std::ifstream in(kDoc);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The document's text between the markers, or nullopt without both.
std::optional<std::string> TablePart(const std::string& doc) {
  const size_t b = doc.find(kBegin);
  const size_t e = doc.find(kEnd);
  if (b == std::string::npos || e == std::string::npos || e < b) return std::nullopt;
  return doc.substr(b + std::char_traits<char>::length(kBegin), e - b - std::char_traits<char>::length(kBegin));
}

// The keys that rows of the document's table name.
std::set<std::string> DocumentedKeys(const std::string& part) {
  std::set<std::string> keys;
  static const std::regex row("^\\| `([A-Z0-9_]+)` \\|");
  std::istringstream lines(part);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) keys.insert(m[1]);
  }
  return keys;
}

TEST(SettingsDocument, ListsEveryKeyOfTheTableAndNoOther) {
  std::string doc = ReadDoc();
  ASSERT_FALSE(doc.empty()) << "cannot read " << kDoc;
  auto part = TablePart(doc);
  ASSERT_TRUE(part) << kDoc << " lacks the markers of its key table";

  const std::string made = MakeTable();
  if (const char* update = std::getenv("VEXO_UPDATE_SETTINGS_DOC"); update && std::string(update) == "1") {
    const size_t at = doc.find(kBegin) + std::char_traits<char>::length(kBegin);
    doc.replace(at, part->size(), made);
    std::ofstream(kDoc, std::ios::trunc) << doc;
    part = made;
  }

  std::set<std::string> table;
  for (const KeyInfo& k : KeyTable()) table.insert(k.name);
  const std::set<std::string> documented = DocumentedKeys(*part);
  for (const std::string& k : table) EXPECT_TRUE(documented.count(k)) << k << " is missing from " << kDoc;
  for (const std::string& k : documented) EXPECT_TRUE(table.count(k)) << kDoc << " names " << k << ", not a key";
  EXPECT_EQ(*part, made) << kDoc << " differs from the key table; VEXO_UPDATE_SETTINGS_DOC=1 on this test writes it";
}

// The form the document gives each key is the one its value is read in: a value
// of that form is taken, the look-alike of the neighbouring form refused.
TEST(SettingsDocument, EachFormIsTheOneTheKeyIsReadIn) {
  struct Sample {
    std::string good, bad;
  };
  const std::map<std::string, Sample> samples = {
      {"boolean", {"true", "yes"}},
      {"Go duration", {"90s", "90"}},
      {"integer seconds", {"45", "45s"}},
      {"integer", {"-45", "45.0"}},
      {"unsigned integer", {"7", "-7"}},
  };
  size_t checked = 0;
  for (const KeyInfo& k : KeyTable()) {
    auto s = samples.find(k.form);
    if (s == samples.end()) continue;
    for (const bool good : {true, false}) {
      auto got = Decode([&](const std::string& key) -> std::optional<std::string> {
        if (key == "K3K_DEVICE_REGISTRATION_HOST") return "registry.example";
        if (key == k.name) return good ? s->second.good : s->second.bad;
        return std::nullopt;
      });
      EXPECT_EQ(static_cast<bool>(got), good)
          << k.name << " (" << k.form << ") = " << (good ? s->second.good : s->second.bad);
    }
    ++checked;
  }
  EXPECT_GE(checked, 30u);
}

}  // namespace
}  // namespace vexo::config
