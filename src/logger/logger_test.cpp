#include "src/logger/logger.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/platform/context/context.h"
#include "lib/platform/format/format.h"
#include "lib/platform/logging/json_field.h"
#include "src/logger/buffered_writer.h"
#include "src/logger/rotating_file.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace vexo::logger {
namespace {

namespace fs = std::filesystem;
using logging::Any;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using support::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "<cannot open " + path + ">";
  std::string out;
  char buf[8192];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Collects what a logger writes to its console.
struct Sink {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  WriteFn Fn() const {
    return [l = lines](std::string_view s) { l->emplace_back(s); };
  }
};

Config FileConfig(const std::string& path) {
  Config cfg;
  cfg.FileEnable = true;
  cfg.FilePath = path;
  return cfg;
}

using support::Eventually;

// gmock's regular expressions are POSIX extended ones here: no \d, and a tab is written as itself.
constexpr const char* kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{4})";

TEST(LoggerFormat, ConsoleAndFileLinesOfAnErrorFromANamedChild) {
  TempDir dir;
  Sink console;
  auto root = New(FileConfig(dir / "vexo.log"), console.Fn());
  ASSERT_TRUE(root);
  auto orch = (*root)->Named("Orchestrator");
  const int line = __LINE__ + 1;
  orch->Error("failed to install app", {Err(errors::Error::New("boom")), Int("attempt", 3)});
  ASSERT_TRUE((*root)->Close());

  EXPECT_THAT(*console.lines,
              ElementsAre("ERROR\tOrchestrator\tfailed to install app\t{\"error\": \"boom\", \"attempt\": 3}\n"));
  std::string want = std::string(R"(\{"l":"error","t":")") + kTime +
                     R"(","n":"Orchestrator","c":"logger/logger_test\.cpp:)" + std::to_string(line) +
                     R"(","m":"failed to install app","error":"boom","attempt":3\}
)";
  std::string file = Slurp(dir / "vexo.log");
  EXPECT_THAT(file, MatchesRegex(want));
}

TEST(LoggerFormat, ContextFieldsReachTheFileLines) {
  TempDir dir;
  auto root = *New(FileConfig(dir / "vexo.log"), Sink().Fn());
  auto device = root->With({String("serial", "ACCC8E000001")});
  // Context fields come first, in the order they were added, and survive Named.
  device->Named("Tunnel")->With({Int("port", 8443)})->Warn("reconnecting", {Bool("tls", true)});
  device->Info("plain");
  root->Info("no context");
  ASSERT_TRUE(root->Close());
  auto lines = SplitLines(Slurp(dir / "vexo.log"));
  ASSERT_EQ(lines.size(), 3u);
  const std::string want = std::string(R"(\{"l":"warn","t":")") + kTime +
                           R"(","n":"Tunnel","c":"logger/logger_test\.cpp:[0-9]+","m":"reconnecting",)" +
                           R"("serial":"ACCC8E000001","port":8443,"tls":true\})";
  EXPECT_THAT(lines[0], MatchesRegex(want));
  EXPECT_THAT(lines[1], MatchesRegex(R"(.*,"m":"plain","serial":"ACCC8E000001"\})"));
  EXPECT_THAT(lines[2], MatchesRegex(R"(.*,"m":"no context"\})"));
}

TEST(LoggerFormat, ConsoleLineShapes) {
  Sink console;
  Config cfg;
  cfg.ConsoleLevel = Level::Debug;
  auto root = *New(cfg, console.Fn());
  root->Info("plain");
  root->Named("A")->Debug("");
  root->Named("A")->With({String("k", "v")})->Warn("with ctx", {Bool("ok", false)});
  root->DPanic("odd");
  EXPECT_THAT(*console.lines, ElementsAre("INFO\tplain\n", "DEBUG\tA\t\n",
                                          "WARN\tA\twith ctx\t{\"k\": \"v\", \"ok\": false}\n", "DPANIC\todd\n"));
}

TEST(LoggerFormat, FieldValues) {
  nlohmann::ordered_json nested = {{"b", {1, 2.5}}, {"a", "x<y"}};
  struct Case {
    Field field;
    std::string console;  // spaced object text
    std::string json;     // compact
  } cases[] = {
      {String("s", "a\"b\\c\n\t"), R"({"s": "a\"b\\c\n\t"})", R"("s":"a\"b\\c\n\t")"},
      {String("html", "<a&b>"), R"({"html": "<a&b>"})", R"("html":"<a&b>")"},
      {Int("i", -42), R"({"i": -42})", R"("i":-42)"},
      {Uint("u", 18446744073709551615ull), R"({"u": 18446744073709551615})", R"("u":18446744073709551615)"},
      {Float("f", 1.5), R"({"f": 1.5})", R"("f":1.5)"},
      {Float("big", 1e21), R"({"big": 1000000000000000000000})", R"("big":1000000000000000000000)"},
      {Float("nan", std::nan("")), R"({"nan": "NaN"})", R"("nan":"NaN")"},
      {Float("inf", -INFINITY), R"({"inf": "-Inf"})", R"("inf":"-Inf")"},
      {Bool("b", true), R"({"b": true})", R"("b":true)"},
      {Duration("d", std::chrono::milliseconds(1500)), R"({"d": 1.5})", R"("d":1.5)"},
      {Duration("tiny", std::chrono::nanoseconds(1)), R"({"tiny": 0.000000001})", R"("tiny":0.000000001)"},
      {Any("obj", nested), R"({"obj": {"b": [1, 2.5], "a": "x<y"}})", R"("obj":{"b":[1,2.5],"a":"x<y"})"},
      {Strings("list", {"a", "b"}), R"({"list": ["a", "b"]})", R"("list":["a","b"])"},
      {Err(errors::Error()), R"({"error": null})", R"("error":null)"},
      {NamedError("cause", errors::Error::New("x")), R"({"cause": "x"})", R"("cause":"x")"},
  };
  for (const auto& c : cases) {
    Sink text, json;
    Config tcfg;
    Config jcfg;
    jcfg.ConsoleEncoding = Encoding::JSON;
    (*New(tcfg, text.Fn()))->Info("m", {c.field});
    (*New(jcfg, json.Fn()))->Info("m", {c.field});
    ASSERT_EQ(text.lines->size(), 1u);
    ASSERT_EQ(json.lines->size(), 1u);
    EXPECT_EQ(text.lines->front(), "INFO\tm\t" + c.console + "\n") << c.field.key;
    EXPECT_THAT(json.lines->front(), HasSubstr(",\"m\":\"m\"," + c.json + "}\n")) << c.field.key;
  }
}

TEST(LoggerFormat, TimeCarriesTheLocalOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-1:30", 1);  // 90 minutes east of UTC
  ::tzset();
  Sink json;
  Config cfg;
  cfg.ConsoleEncoding = Encoding::JSON;
  (*New(cfg, json.Fn()))->Info("m");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  (*New(cfg, json.Fn()))->Info("m");
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(json.lines->size(), 2u);
  EXPECT_THAT((*json.lines)[0], MatchesRegex(R"(\{"l":"info","t":"[-0-9T:.]+\+0130",.*)"));
  EXPECT_THAT((*json.lines)[1], MatchesRegex(R"(\{"l":"info","t":"[-0-9T:.]+Z",.*)"));
}

