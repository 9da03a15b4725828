// The command line, the configuration errors, the environment file, the start-up
// line and profiling mode, seen from outside the process.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/card_mount.h"
#include "tests/e2e/process.h"

namespace vexo::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kBinary = VEXO_BINARY;
const std::string kHost = "127.0.0.1";
constexpr const char* kManifest =
    R"({"schemaVersion":"1.3","acapPackageConf":{"setup":{"appName":"vexo_edge_poc","vendor":"e2e",)"
    R"("user":{"group":"sdk","username":"sdk"},"runMode":"respawn","version":"9.8.7-e2e"}}})";

constexpr char kGarbage[] = "LOG_CONSOLE_LEVEL=error\n\x01\x02\xff=\0zz\n";

// Runs the binary; a time-out or a sanitizer report (in sanitizer builds) fails the test.
// Every place the agent writes lies in cwd, and its camera is a closed loopback
// port, so a server run ends quickly with a start-up error (the initial password
// rotation, retried without pause).
ProcessResult Vexo(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                   const fs::path& cwd) {
  const std::map<std::string, std::string> defaults = {
      {"FLASH_LOCATION", (cwd / "flash").string()},
      {"DISK_LOCATION", (cwd / "sd").string()},
      {"LOG_FILE_PATH", (cwd / "sd/vexo.log").string()},
      {"DEVICE_URL", "http://127.0.0.1:1"},
      {"VAPIX_BASE_URL_DYNAMIC_USER", "http://127.0.0.1:1"},
      {"PUBLIC_ADDRESS", "127.0.0.1:0"},
      {"PUBLIC_HTTPS_ADDRESS", "127.0.0.1:0"},
      {"VEXO_TEST_PACKAGE_DIR", (cwd / "package").string()},
      // The closed camera fails the initial password rotation: give up at once.
      {"INITIAL_PASSWORD_ROTATION_PAUSE_DURATION", "1ms"},
      {"INITIAL_PASSWORD_ROTATION_MAX_ATTEMPTS", "0"},
  };
  for (const auto& [k, v] : defaults) env.emplace(k, v);
  ProcessResult r = RunProcess(kBinary, args, env, cwd);
  EXPECT_FALSE(r.timed_out);
  EXPECT_THAT(r.err, Not(HasSubstr("Sanitizer")));
  return r;
}

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(Cli, NoSubcommandPrintsHelpAndSucceeds) {
  TempDir wd;
  auto r = Vexo({}, {}, wd.path());
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Orvane for Velmora Lumaport."));
  EXPECT_THAT(r.out, HasSubstr("server"));
  EXPECT_THAT(r.out, HasSubstr("Initializes the Orvane server."));
  EXPECT_THAT(r.out, Not(HasSubstr("Command exited with error")));
}

TEST(Cli, CommandErrorsExitOneWithTheParsersReport) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"server", "extra"},
                                               std::vector<std::string>{"server", "--nope"},
                                               std::vector<std::string>{"nope"}}) {
    TempDir wd;
    auto r = Vexo(args, {{"K3K_DEVICE_REGISTRATION_HOST", kHost}}, wd.path());
    ASSERT_TRUE(r.exited) << args.back();
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_THAT(r.out, StartsWith("Command exited with error: ")) << args.back();
    EXPECT_THAT(r.out, HasSubstr(args.back())) << "the error names the stray argument";
    EXPECT_THAT(r.err, HasSubstr(args.back())) << "the parser reports on standard error";
    EXPECT_THAT(r.err, HasSubstr("Usage:")) << "with the usage, as the command line was wrong";
    // The server never started.
    EXPECT_THAT(r.out, Not(HasSubstr("application starting")));
  }
}

TEST(Cli, ConfigurationErrorsStopStartUp) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::string prefix = "Command exited with error: failed to load configuration. got err: ";
  const Case cases[] = {
      {{}, prefix + "required key \"K3K_DEVICE_REGISTRATION_HOST\" is missing\n"},
      {{{"K3K_DEVICE_REGISTRATION_HOST", ""}}, prefix + "required key \"K3K_DEVICE_REGISTRATION_HOST\" is missing\n"},
      {{{"K3K_DEVICE_REGISTRATION_HOST", kHost}, {"LOG_MAX_SIZE_MB", "ten"}},
       prefix + "invalid value \"ten\" for key \"LOG_MAX_SIZE_MB\": strconv.ParseInt: parsing \"ten\": invalid syntax\n"},
      {{{"K3K_DEVICE_REGISTRATION_HOST", kHost}, {"LOG_FILE_ENABLE", "yes"}},
       prefix +
           "invalid value \"yes\" for key \"LOG_FILE_ENABLE\": strconv.ParseBool: parsing \"yes\": invalid syntax\n"},
      {{{"K3K_DEVICE_REGISTRATION_HOST", kHost}, {"CLAIMS_CHECK_FREQUENCY", "5"}},
       prefix + "invalid value \"5\" for key \"CLAIMS_CHECK_FREQUENCY\": time: missing unit in duration \"5\"\n"},
  };
  for (const auto& c : cases) {
    TempDir wd;
    auto r = Vexo({"server"}, c.env, wd.path());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.want);
    // A failure of the run, not of the command line: its error line, no usage.
    EXPECT_EQ(r.err, "Error: " + c.want.substr(c.want.find(": ") + 2));
  }
}