TEST(LoggerNames, ChildrenJoinSegmentsAndKeepContext) {
  Sink console;
  auto root = *New(Config{}, console.Fn());
  auto rda = root->Named("DiagnosticsRDA");
  auto open = rda->Named("Tunnel")->Named("Open");
  EXPECT_EQ(open->Name(), "DiagnosticsRDA.Tunnel.Open");
  EXPECT_EQ(rda->Named("")->Name(), "DiagnosticsRDA");
  EXPECT_EQ(root->Named("")->Name(), "");
  open->With({Int("id", 7)})->Named("Ping")->Info("sent", {String("to", "peer")});
  EXPECT_EQ(rda->Name(), "DiagnosticsRDA");  // the parent is untouched
  EXPECT_THAT(*console.lines,
              ElementsAre("INFO\tDiagnosticsRDA.Tunnel.Open.Ping\tsent\t{\"id\": 7, \"to\": \"peer\"}\n"));
}

TEST(LoggerLevels, ParseLevelNames) {
  struct {
    std::string name;
    Level want;
  } ok[] = {{"debug", Level::Debug}, {"DEBUG", Level::Debug}, {"info", Level::Info},     {"", Level::Info},
            {"Warn", Level::Warn},   {"warning", Level::Warn}, {"error", Level::Error},  {"dpanic", Level::DPanic},
            {"PANIC", Level::Panic}, {"fatal", Level::Fatal}};
  for (const auto& c : ok) {
    auto l = ParseLevel(c.name);
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(*l, c.want) << c.name;
  }
  for (std::string bad : {"trace", "inf", " info", "warn\n"}) {
    auto l = ParseLevel(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_EQ(l.error().What(), "unrecognized level: " + format::Quote(bad));
  }
}

TEST(LoggerLevels, PackageLevelChangesAndBadNames) {
  Capture cap(Level::Info);
  Debug("hidden");
  ASSERT_TRUE(SetConsoleLevel("DEBUG"));
  EXPECT_EQ(Get()->GetConsoleLevel(), Level::Debug);
  Debug("shown");
  auto bad = SetConsoleLevel("trace");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "unrecognized level: \"trace\"");
  EXPECT_EQ(Get()->GetConsoleLevel(), Level::Debug);
  ASSERT_TRUE(SetFileLevel("error"));
  EXPECT_EQ(Get()->GetFileLevel(), Level::Error);
  EXPECT_FALSE(SetFileLevel("loud"));
  EXPECT_EQ(Get()->GetFileLevel(), Level::Error);
  EXPECT_THAT(cap.Lines(), ElementsAre("DEBUG\tshown"));
}

TEST(LoggerLevels, ChildrenShareTheLevelsAndOutputsFilterSeparately) {
  TempDir dir;
  Sink console;
  Config cfg = FileConfig(dir / "x.log");
  cfg.ConsoleLevel = Level::Warn;
  cfg.FileLevel = Level::Debug;
  auto root = *New(cfg, console.Fn());
  auto child = root->Named("C");
  child->Info("file only");
  root->SetConsoleLevel(Level::Info);  // reaches the child made earlier
  EXPECT_EQ(child->GetConsoleLevel(), Level::Info);
  child->Info("both");
  child->SetFileLevel(Level::Error);
  EXPECT_EQ(root->GetFileLevel(), Level::Error);
  root->Warn("console only");
  EXPECT_TRUE(root->Enabled(Level::Info));
  EXPECT_FALSE(root->Enabled(Level::Debug));
  ASSERT_TRUE(root->Close());
  EXPECT_THAT(*console.lines, ElementsAre("INFO\tC\tboth\n", "WARN\tconsole only\n"));
  auto file = SplitLines(Slurp(dir / "x.log"));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_THAT(file[0], HasSubstr("\"m\":\"file only\""));
  EXPECT_THAT(file[1], HasSubstr("\"m\":\"both\""));
}

TEST(LoggerFile, CloseFlushesAndLeavesTheConsoleWorking) {
  TempDir dir;
  Sink console;
  auto root = *New(FileConfig(dir / "x.log"), console.Fn());
  root->Info("one");
  EXPECT_EQ(Slurp(dir / "x.log"), "");  // still in the buffer
  ASSERT_TRUE(root->Close());
  root->Info("two");
  EXPECT_TRUE(root->Close());
  EXPECT_EQ(console.lines->size(), 2u);
  auto file = SplitLines(Slurp(dir / "x.log"));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_THAT(file[0], HasSubstr("\"m\":\"one\""));
}

TEST(LoggerFile, EntriesAboveErrorFlushAtOnceAndPanic) {
  TempDir dir;
  Config cfg = FileConfig(dir / "x.log");
  auto root = *New(cfg, Sink().Fn());
  root->Error("held");
  EXPECT_EQ(Slurp(dir / "x.log"), "");
  root->DPanic("odd but fine");  // not development: no panic
  EXPECT_EQ(SplitLines(Slurp(dir / "x.log")).size(), 2u);
  try {
    root->Panic("gone wrong", {Int("n", 1)});
    ADD_FAILURE() << "Panic returned";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "gone wrong");
  }
  auto lines = SplitLines(Slurp(dir / "x.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], HasSubstr("\"l\":\"panic\""));

  cfg.Development = true;
  cfg.FilePath = dir / "dev.log";
  auto dev = *New(cfg, Sink().Fn());
  EXPECT_THROW(dev->DPanic("odd"), PanicError);
  EXPECT_THAT(Slurp(dir / "dev.log"), HasSubstr("\"l\":\"dpanic\""));
}

TEST(LoggerFile, FatalWritesFlushesAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's directory
  TempDir dir;
  std::string path = dir / "x.log";
  EXPECT_EXIT(
      {
        auto l = *New(FileConfig(path), Sink().Fn());
        l->Info("before");
        l->Fatal("sd card never ready");
      },
      ::testing::ExitedWithCode(1), "");
  auto lines = SplitLines(Slurp(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("\"l\":\"fatal\""));
  EXPECT_THAT(lines[1], HasSubstr("\"m\":\"sd card never ready\""));
}

TEST(LoggerFile, FlushTaskWritesOnItsPeriod) {
  TempDir dir;
  Config cfg = FileConfig(dir / "x.log");
  cfg.FlushInterval = std::chrono::milliseconds(10);
  auto root = *New(cfg, Sink().Fn());
  root->Info("late but there");
  EXPECT_TRUE(Eventually([&] { return Slurp(dir / "x.log").find("late but there") != std::string::npos; }));
  ASSERT_TRUE(root->Close());
}

TEST(LoggerFile, ManyThreadsGiveWholeLines) {
  TempDir dir;
  std::mutex mu;
  std::vector<std::string> console;
  Config cfg = FileConfig(dir / "x.log");
  cfg.BufferSize = 4096;
  auto root = *New(cfg, [&](std::string_view s) {
    std::lock_guard lk(mu);
    console.emplace_back(s);
  });
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto l = root->Named("T" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) l->Info("entry", {Int("i", i), String("pad", std::string(50, 'p'))});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(root->Close());
  EXPECT_EQ(console.size(), size_t{kThreads * kLines});
  auto lines = SplitLines(Slurp(dir / "x.log"));
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const auto& l : lines) ASSERT_TRUE(nlohmann::json::accept(l)) << l;
}

// ---- the rotating file ----

constexpr const char* kBackupName = "app-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.[0-9]{3}\\.log\\.gz";

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RotatingFileTest, RotatesCompressesAndKeepsMaxBackups) {
  TempDir dir;
  RotatingFile::Options opt;
  opt.filename = dir / "app.log";
  opt.max_size = 1000;
  opt.max_backups = 2;
  opt.compress = true;
  auto f = RotatingFile::Open(opt);
  ASSERT_TRUE(f);
  std::string all;
  for (int i = 0; i < 60; ++i) {
    std::string rec = "record " + std::to_string(i) + " " + std::string(80, 'a' + i % 26) + "\n";
    ASSERT_TRUE((*f)->Write(rec));
    all += rec;
  }
  auto big = (*f)->Write(std::string(1001, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "write length 1001 exceeds maximum file size 1000");
  ASSERT_TRUE((*f)->Close());

  auto names = DirNames(dir.path());
  ASSERT_EQ(names.size(), 3u);  // two backups (older first by name) and the current file
  EXPECT_EQ(names[2], "app.log");
  std::string kept;
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(names[i], MatchesRegex(kBackupName));
    std::string content = Gunzip(dir / names[i]);
    EXPECT_LE(content.size(), 1000u);
    EXPECT_GT(content.size(), 900u);
    kept += content;
  }
  std::string current = Slurp(dir / "app.log");
  EXPECT_LE(current.size(), 1000u);
  kept += current;
  // What is left is exactly the newest part of what was written, in order.
  ASSERT_LE(kept.size(), all.size());
  EXPECT_EQ(kept, all.substr(all.size() - kept.size()));
}

TEST(RotatingFileTest, BackupNamesUseUtcAndNeverCollide) {
  TempDir dir;
  RotatingFile::Options opt;
  opt.filename = dir / "vexo.log";
  opt.max_size = 10;
  // 2025-03-01T12:00:00Z, frozen: three rotations within the same millisecond.
  opt.now = [] { return RotatingFile::Clock::time_point(std::chrono::seconds(1740830400)); };
  auto f = *RotatingFile::Open(opt);
  for (std::string w : {"aaaaaaaa\n", "bbbbbbbb\n", "cccccccc\n", "dddddddd\n"}) ASSERT_TRUE(f->Write(w));
  ASSERT_TRUE(f->Close());
  EXPECT_THAT(DirNames(dir.path()), ElementsAre("vexo-2025-03-01T12-00-00.000.log", "vexo-2025-03-01T12-00-00.001.log",
                                                "vexo-2025-03-01T12-00-00.002.log", "vexo.log"));
  EXPECT_EQ(Slurp(dir / "vexo-2025-03-01T12-00-00.000.log"), "aaaaaaaa\n");
  EXPECT_EQ(Slurp(dir / "vexo-2025-03-01T12-00-00.002.log"), "cccccccc\n");
  EXPECT_EQ(Slurp(dir / "vexo.log"), "dddddddd\n");
  EXPECT_EQ(RotatingFile::BackupName("/a/b.c/name", RotatingFile::Clock::time_point(std::chrono::milliseconds(1))),
            "/a/b.c/name-1970-01-01T00-00-00.001");
}

// The clean-up keeps the backups whose names carry the latest times, so a
// backup is always named later than the one before it: when the clock has not
// moved on (rotations within one millisecond) and the clean-up has meanwhile
// freed the oldest backup's name, or when the clock was set back, the newest
// backup must still be the one kept.
TEST(RotatingFileTest, TheNewestBackupIsKeptWhateverTheClockSays) {
  using std::chrono::milliseconds;
  const int64_t start = 1740830400000;  // 2025-03-01T12:00:00Z, in milliseconds
  struct Case {
    const char* name;
    int64_t third_rotation_at;  // ms after the start; the first two are at the start
    const char* newest;         // the name the third backup gets
  } cases[] = {
      {"clock still", 0, "vexo-2025-03-01T12-00-00.002.log"},
      {"clock set back an hour", -3600000, "vexo-2025-03-01T12-00-00.002.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto now_ms = std::make_shared<std::atomic<int64_t>>(start);
    RotatingFile::Options opt;
    opt.filename = dir / "vexo.log";
    opt.max_size = 10;  // each write below but the first rotates
    opt.max_backups = 1;
    opt.now = [now_ms] { return RotatingFile::Clock::time_point(milliseconds(now_ms->load())); };
    auto f = *RotatingFile::Open(opt);
    for (std::string w : {"aaaaaaaa\n", "bbbbbbbb\n", "cccccccc\n"}) ASSERT_TRUE(f->Write(w));
    // The clean-up after the second rotation removes the first backup (.000),
    // and so frees its name, before the third rotation.
    ASSERT_TRUE(Eventually([&] {
      return DirNames(dir.path()) == std::vector<std::string>{"vexo-2025-03-01T12-00-00.001.log", "vexo.log"};
    })) << ::testing::PrintToString(DirNames(dir.path()));
    now_ms->store(start + c.third_rotation_at);
    ASSERT_TRUE(f->Write("dddddddd\n"));
    ASSERT_TRUE(f->Close());  // waits for the clean-up
    EXPECT_THAT(DirNames(dir.path()), ElementsAre(c.newest, "vexo.log"));
    EXPECT_EQ(Slurp(dir / c.newest), "cccccccc\n");
    EXPECT_EQ(Slurp(dir / "vexo.log"), "dddddddd\n");
  }
}

TEST(RotatingFileTest, AppendsToAnExistingFileAndRemovesOldBackups) {
  TempDir dir;
  std::ofstream(dir / "app.log") << "earlier\n";
  std::ofstream(dir / "app-2000-01-01T00-00-00.000.log") << "ancient\n";
  std::ofstream(dir / "app-2000-01-02T00-00-00.000.log.gz") << "ancient\n";
  std::ofstream(dir / "app-2025-02-28T00-00-00.000.log") << "recent\n";
  std::ofstream(dir / "app-notes.log") << "not a backup\n";
  RotatingFile::Options opt;
  opt.filename = dir / "app.log";
  opt.max_size = 1000;
  opt.max_age_days = 7;
  opt.now = [] { return RotatingFile::Clock::time_point(std::chrono::seconds(1740830400)); };
  auto f = *RotatingFile::Open(opt);
  ASSERT_TRUE(f->Write("later\n"));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(Slurp(dir / "app.log"), "earlier\nlater\n");
  EXPECT_THAT(DirNames(dir.path()), ElementsAre("app-2025-02-28T00-00-00.000.log", "app-notes.log", "app.log"));
}

// A log file that vanishes is noticed at a later write. When the file alone went
// (removed, moved away, another file in its place) and its folder stays, a new
// file is made at the path at once and no line is lost from then on. When its
// folder went, the file is let go: lines are dropped and counted, and nothing is
// made at its path, until Reopen makes it anew, folders included.
TEST(RotatingFileTest, AFileThatVanishedIsMadeAgainOrLetGoUntilReopened) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& folder)> vanish;
    const char* left;  // what is at the path after the vanishing ("" for nothing)
    bool made_again;   // the folder stayed: the next write makes the file again
  };
  const Case cases[] = {
      {"file removed", [](const auto& folder) { std::filesystem::remove(folder / "app.log"); }, "", true},
      {"folder removed", [](const auto& folder) { std::filesystem::remove_all(folder); }, "", false},
      {"file moved away", [](const auto& folder) { std::filesystem::rename(folder / "app.log", folder / "old"); }, "",
       true},
      {"another file in its place",
       [](const auto& folder) {
         std::filesystem::remove(folder / "app.log");
         std::ofstream(folder / "app.log") << "not ours\n";
       },
       "not ours\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path folder = dir / "card/logs";
    std::atomic<int> gone{0};
    std::atomic<uint64_t> dropped{0};
    RotatingFile::Options opt;
    opt.filename = folder / "app.log";
    opt.check_every = std::chrono::nanoseconds(0);
    opt.on_gone = [&](const errors::Error&) { gone++; };
    opt.on_dropped = [&](uint64_t lines) { dropped += lines; };
    auto f = *RotatingFile::Open(opt);
    ASSERT_TRUE(f->Write("before\n"));
    c.vanish(folder);
    ASSERT_TRUE(f->Write("after\n"));
    ASSERT_TRUE(f->Write("and on\nand on\n"));
    if (c.made_again) {
      EXPECT_EQ(gone.load(), 0);
      EXPECT_EQ(dropped.load(), 0u);
      EXPECT_FALSE(f->Away());
      EXPECT_EQ(Slurp(folder / "app.log"), std::string(c.left) + "after\nand on\nand on\n");
    } else {
      EXPECT_EQ(gone.load(), 1);
      EXPECT_EQ(dropped.load(), 3u);
      EXPECT_TRUE(f->Away());
      EXPECT_FALSE(std::filesystem::exists(folder / "app.log"));
    }

    ASSERT_TRUE(f->Reopen());
    ASSERT_TRUE(f->Write("made anew\n"));
    ASSERT_TRUE(f->Reopen()) << "in place: nothing to do";
    ASSERT_TRUE(f->Write("still\n"));
    ASSERT_TRUE(f->Close());
    EXPECT_EQ(gone.load(), c.made_again ? 0 : 1);
    const std::string kept = c.made_again ? std::string(c.left) + "after\nand on\nand on\n" : "";
    EXPECT_EQ(Slurp(folder / "app.log"), kept + "made anew\nstill\n");
    EXPECT_EQ(ModeOf(folder), 0777u);
    if (*c.left == '\0') {
      EXPECT_EQ(ModeOf(folder / "app.log"), 0666u);
    }
  }
}