TEST(Cli, StartUpLineCarriesTheManifestVersion) {
  TempDir wd;
  wd.Write("manifest.json", kManifest);
  auto r = Vexo({"server"}, {{"K3K_DEVICE_REGISTRATION_HOST", kHost}}, wd.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.out), "INFO\tapplication starting\t{\"version\": \"9.8.7-e2e\"}");
  EXPECT_THAT(r.out, HasSubstr("Command exited with error: "));
}

TEST(Cli, EnvFileOnlyFillsUnsetVariables) {
  TempDir wd;
  wd.Write("manifest.json", kManifest);
  wd.Write("app.env",
           "# sample\n"
           "export K3K_DEVICE_REGISTRATION_HOST=127.0.0.1\n"
           "LOG_CONSOLE_LEVEL=\"error\"   # quiet console\n");

  // The file alone: the host comes from it, and the error level hides the info line.
  auto quiet = Vexo({"server"}, {}, wd.path());
  ASSERT_TRUE(quiet.exited);
  EXPECT_EQ(quiet.status, 1);
  EXPECT_THAT(quiet.out, Not(HasSubstr("INFO\t")));
  EXPECT_THAT(quiet.out, Not(HasSubstr("WARN\t")));
  EXPECT_THAT(quiet.out, HasSubstr("Command exited with error: "));

  // A variable set in the environment wins over the file.
  auto loud = Vexo({"server"}, {{"LOG_CONSOLE_LEVEL", "info"}}, wd.path());
  ASSERT_TRUE(loud.exited);
  EXPECT_EQ(FirstLine(loud.out), "INFO\tapplication starting\t{\"version\": \"9.8.7-e2e\"}");
}

TEST(Cli, BrokenInputsNeverCrash) {
  struct Case {
    const char* name;
    std::string env_file;
    std::string manifest;
    std::string version;
  };
  const Case cases[] = {
      // A malformed file sets nothing at all, not even its well-formed lines.
      {"unterminated quote", "LOG_CONSOLE_LEVEL=error\nBROKEN=\"never closed\n", "not json {", "unknown-version"},
      {"binary garbage", std::string(kGarbage, sizeof kGarbage - 1), "[1,2", "unknown-version"},
      {"line without separator", "LOG_CONSOLE_LEVEL=error\njust words\n", R"({"acapPackageConf":"x"})",
       "unknown-version"},
      {"empty files", "", "", "unknown-version"},
  };
  for (const auto& c : cases) {
    TempDir wd;
    wd.Write("app.env", c.env_file);
    wd.Write("manifest.json", c.manifest);
    auto r = Vexo({"server"}, {{"K3K_DEVICE_REGISTRATION_HOST", kHost}}, wd.path());
    ASSERT_TRUE(r.exited) << c.name << ": signal " << r.signal;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(FirstLine(r.out), "INFO\tapplication starting\t{\"version\": \"" + c.version + "\"}") << c.name;
    EXPECT_EQ(r.err.find("app.env"), std::string::npos) << c.name << ": nothing is said about the file";
  }

  // No manifest anywhere.
  TempDir wd;
  auto r = Vexo({"server"}, {{"K3K_DEVICE_REGISTRATION_HOST", kHost}}, wd.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(FirstLine(r.out), "INFO\tapplication starting\t{\"version\": \"unknown-manifest\"}");
}

TEST(Cli, ProfilingModeWritesStampedProfiles) {
  // The loader finds a broken copy of the profiler's library first where a camera
  // has none: the CPU profile is said to be missing, and the command runs on.
  TempDir broken;
  broken.Write("libprofiler.so.0", "not a library");
  for (bool library : {true, false}) {
    SCOPED_TRACE(library ? "with the profiler's library" : "without it");
    TempDir wd, base;
    std::map<std::string, std::string> env = {
        {"K3K_DEVICE_REGISTRATION_HOST", kHost}, {"PROFILE", "true"}, {"BASEDIR", base.path()}};
    if (!library) env["LD_LIBRARY_PATH"] = broken.path();
    auto r = Vexo({"server"}, env, wd.path());
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    // The closed camera ends start-up; the command itself ran.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("application starting"));
    EXPECT_THAT(r.out, HasSubstr("Command exited with error: "));
    EXPECT_THAT(r.out, Not(HasSubstr("CPU profiler"))) << "not the command's error";
    if (library) {
      EXPECT_THAT(r.err, Not(HasSubstr("failed to start CPU profile")));
    } else {
      EXPECT_THAT(r.err, ::testing::ContainsRegex("\tERROR\t[^\t]*\tfailed to start CPU profile\t"));
      EXPECT_THAT(r.err, HasSubstr("could not load the CPU profiler: " + (broken / "libprofiler.so.0")));
    }

    const fs::path profiles = base / "profiles";
    ASSERT_TRUE(fs::is_directory(profiles));
    std::vector<fs::path> runs{fs::directory_iterator(profiles), fs::directory_iterator()};
    ASSERT_EQ(runs.size(), 1u);
    const fs::path dir = runs[0];
    EXPECT_THAT(dir.filename().string(), ::testing::MatchesRegex("[0-9]{8}-[0-9]{6}")) << dir;

    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    for (const char* name : {"cpu.prof", "trace.out"}) {
      ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0666u) << name;
    }
    EXPECT_THAT(ReadAll(dir / "trace.out"), StartsWith("vexo-trace 1\n"));
    // Start-up failed, so the after-hook never ran.
    EXPECT_FALSE(fs::exists(dir / "mem.prof"));
  }

  // Any other word than the true ones leaves profiling off.
  TempDir wd2, base2;
  auto off = Vexo({"server"},
                 {{"K3K_DEVICE_REGISTRATION_HOST", kHost}, {"PROFILE", "yes"}, {"BASEDIR", base2.path()}},
                 wd2.path());
  ASSERT_TRUE(off.exited);
  EXPECT_FALSE(fs::exists(base2 / "profiles"));
}