// Reopen (a card's set-up) looks at the path itself: a file moved away, or
// another card's file now at the path, before any write had a look, is
// replaced, so the lines go to the file the path names.
TEST(RotatingFileTest, ReopenReplacesAFileItsPathNoLongerNames) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& dir)> change;
  };
  const Case cases[] = {
      {"moved away", [](const auto& dir) { std::filesystem::rename(dir / "SD_DISK/logs/app.log", dir / "moved"); }},
      {"another card in its place",
       [](const auto& dir) {
         std::filesystem::remove(dir / "SD_DISK");
         std::filesystem::create_directories(dir / "card2/logs");
         std::ofstream(dir / "card2/logs/app.log") << "card 2\n";
         std::filesystem::create_directory_symlink(dir / "card2", dir / "SD_DISK");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir / "card1");
    std::filesystem::create_directory_symlink(dir / "card1", dir / "SD_DISK");
    RotatingFile::Options opt;
    opt.filename = dir / "SD_DISK/logs/app.log";
    opt.check_every = std::chrono::hours(1);  // no look at the writes
    auto f = *RotatingFile::Open(opt);
    ASSERT_TRUE(f->Write("first\n"));
    c.change(dir.path());
    ASSERT_TRUE(f->Reopen());
    ASSERT_TRUE(f->Write("second\n"));
    ASSERT_TRUE(f->Close());
    const std::string at_path = Slurp(dir / "SD_DISK/logs/app.log");
    EXPECT_THAT(at_path, testing::EndsWith("second\n"));
    EXPECT_THAT(at_path, testing::Not(HasSubstr("first")));
  }
}

// A file under the card's mount point is made, folders included, only while the
// mount table shows a card mounted exactly there; one outside it whatever the
// table says. The card here is a folder that a table of the test's own names.
class CardTable {
 public:
  explicit CardTable(const TempDir& dir)
      : mount_((dir / "SD_DISK")), table_(dir / "mountinfo") {
    std::filesystem::create_directories(mount_);
    mount_ = std::filesystem::canonical(mount_).string();
    Insert(41);
  }
  // A card mounted there, with this mount id (a new card gets a new one).
  void Insert(int id) {
    std::ofstream(table_, std::ios::trunc) << "22 1 0:21 / / rw - ext4 /dev/root rw\n"
                                           << id << " 22 179:1 / " << mount_ << " rw - vfat /dev/mmcblk0p1 rw\n";
  }
  void Pull() { std::ofstream(table_, std::ios::trunc) << "22 1 0:21 / / rw - ext4 /dev/root rw\n"; }
  const std::string& mount() const { return mount_; }
  const std::string& table() const { return table_; }

 private:
  std::string mount_;
  std::string table_;
};

TEST(RotatingFileTest, TheFileOnTheCardIsMadeOnlyWhileACardIsMounted) {
  TempDir dir;
  CardTable card(dir);
  std::vector<std::string> why;
  std::atomic<uint64_t> dropped{0};
  RotatingFile::Options opt;
  opt.filename = card.mount() + "/velmora/logs/app.log";
  opt.card = card.mount();
  opt.mount_table = card.table();
  opt.check_every = std::chrono::nanoseconds(0);
  opt.on_gone = [&](const errors::Error& e) { why.push_back(e.What()); };
  opt.on_dropped = [&](uint64_t lines) { dropped += lines; };

  // No card: nothing is made at the bare mount point.
  card.Pull();
  auto none = RotatingFile::Open(opt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no SD card mounted at " + card.mount());
  EXPECT_TRUE(std::filesystem::is_empty(card.mount()));

  // A card: made, and made again when the file alone is removed.
  card.Insert(41);
  auto f = *RotatingFile::Open(opt);
  ASSERT_TRUE(f->Write("one\n"));
  std::filesystem::remove(opt.filename);
  ASSERT_TRUE(f->Write("two\n"));
  EXPECT_EQ(Slurp(opt.filename), "two\n");
  EXPECT_TRUE(why.empty());

  // The card pulled, its folder still there in the mount point's place (a
  // stacked mount, say): removed again, the file is let go, once, with why.
  card.Pull();
  std::filesystem::remove(opt.filename);
  ASSERT_TRUE(f->Write("three\n"));
  ASSERT_TRUE(f->Write("four\n"));
  EXPECT_FALSE(std::filesystem::exists(opt.filename));
  EXPECT_EQ(why, (std::vector<std::string>{"its card is no longer mounted at " + card.mount()}));
  EXPECT_EQ(dropped.load(), 2u);
  auto early = f->Reopen();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().What(), "no SD card mounted at " + card.mount());
  EXPECT_FALSE(std::filesystem::exists(opt.filename));
  EXPECT_EQ(why.size(), 1u) << "said once";

  // Another card, even with the folder in place, waits for its set-up.
  card.Insert(57);
  ASSERT_TRUE(f->Write("five\n"));
  EXPECT_FALSE(std::filesystem::exists(opt.filename));
  ASSERT_TRUE(f->Reopen());
  ASSERT_TRUE(f->Write("six\n"));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(Slurp(opt.filename), "six\n");

  // A file outside the card's folder is no card's business.
  card.Pull();
  RotatingFile::Options flash = opt;
  flash.filename = dir / "flash/logs/app.log";
  auto g = RotatingFile::Open(flash);
  ASSERT_TRUE(g) << g.error().What();
  ASSERT_TRUE((*g)->Close());
  EXPECT_TRUE(std::filesystem::exists(flash.filename));
}

// A card that is out leaves its bare mount point, a folder of the device's own
// storage: nothing is made there, whatever file system the card was, and not
// when the card is back either, until the card's set-up says so (Reopen). The
// card is played by a folder behind a link in the log file's path, on the file
// system of the mount point or (where there is one) on another.
TEST(RotatingFileTest, NothingIsMadeUnderTheBareMountPointOfACardThatIsOut) {
  TempDir dir;
  char shm[] = "/dev/shm/vexo-card-XXXXXX";
  const bool haveShm = ::mkdtemp(shm) != nullptr;
  struct Case {
    const char* name;
    std::filesystem::path card;
  };
  std::vector<Case> cases = {{"a card of the mount point's file system", dir / "card"}};
  if (haveShm) cases.push_back({"a card of another file system", shm});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path mount = dir / "SD_DISK";
    std::filesystem::create_directories(c.card);
    std::filesystem::create_directory_symlink(c.card, mount);
    std::atomic<uint64_t> dropped{0};
    RotatingFile::Options opt;
    opt.filename = mount / "vexo/logs/app.log";
    opt.check_every = std::chrono::nanoseconds(0);
    opt.on_dropped = [&](uint64_t lines) { dropped += lines; };
    auto f = *RotatingFile::Open(opt);
    ASSERT_TRUE(f->Write("on the card\n"));

    // Pulled: the mount point is a bare folder.
    std::filesystem::remove(mount);
    std::filesystem::create_directory(mount);
    EXPECT_TRUE(f->Write("nowhere\n"));
    EXPECT_TRUE(f->Write("nowhere still\n"));
    EXPECT_TRUE(std::filesystem::is_empty(mount));
    EXPECT_EQ(dropped.load(), 2u);

    // Back, not yet set up: still nothing.
    std::filesystem::remove(mount);
    std::filesystem::create_directory_symlink(c.card, mount);
    EXPECT_TRUE(f->Write("not yet\n"));
    EXPECT_EQ(dropped.load(), 3u);

    // Set up: on the card again.
    ASSERT_TRUE(f->Reopen());
    ASSERT_TRUE(f->Write("on the card again\n"));
    ASSERT_TRUE(f->Close());
    EXPECT_EQ(Slurp(c.card / "vexo/logs/app.log"), "on the card\non the card again\n");
    std::filesystem::remove(mount);
  }
  if (haveShm) std::filesystem::remove_all(shm);
}

// A rotation whose folder has gone (the card pulled between two looks) makes no
// folder: the file is let go like one found gone.
TEST(RotatingFileTest, ARotationWhoseFolderIsGoneMakesNoFolder) {
  TempDir dir;
  const std::filesystem::path folder = dir / "card/logs";
  std::atomic<int> gone{0};
  std::atomic<uint64_t> dropped{0};
  RotatingFile::Options opt;
  opt.filename = folder / "app.log";
  opt.max_size = 16;
  opt.check_every = std::chrono::hours(1);  // no look before the rotation
  opt.on_gone = [&](const errors::Error&) { gone++; };
  opt.on_dropped = [&](uint64_t lines) { dropped += lines; };
  auto f = *RotatingFile::Open(opt);
  ASSERT_TRUE(f->Write("0123456789\n"));
  std::filesystem::remove_all(dir / "card");
  EXPECT_TRUE(f->Write("rotates now\n"));
  EXPECT_TRUE(f->Write("and after\n"));
  EXPECT_FALSE(std::filesystem::exists(dir / "card"));
  EXPECT_EQ(gone.load(), 1);
  EXPECT_EQ(dropped.load(), 2u);
  ASSERT_TRUE(f->Close());
}

// A rotation that could not open its new file (here: no descriptor left) keeps
// the file's folder in view, and the next write opens the file again only in a
// folder on the file system the file was on: a card swapped meanwhile for the
// bare mount point (a folder of the same name on the device's own storage)
// gets nothing.
TEST(RotatingFileTest, AfterAFailedRotationTheFileIsOpenedAgainOnlyOnItsOwnFileSystem) {
  TempDir dir;
  char shm[] = "/dev/shm/vexo-card-XXXXXX";
  if (::mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::filesystem::path card = shm;
  struct stat cardSt {}, bareSt {};
  ASSERT_EQ(::stat(shm, &cardSt), 0);
  ASSERT_EQ(::stat(dir.path().c_str(), &bareSt), 0);
  if (cardSt.st_dev == bareSt.st_dev) {
    std::filesystem::remove_all(card);
    GTEST_SKIP() << "/dev/shm is on the temporary folder's file system";
  }
  const std::filesystem::path mount = dir / "SD_DISK";
  std::filesystem::create_directories(card / "logs");
  std::filesystem::create_directory_symlink(card, mount);
  std::atomic<uint64_t> dropped{0};
  RotatingFile::Options opt;
  opt.filename = mount / "logs/app.log";
  opt.max_size = 16;
  opt.check_every = std::chrono::hours(1);  // no look at the file before the rotation
  opt.on_dropped = [&](uint64_t lines) { dropped += lines; };
  auto f = *RotatingFile::Open(opt);
  ASSERT_TRUE(f->Write("0123456789\n"));

  // The rotation's new file gets no descriptor: the lowest free one, or the
  // log file's own once closed, is beyond the limit.
  int logFd = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == card / "logs/app.log") logFd = std::stoi(e.path().filename());
  }
  ASSERT_GE(logFd, 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(std::min(lowestFree, logFd));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto rotated = f->Write("rotates now\n");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(rotated) << "the rotation was to fail";
  EXPECT_THAT(rotated.error().What(), HasSubstr("can't open new logfile"));

  // The card swapped for the bare mount point, which has a folder of that name.
  std::filesystem::remove(mount);
  std::filesystem::create_directories(mount / "logs");
  EXPECT_TRUE(f->Write("nowhere\n"));
  EXPECT_TRUE(std::filesystem::is_empty(mount / "logs")) << "a file made on the device's own storage";
  EXPECT_EQ(dropped.load(), 2u);

  // The card back and set up: the file on it again.
  std::filesystem::remove_all(mount);
  std::filesystem::create_directory_symlink(card, mount);
  ASSERT_TRUE(f->Reopen());
  ASSERT_TRUE(f->Write("card again\n"));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(Slurp(card / "logs/app.log"), "card again\n");
  std::filesystem::remove(mount);
  std::filesystem::remove_all(card);
}

TEST(RotatingFileTest, LoggerRotationKeepsEveryLine) {
  TempDir dir;
  Config cfg = FileConfig(dir / "app.log");
  cfg.MaxSize = 1;  // MiB
  cfg.Compress = true;
  auto root = *New(cfg, Sink().Fn());
  root->SetConsoleLevel(Level::Fatal);
  constexpr int kEntries = 12000;  // about 2.5 MiB
  for (int i = 0; i < kEntries; ++i) root->Info("entry", {Int("i", i), String("pad", std::string(150, 'z'))});
  ASSERT_TRUE(root->Close());
  std::vector<std::string> lines;
  int backups = 0;
  for (const auto& name : DirNames(dir.path())) {
    std::string content;
    if (name == "app.log") {
      content = Slurp(dir / name);
    } else {
      ASSERT_THAT(name, MatchesRegex(kBackupName));
      ++backups;
      content = Gunzip(dir / name);
    }
    EXPECT_LE(content.size(), 1024u * 1024u) << name;
    for (auto& l : SplitLines(content)) lines.push_back(l);
  }
  EXPECT_GE(backups, 2);
  ASSERT_EQ(lines.size(), size_t{kEntries});
  for (int i = 0; i < kEntries; ++i) ASSERT_THAT(lines[i], HasSubstr("\"i\":" + std::to_string(i) + ",")) << i;
}