TEST(Cli, ProfileDirectoryFailureStopsTheCommand) {
  TempDir wd, base;
  base.Write("profiles", "a file where the folder should be");
  auto r = Vexo({"server"},
               {{"K3K_DEVICE_REGISTRATION_HOST", kHost}, {"PROFILE", "1"}, {"BASEDIR", base.path()}},
               wd.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("Command exited with error: failed to create profile directory [" +
                                (base / "profiles") + "/"));
  EXPECT_THAT(r.out, Not(HasSubstr("application starting")));
  EXPECT_THAT(r.err, HasSubstr("\nError: failed to create profile directory ["));
  EXPECT_THAT(r.err, Not(HasSubstr("Usage")));
}

// BASEDIR on the card, as by default: without a card mounted on DISK_LOCATION
// profiling mode makes nothing under its bare folder (the device's own storage)
// and says so in one line; the command runs on. With a card there (where the
// test can have a mount namespace of its own) the profiles are made on it.
TEST(Cli, ProfilingModeWritesOnTheCardOnlyWhileOneIsMounted) {
  TempDir wd, card;
  const fs::path bare = wd / "sd";
  fs::create_directories(bare);
  const std::map<std::string, std::string> env = {
      {"K3K_DEVICE_REGISTRATION_HOST", kHost}, {"PROFILE", "true"}, {"BASEDIR", (bare / "velmora").string()}};

  auto r = Vexo({"server"}, env, wd.path());
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  // The closed camera ends start-up, after the command ran.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("application starting"));
  EXPECT_THAT(r.out, HasSubstr("Command exited with error: "));
  EXPECT_THAT(r.out, Not(HasSubstr("error: failed to create profile"))) << "not the command's error";
  EXPECT_EQ(Under(bare).entries, 0u) << "nothing on the bare folder";
  const std::string line = "\tWARN\t[^\t]*\tprofile files not written\t\\{\"error\": \"failed to create profile "
                           "directory \\[" +
                           bare.string() + "/velmora/profiles/[0-9]{8}-[0-9]{6}\\]: no SD card mounted at " +
                           bare.string() + "\"\\}\n";
  EXPECT_THAT(r.err, ::testing::ContainsRegex(line));
  EXPECT_EQ(r.err.find("profile files not written"), r.err.rfind("profile files not written")) << "one line";

  if (!PrivateMountNamespace()) GTEST_SKIP() << "no mount namespace of the test's own here (needs root)";
  CardMount mounted(card.path(), bare);
  ASSERT_TRUE(mounted.In());
  auto in = Vexo({"server"}, env, wd.path());
  ASSERT_TRUE(in.exited) << "signal " << in.signal;
  EXPECT_EQ(in.status, 1);
  EXPECT_THAT(in.err, Not(HasSubstr("profile files not written")));
  const fs::path profiles = fs::path(card.path()) / "velmora/profiles";
  ASSERT_TRUE(fs::is_directory(profiles));
  std::vector<fs::path> runs{fs::directory_iterator(profiles), fs::directory_iterator()};
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(ReadAll(runs[0] / "trace.out"), StartsWith("vexo-trace 1\n"));
  EXPECT_TRUE(fs::exists(runs[0] / "cpu.prof"));
  ASSERT_TRUE(mounted.Out());
  EXPECT_EQ(Under(bare).entries, 0u) << "the card took them along";
}

}  // namespace
}  // namespace vexo::e2e