TEST(RotatingFileTest, BackupCountAndAgeFromTheConfigurationApplyAfterARotation) {
  using std::chrono::hours;
  const auto now = RotatingFile::Clock::now();
  const auto day = hours(24);
  struct Case {
    const char* name;
    int64_t maxBackups;
    int64_t maxAge;       // days
    std::vector<int> kept;  // the earlier backups that remain, by age in days
  } cases[] = {
      {"count only", 2, 0, {1}},  // the new backup and the newest earlier one
      {"age only", 0, 7, {1, 2, 3}},
      {"both", 3, 1, {1}},  // the count drops 3 and 40, the age then drops 2
      {"neither", 0, 0, {1, 2, 3, 40}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "app.log";
    std::vector<std::pair<int, std::string>> earlier;
    for (int age : {1, 2, 3, 40}) {
      // Half a day short of `age` days, clear of every cut-off.
      const auto rotated = now - day * age + hours(12);
      const std::string backup = RotatingFile::BackupName(path, rotated);
      std::ofstream(backup) << "rotated " << age << " days ago\n";
      // The file's own time agrees with the time in its name.
      const timespec when{std::chrono::system_clock::to_time_t(rotated), 0};
      const timespec times[2] = {when, when};
      ASSERT_EQ(::utimensat(AT_FDCWD, backup.c_str(), times, 0), 0);
      earlier.emplace_back(age, fs::path(backup).filename().string());
    }
    // A current file so nearly full that the first flush rotates it.
    const std::string full(1024 * 1024 - 10, 'f');
    std::ofstream(path) << full;

    Config cfg = FileConfig(path);
    cfg.MaxSize = 1;
    cfg.MaxBackups = c.maxBackups;
    cfg.MaxAge = c.maxAge;
    auto root = *New(cfg, Sink().Fn());
    root->Info("after the rotation", {String("pad", std::string(100, 'p'))});
    ASSERT_TRUE(root->Close()) << c.name;

    std::vector<std::string> want = {"app.log"};
    for (const auto& [age, name] : earlier)
      if (std::find(c.kept.begin(), c.kept.end(), age) != c.kept.end()) want.push_back(name);
    std::vector<std::string> got, fresh;
    for (const auto& n : DirNames(dir.path())) {
      if (std::find(want.begin(), want.end(), n) != want.end()) {
        got.push_back(n);
      } else {
        fresh.push_back(n);
      }
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
    // Exactly one more: the file just rotated, whole.
    ASSERT_EQ(fresh.size(), 1u) << c.name << ": " << ::testing::PrintToString(fresh);
    EXPECT_THAT(fresh[0], MatchesRegex("app-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.[0-9]{3}\\.log"))
        << c.name;
    EXPECT_TRUE(Slurp(dir / fresh[0]) == full) << c.name;
    EXPECT_THAT(Slurp(path), HasSubstr("\"m\":\"after the rotation\"")) << c.name;
  }
}

// ---- the write buffer ----

struct Recorder {
  std::mutex mu;
  std::vector<std::string> writes;
  bool fail_next = false;
  BufferedWriter::Sink Fn() {
    return [this](std::string_view s) -> errors::Result<void> {
      std::lock_guard lk(mu);
      if (fail_next) {
        fail_next = false;
        return errors::Fail(errors::Error::New("disk full"));
      }
      writes.emplace_back(s);
      return {};
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return writes;
  }
};

TEST(BufferedWriterTest, HoldsUntilFullAndWritesWholeEntries) {
  Recorder rec;
  BufferedWriter w(rec.Fn(), 10, std::chrono::hours(1));
  ASSERT_TRUE(w.Write("abcd"));
  ASSERT_TRUE(w.Write("efgh"));
  EXPECT_TRUE(rec.Get().empty());
  ASSERT_TRUE(w.Write("ijk"));          // does not fit: the first two go out together
  ASSERT_TRUE(w.Write("0123456789AB"));  // larger than the buffer: out after what was held
  ASSERT_TRUE(w.Write("tail"));
  ASSERT_TRUE(w.Stop());
  EXPECT_THAT(rec.Get(), ElementsAre("abcdefgh", "ijk", "0123456789AB", "tail"));
  EXPECT_FALSE(w.Write("late"));
  EXPECT_TRUE(w.Stop());
}

TEST(BufferedWriterTest, AFailedFlushDropsOnlyWhatItHeld) {
  Recorder rec;
  BufferedWriter w(rec.Fn(), 100, std::chrono::hours(1));
  ASSERT_TRUE(w.Write("lost"));
  rec.fail_next = true;
  auto r = w.Flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "disk full");
  ASSERT_TRUE(w.Write("kept"));
  ASSERT_TRUE(w.Flush());
  EXPECT_THAT(rec.Get(), ElementsAre("kept"));
}

TEST(BufferedWriterTest, FlushTaskRunsOnItsPeriod) {
  Recorder rec;
  BufferedWriter w(rec.Fn(), 1 << 20, std::chrono::milliseconds(5));
  ASSERT_TRUE(w.Write("one"));
  EXPECT_TRUE(Eventually([&] { return rec.Get().size() == 1; }));
  ASSERT_TRUE(w.Write("two"));
  EXPECT_TRUE(Eventually([&] { return rec.Get().size() == 2; }));
  ASSERT_TRUE(w.Stop());
  EXPECT_THAT(rec.Get(), ElementsAre("one", "two"));
}

// While the sink is on hold the flushing task keeps its batch and sleeps until
// another write-out (a Flush, a write that fills the buffer) empties it; from
// then on the task writes out on its period again: the lines that come after
// go out without anyone else's help.
TEST(BufferedWriterTest, TheHeldBatchWrittenOutByAnotherWriteOutEndsTheHold) {
  struct Case {
    const char* name;
    std::function<errors::Result<void>(BufferedWriter&)> write_out;
    std::vector<std::string> out;  // what the write-out sent
  } cases[] = {
      {"Flush", [](BufferedWriter& w) { return w.Flush(); }, {"held"}},
      {"a write that does not fit", [](BufferedWriter& w) { return w.Write("0123456789"); },
       {"held", "0123456789"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    std::atomic<bool> hold{true};
    std::atomic<int> asked{0};
    BufferedWriter w(rec.Fn(), 10, std::chrono::milliseconds(1), nullptr, [&] {
      ++asked;
      return hold.load();
    });
    ASSERT_TRUE(w.Write("held"));
    // The task found the sink on hold and keeps the batch.
    ASSERT_TRUE(Eventually([&] { return asked.load() > 0; }));
    EXPECT_TRUE(rec.Get().empty());
    ASSERT_TRUE(c.write_out(w));
    EXPECT_EQ(rec.Get(), c.out);
    hold = false;
    ASSERT_TRUE(w.Write("later"));
    EXPECT_TRUE(Eventually([&] { return rec.Get().size() == c.out.size() + 1; }))
        << ::testing::PrintToString(rec.Get());
    ASSERT_TRUE(w.Stop());
    auto want = c.out;
    want.push_back("later");
    EXPECT_EQ(rec.Get(), want);
  }
}

// The flushing task of a buffer that holds nothing sleeps without a timer: an
// idle log wakes nobody, however short its period. Its wake-ups are the
// voluntary context switches of its thread.
uint64_t FlushTaskWakeups() {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    if (Slurp(e.path() / "comm") != "vexo-logflush\n") continue;
    std::istringstream status(Slurp(e.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(line.find(':') + 1));
    }
  }
  ADD_FAILURE() << "no flushing task";
  return 0;
}

TEST(BufferedWriterTest, AnEmptyBufferWakesNobody) {
  Recorder rec;
  BufferedWriter w(rec.Fn(), 1 << 20, std::chrono::milliseconds(1));
  ASSERT_TRUE(w.Write("one"));
  ASSERT_TRUE(Eventually([&] { return rec.Get().size() == 1; }));
  const uint64_t before = FlushTaskWakeups();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // two hundred periods
  EXPECT_LE(FlushTaskWakeups() - before, 2u);
  // And it still flushes what comes.
  ASSERT_TRUE(w.Write("two"));
  EXPECT_TRUE(Eventually([&] { return rec.Get().size() == 2; }));
  ASSERT_TRUE(w.Stop());
}

// ---- the process-wide logger ----

TEST(LoggerGlobal, CaptureCollectsAndRestores) {
  auto before = Get();
  {
    Capture cap(Level::Warn);
    EXPECT_NE(Get(), before);
    Info("not at warn");
    Named("Orchestrator")->Warn("slow", {Duration("took", std::chrono::seconds(2))});
    Error("bad", {Err(errors::Error::New("boom"))});
    EXPECT_THAT(cap.Lines(), ElementsAre("WARN\tOrchestrator\tslow\t{\"took\": 2}", "ERROR\tbad\t{\"error\": \"boom\"}"));
    EXPECT_EQ(cap.Text(), "WARN\tOrchestrator\tslow\t{\"took\": 2}\nERROR\tbad\t{\"error\": \"boom\"}\n");
  }
  EXPECT_EQ(Get(), before);
}

// Library code logs through logging::Default(), which is always this package's
// process-wide logger.
TEST(LoggerGlobal, LibrariesLogThroughTheProcessLogger) {
  auto before = logging::Default();
  {
    Capture cap(Level::Info);
    logging::Default()->Debug("below the level");
    logging::Default()->Warn("from a library", {logging::Int("n", 3)});
    EXPECT_THAT(cap.Lines(), ElementsAre("WARN\tfrom a library\t{\"n\": 3}"));
  }
  EXPECT_EQ(logging::Default(), before);
}

TEST(LoggerGlobal, PackageFunctionsReportTheirCaller) {
  Sink json;
  Config cfg;
  cfg.ConsoleEncoding = Encoding::JSON;
  auto previous = ReplaceGlobal(*New(cfg, json.Fn()));
  const int line = __LINE__ + 1;
  Warn("here");
  Named("N")->Warn("there");
  const int line2 = __LINE__ - 1;
  ReplaceGlobal(previous);
  ASSERT_EQ(json.lines->size(), 2u);
  EXPECT_THAT((*json.lines)[0], HasSubstr("\"c\":\"logger/logger_test.cpp:" + std::to_string(line) + "\""));
  EXPECT_THAT((*json.lines)[1], HasSubstr("\"c\":\"logger/logger_test.cpp:" + std::to_string(line2) + "\""));
}

// A failure line keeps its level, text, fields and caller while the context its
// step ran under runs, from the package functions and a named child alike, and
// is dropped once that context has ended.
TEST(LoggerGlobal, FailureLinesAreDroppedOnceTheirContextHasEnded) {
  Sink json;
  Config cfg;
  cfg.ConsoleEncoding = Encoding::JSON;
  auto previous = ReplaceGlobal(*New(cfg, json.Fn()));
  auto [live, cancelLive] = context::WithCancel(Context::Background());
  auto [ended, end] = context::WithCancel(Context::Background());
  end();
  Warn(ended, "cut short");
  Error(ended, "cut short too");
  Named("N")->Error(ended, "cut short, named");
  const int line = __LINE__ + 1;
  Warn(live, "still wanted", {Int("n", 1)});
  Error(live, "failed for real");
  Named("N")->Warn(live, "failed, named");
  cancelLive();
  ReplaceGlobal(previous);
  ASSERT_EQ(json.lines->size(), 3u);
  const std::string at = "\"c\":\"logger/logger_test.cpp:";
  EXPECT_THAT((*json.lines)[0], HasSubstr("\"l\":\"warn\""));
  EXPECT_THAT((*json.lines)[0], HasSubstr(at + std::to_string(line) + "\",\"m\":\"still wanted\",\"n\":1}"));
  EXPECT_THAT((*json.lines)[1], HasSubstr("\"l\":\"error\""));
  EXPECT_THAT((*json.lines)[1], HasSubstr(at + std::to_string(line + 1) + "\",\"m\":\"failed for real\"}"));
  EXPECT_THAT((*json.lines)[2], HasSubstr("\"l\":\"warn\""));
  EXPECT_THAT((*json.lines)[2], HasSubstr("\"n\":\"N\""));
  EXPECT_THAT((*json.lines)[2], HasSubstr(at + std::to_string(line + 2) + "\",\"m\":\"failed, named\"}"));
}

// Init and file logging act once per process: each case runs in a forked child of
// its own (no other threads run between tests, so forking is safe).
#define IN_CHILD(body)                                                   \
  do {                                                                   \
    GTEST_FLAG_SET(death_test_style, "fast");                            \
    EXPECT_EXIT({ body; std::exit(0); }, ::testing::ExitedWithCode(0), ""); \
  } while (0)

#define CHECK_OR_DIE(cond, what)                             \
  do {                                                       \
    if (!(cond)) {                                           \
      std::fprintf(stderr, "check failed: %s\n", (what));    \
      std::fflush(stderr);                                   \
      std::_Exit(3);                                         \
    }                                                        \
  } while (0)

TEST(LoggerGlobal, PresetBeforeInitThenInitOnce) {
  TempDir dir;
  std::string err_path = dir / "stderr";
  std::string out_path = dir / "stdout";
  IN_CHILD({
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int saved_err = ::dup(2);
    ::dup2(e, 2);
    ::dup2(o, 1);
    Debug("early", {Int("n", 1)});
    Config first;
    first.ConsoleLevel = Level::Warn;
    CHECK_OR_DIE(Init(first), "first Init");
    Config second;
    second.ConsoleLevel = Level::Debug;
    CHECK_OR_DIE(Init(second), "second Init");
    MustInit(second);
    CHECK_OR_DIE(Get()->GetConsoleLevel() == Level::Warn, "first settings kept");
    Info("dropped");
    Warn("kept");
    ::dup2(saved_err, 2);
  });
  std::string early = Slurp(err_path);
  EXPECT_THAT(early,
              MatchesRegex(std::string(kTime) + "\tDEBUG\tlogger/logger_test\\.cpp:[0-9]+\tearly\t\\{\"n\": 1\\}\n"));
  EXPECT_EQ(Slurp(out_path), "WARN\tkept\n");
}

TEST(LoggerGlobal, StdLogGoesToStderrUntilRedirected) {
  TempDir dir;
  std::string err_path = dir / "stderr";
  IN_CHILD({
    Capture cap;
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int saved = ::dup(2);
    ::dup2(e, 2);
    StdLog("http: accept error");
    ::dup2(saved, 2);
    CHECK_OR_DIE(cap.Lines().empty(), "nothing logged before the redirect");
    RedirectStdLog();
    StdLog("  http: TLS handshake error from 127.0.0.1:5000: EOF \n");
    logging::StdLog("\n");
    CHECK_OR_DIE(cap.Lines() == std::vector<std::string>({"WARN\thttp: TLS handshake error from 127.0.0.1:5000: EOF",
                                                          "WARN\t"}),
                 cap.Text().c_str());
  });
  EXPECT_EQ(Slurp(err_path), "http: accept error\n");
}

TEST(LoggerGlobal, EnableFileLoggingWhenSwitchedOff) {
  TempDir dir;
  std::string path = dir / "logs/vexo.log";
  IN_CHILD({
    Config cfg = FileConfig(path);
    cfg.FileEnable = false;
    CHECK_OR_DIE(Init(cfg), "Init");
    auto before = Get();
    CHECK_OR_DIE(EnableFileLogging(), "EnableFileLogging");
    CHECK_OR_DIE(Get() == before, "logger kept");
  });
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

TEST(LoggerGlobal, EnableFileLoggingCreatesTheDirectoryAndFile) {
  TempDir dir;
  std::string path = dir / "sd/logs/vexo.log";
  std::string out_path = dir / "stdout";
  IN_CHILD({
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    Config cfg = FileConfig(path);
    cfg.ConsoleLevel = Level::Warn;
    cfg.FileLevel = Level::Info;
    CHECK_OR_DIE(Init(cfg), "Init");
    CHECK_OR_DIE(SetConsoleLevel("error"), "SetConsoleLevel");
    auto early = Named("Early");
    CHECK_OR_DIE(EnableFileLogging(), "EnableFileLogging");
    // Levels come again from the settings; the early child keeps its own.
    CHECK_OR_DIE(Get()->GetConsoleLevel() == Level::Warn, "console level reset");
    early->Warn("below the early child's level");
    early->Error("console only");
    CHECK_OR_DIE(SetConsoleLevel("debug"), "SetConsoleLevel debug");
    early->Info("not shown");
    Named("Late")->Info("to the file");
    CHECK_OR_DIE(Close(), "Close");
    Warn("after close");
  });
  EXPECT_EQ(ModeOf(dir / "sd"), 0777u);
  EXPECT_EQ(ModeOf(dir / "sd/logs"), 0777u);
  EXPECT_EQ(ModeOf(path), 0666u);
  auto file = SplitLines(Slurp(path));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_THAT(file[0], MatchesRegex(R"(\{"l":"info","t":"[^"]+","n":"Late","c":"logger/logger_test.cpp:[0-9]+","m":"to the file"\})"));
  EXPECT_EQ(Slurp(out_path), "ERROR\tEarly\tconsole only\nINFO\tLate\tto the file\nWARN\tafter close\n");
}

// The process-wide file log, its folder removed: its lines are dropped and
// counted from the next look on, nothing is made at its path until ReopenFile
// (the card's set-up), which makes it anew, folders included. Without file
// logging ReopenFile does nothing.
TEST(LoggerGlobal, ALostLogFileDropsItsLinesUntilReopened) {
  TempDir dir;
  std::string path = dir / "sd/velmora/logs/vexo.log";
  IN_CHILD({
    CHECK_OR_DIE(ReopenFile(), "ReopenFile before Init");
    Config cfg = FileConfig(path);
    cfg.BufferSize = 1;  // every line straight to the file
    cfg.FileCheckInterval = std::chrono::milliseconds(1);
    cfg.ConsoleLevel = Level::Fatal;
    CHECK_OR_DIE(Init(cfg), "Init");
    CHECK_OR_DIE(ReopenFile(), "ReopenFile before EnableFileLogging");
    CHECK_OR_DIE(EnableFileLogging(), "EnableFileLogging");
    Info("on the card");
    fs::remove_all(dir / "sd/velmora");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Info("dropped 1");
    Info("dropped 2");
    CHECK_OR_DIE(FileGoneCount() == 1, "one loss");
    CHECK_OR_DIE(FileDroppedCount() == 2, "two lines dropped");
    CHECK_OR_DIE(!fs::exists(dir / "sd/velmora"), "nothing made");
    CHECK_OR_DIE(ReopenFile(), "ReopenFile");
    Info("on the next card");
    CHECK_OR_DIE(Close(), "Close");
  });
  auto lines = SplitLines(Slurp(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"m\":\"on the next card\""));
  EXPECT_EQ(ModeOf(dir / "sd/velmora"), 0777u);
  EXPECT_EQ(ModeOf(path), 0666u);
}

TEST(LoggerGlobal, EnableFileLoggingErrors) {
  TempDir dir;
  std::ofstream(dir / "plain") << "a file, not a directory\n";
  // Dangling links: asking for the path says "missing", making it fails.
  fs::create_symlink(dir / "nowhere/deeper", dir / "link");
  fs::create_symlink(dir / "nowhere/file", dir / "dangling");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "file logging path is not configured"},
      {dir / "plain/sub/vexo.log", "failed to initialize log file path: stat " + (dir / "plain/sub/vexo.log") +
                                       ": not a directory"},
      {dir / "link/vexo.log", "failed to initialize log file path: failed to create log directory " + (dir / "link") +
                                  ": mkdir " + (dir / "link") + ": file exists"},
      {dir / "dangling", "failed to initialize log file path: failed to create log file " + (dir / "dangling") +
                             ": open " + (dir / "dangling") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    IN_CHILD({
      CHECK_OR_DIE(Init(FileConfig(c.path)), "Init");
      auto before = Get();
      auto r = EnableFileLogging();
      CHECK_OR_DIE(!r, "EnableFileLogging fails");
      if (r.error().What() != c.want) {
        std::fprintf(stderr, "got %s\n", r.error().What().c_str());
        std::_Exit(4);
      }
      CHECK_OR_DIE(Get() == before, "logger kept");
    });
  }
}

// The file log across card changes, the card played by a folder at the mount
// point and a mount table of the test's own. With no card at the start nothing
// is made and file logging waits for a card's set-up (ReopenFile). A card pulled
// is given up once, said on standard error; the lines the buffer held then, and
// those logged while no card is in, are kept for the next card, which gets them
// at its set-up, before a pull soon after can take it away.
TEST(LoggerGlobal, TheLogFollowsTheCardsAndLosesNoBatchBetweenThem) {
  TempDir dir;
  CardTable card(dir);
  const std::string path = card.mount() + "/velmora/logs/vexo.log";
  const std::string err_path = dir / "stderr";
  // The card that is in goes aside, and the mount point is left bare.
  auto pull = [&](const std::string& aside) {
    card.Pull();
    fs::rename(card.mount(), aside);
    fs::create_directory(card.mount());
  };
  auto insert = [&](int id) {
    fs::remove(card.mount());
    fs::create_directory(card.mount());
    card.Insert(id);
  };
  IN_CHILD({
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e, 2);
    Config cfg = FileConfig(path);
    cfg.CardMountPoint = card.mount();
    cfg.MountTable = card.table();
    cfg.FlushInterval = std::chrono::milliseconds(5);
    cfg.FileCheckInterval = std::chrono::hours(1);  // the flushes look for themselves
    cfg.ConsoleLevel = Level::Fatal;
    CHECK_OR_DIE(Init(cfg), "Init");

    card.Pull();
    auto none = EnableFileLogging();
    CHECK_OR_DIE(!none, "no file logging without a card");
    CHECK_OR_DIE(none.error().What() == "failed to initialize log file path: no SD card mounted at " + card.mount(),
                 "the card named");
    CHECK_OR_DIE(fs::is_empty(card.mount()), "nothing at the bare mount point");

    insert(41);
    CHECK_OR_DIE(ReopenFile(), "the first card's set-up starts file logging");
    Info("card 1");
    CHECK_OR_DIE(Eventually([&] { return Slurp(path).find("card 1") != std::string::npos; }), "card 1 written");

    // Pulled before the line is logged: a flush between the two would write the
    // line to card 1 and leave nothing for the flush after the pull to hold.
    pull(dir / "card1");
    Info("held when card 1 goes");
    CHECK_OR_DIE(Eventually([] { return FileGoneCount() == 1; }), "given up at a flush");
    Info("while no card is in");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // flush periods pass
    CHECK_OR_DIE(FileDroppedCount() == 0, "nothing dropped");
    CHECK_OR_DIE(fs::is_empty(card.mount()), "still nothing at the bare mount point");

    insert(57);
    Info("card 2 mounted");
    CHECK_OR_DIE(ReopenFile(), "card 2 set up");
    // At once, before card 2 can be pulled again.
    const std::string card2 = Slurp(path);
    CHECK_OR_DIE(card2.find("held when card 1 goes") != std::string::npos, "the held batch on card 2");
    CHECK_OR_DIE(card2.find("while no card is in") != std::string::npos, "the lines of no card on card 2");
    CHECK_OR_DIE(card2.find("card 2 mounted") != std::string::npos, "card 2's first lines on it");
    CHECK_OR_DIE(FileGoneCount() == 1, "one loss");
    CHECK_OR_DIE(Close(), "Close");
  });
  EXPECT_EQ(Slurp(dir / "card1/velmora/logs/vexo.log").find("held"), std::string::npos);
  const auto err = SplitLines(Slurp(err_path));
  ASSERT_EQ(err.size(), 1u) << Slurp(err_path);
  EXPECT_THAT(err[0], MatchesRegex(std::string(kTime) + " write error: log file " + path +
                                   " given up until it can be made again: its folder is gone"));
}

}  // namespace
}  // namespace vexo::logger
