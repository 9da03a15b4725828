/*
 * Tests the settings read from the environment, the execution tracer, the heap report and the two
 * profiling hooks. The hook tests drive a real BeforeCommand and AfterCommand pair on one
 * Profiling record, then check the files in its directory, the log lines and whether the
 * process-wide CPU profile and tracer still run. Since those two are shared by the whole process,
 * a test that starts them has to stop them before the next one. Environment variables are shared
 * the same way, so the settings tests unset what they set.
 */
#include "src/cmd/cmd.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/cmd/profiling.h"
#include "src/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace vexo::cmd {
namespace {

// The match is by exact word, not by case folding: TRUE and True pass but tRUE does not, and an
// empty value counts as false just like an unset one.
TEST(Settings, ProfileTakesOnlyTheTrueWords) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  for (const Case& c : {Case{"1", true}, Case{"t", true}, Case{"T", true}, Case{"TRUE", true}, Case{"true", true},
                        Case{"True", true}, Case{"yes", false}, Case{"on", false}, Case{"tRUE", false},
                        Case{"", false}, Case{nullptr, false}, Case{"0", false}}) {
    if (c.value) {
      ::setenv("PROFILE", c.value, 1);
    } else {
      ::unsetenv("PROFILE");
    }
    EXPECT_EQ(ReadSettings().profile, c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("PROFILE");
}

TEST(Settings, BasedirDefaultsAndProfileDirStamp) {
  ::unsetenv("BASEDIR");
  EXPECT_EQ(ReadSettings().basedir, "/var/spool/storage/SD_DISK/velmora");
  ::setenv("BASEDIR", "", 1);
  // An empty BASEDIR is treated like an unset one, so the default comes back.
  EXPECT_EQ(ReadSettings().basedir, "/var/spool/storage/SD_DISK/velmora");
  ::setenv("BASEDIR", "/tmp/x", 1);
  EXPECT_EQ(ReadSettings().basedir, "/tmp/x");
  ::unsetenv("BASEDIR");

  EXPECT_THAT(ProfileDir("/tmp/x"), ::testing::MatchesRegex("/tmp/x/profiles/[0-9]{8}-[0-9]{6}"));
  EXPECT_THAT(ProfileDir("/tmp/x/"), ::testing::MatchesRegex("/tmp/x/profiles/[0-9]{8}-[0-9]{6}"));
  // The path comes out normalised: the leading ./ goes, the doubled slash collapses and b/..
  // cancels out, which leaves a/x.
  EXPECT_THAT(ProfileDir("./a//b/../x"), ::testing::MatchesRegex("a/x/profiles/[0-9]{8}-[0-9]{6}"));
}

TEST(ExecutionTracer, WritesHeaderSamplesAndTrailer) {
  // Guards out, which the tracer's thread appends to while this thread searches it. Both are
  // declared before the tracer, so they outlive it and the Stop in its destructor.
  std::mutex mu;
  std::string out;
  ExecutionTracer tracer;
  // A named thread that stays alive while the tracer samples.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // Linux limits a thread name to 15 characters; a longer one would be refused and the search
    // below would never find it.
    pthread_setname_np(pthread_self(), "trace worker");
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(tracer.Start(
      [&](std::string_view s) {
        std::lock_guard<std::mutex> lock(mu);
        out += s;
      },
      std::chrono::milliseconds(1)));
  EXPECT_FALSE(tracer.Start([](std::string_view) {}));  // one trace at a time
  // Wait (bounded) until the worker has been sampled at least once.
  for (int i = 0; i < 2000; i++) {
    {
      // The inner scope releases the lock before the sleep, so that the tracer's thread is not
      // kept out of the sink.
      std::lock_guard<std::mutex> lock(mu);
      if (out.find(" trace worker\n") != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopping the tracer first keeps the worker alive for every sample. Once Stop has joined the
  // sampling thread, out can be read without the lock.
  tracer.Stop();
  done = true;
  worker.join();

  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "vexo-trace 1");
  std::getline(lines, line);
  EXPECT_THAT(line, ::testing::MatchesRegex("clk_tck [0-9]+")) << line;
  std::getline(lines, line);
  EXPECT_EQ(line, "period_ns 1000000");
  // S, the time, the thread id, the state letter, four counters and the name, which comes last
  // because it may contain spaces, as trace worker does.
  const auto sample = ::testing::MatchesRegex("S [0-9]+ [0-9]+ [A-Za-z] [0-9]+ [0-9]+ [0-9]+ [0-9]+ .+");
  const auto trailer = ::testing::MatchesRegex("E [0-9]+ [0-9]+");
  int samples = 0;
  bool saw_worker = false, saw_trailer = false;
  while (std::getline(lines, line)) {
    if (::testing::Matches(sample)(line)) {
      samples++;
      if (line.ends_with(" trace worker")) saw_worker = true;
    } else if (::testing::Matches(trailer)(line)) {
      saw_trailer = true;
      // The trailer's last number is the count of S lines: E 2000000 14 must follow exactly 14
      // samples.
      EXPECT_EQ(std::stoi(line.substr(line.rfind(' ') + 1)), samples);
      EXPECT_FALSE(std::getline(lines, line)) << "nothing after the trailer";
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_TRUE(saw_worker);
  EXPECT_TRUE(saw_trailer);
  EXPECT_FALSE(tracer.Running());
}

TEST(HeapProfile, WritesTheAllocatorReport) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(WriteHeapProfile(f));
  // The report was written through this same stream, so the position has to go back to the start
  // before reading.
  std::rewind(f);
  char buf[64] = {};
  // One byte less than the buffer is read, so the zeroed array keeps its terminator and can be
  // turned into a string.
  ASSERT_GT(std::fread(buf, 1, sizeof buf - 1, f), 0u);
  EXPECT_EQ(std::string(buf).rfind("<malloc version=", 0), 0u) << buf;
  std::fclose(f);
}

}  // namespace
}  // namespace vexo::cmd

namespace vexo::cmd {
namespace {

namespace fs = std::filesystem;

// Reads a whole file. One that cannot be opened gives an empty string, so callers see a failed
// prefix check rather than an exception.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    p_.settings.profile = true;
    p_.settings.basedir = base_.string();
    // Port 0 lets the system pick a free port, so the endpoint cannot collide with another
    // process.
    p_.server_addr = "127.0.0.1:0";
  }
  support::TempDir tmp_{"vexo-hooks"};
  fs::path base_;
  Profiling p_;
};

TEST_F(HooksTest, ProfilesFromBeforeToAfter) {
  ASSERT_TRUE(BeforeCommand(p_));
  const fs::path dir = p_.dir;
  EXPECT_EQ(dir.parent_path(), base_ / "profiles");
  EXPECT_TRUE(fs::exists(dir / "cpu.prof"));
  EXPECT_TRUE(fs::exists(dir / "trace.out"));
  EXPECT_FALSE(fs::exists(dir / "mem.prof"));
  EXPECT_TRUE(CPUProfileRunning());
  EXPECT_TRUE(GlobalTracer().Running());

  ASSERT_TRUE(AfterCommand(p_));
  EXPECT_FALSE(CPUProfileRunning());
  EXPECT_FALSE(GlobalTracer().Running());
  // The size is checked only after the stop, because the profiler may still hold samples in its
  // buffer until then.
  EXPECT_GT(fs::file_size(dir / "cpu.prof"), 0u);
  const std::string trace = Slurp(dir / "trace.out");
  EXPECT_TRUE(trace.starts_with("vexo-trace 1\n"));
  EXPECT_THAT(trace, ::testing::ContainsRegex("\nE [0-9]+ [0-9]+\n$")) << trace;
  EXPECT_TRUE(Slurp(dir / "mem.prof").starts_with("<malloc version="));
}

// Searches the process's own memory map, which lists each mapped file by path, for the profiler
// library.
bool ProfilerMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libprofiler") != std::string::npos) return true;
  }
  return false;
}

// Read before main, ahead of anything a test does.
const bool kProfilerMappedAtStart = ProfilerMapped();

// The profiler library is no dependency of the binary: it is mapped when
// profiling starts and not before.
TEST_F(HooksTest, ProfilerLibraryIsLoadedOnlyWhenProfiling) {
  EXPECT_FALSE(kProfilerMappedAtStart);
  // A library once loaded stays mapped for the life of the process, so the check with profiling
  // off means something only while none has been loaded.
  if (!ProfilerMapped()) {  // no earlier test in this process has profiled
    p_.settings.profile = false;
    ASSERT_TRUE(BeforeCommand(p_));
    ASSERT_TRUE(AfterCommand(p_));
    EXPECT_FALSE(CPUProfileRunning());
    EXPECT_FALSE(ProfilerMapped());
    p_.settings.profile = true;
  }
  ASSERT_TRUE(BeforeCommand(p_));
  EXPECT_TRUE(ProfilerMapped());
  EXPECT_TRUE(CPUProfileRunning());
  ASSERT_TRUE(AfterCommand(p_));
  EXPECT_FALSE(CPUProfileRunning());
}

// A camera without a usable profiler library: the before-hook says so at ERROR
// and the command runs on with the trace, and the after-hook still writes the
// heap profile.
TEST_F(HooksTest, WithoutTheProfilerLibraryTheTraceAndHeapProfileStillCome) {
  const fs::path notALibrary = base_ / "libprofiler.so.0";
  std::ofstream(notALibrary) << "not a library";
  struct Case {
    std::string name;
    std::string library;
    std::string why;  // in the logged error
  };
  const Case cases[] = {
      {"no such library", "libvexo-no-such-profiler.so.0",
       "could not load the CPU profiler: libvexo-no-such-profiler.so.0: cannot open shared object file"},
      {"a file that is no library", notALibrary.string(), "could not load the CPU profiler: " + notALibrary.string()},
      {"a library without the profiler", "libz.so.1",
       "could not load the CPU profiler: libz.so.1 lacks the profiler's functions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::Capture logs;
    Profiling p = p_;
    // Each case gets its own base directory: the directory stamp has a resolution of one second,
    // so cases run in quick succession would otherwise share one.
    p.settings.basedir = (base_ / c.name).string();
    p.profiler_library = c.library;
    auto before = BeforeCommand(p);
    ASSERT_TRUE(before) << before.error().What();
    // The search text ends without a closing quote because the loader may add its own wording
    // after it.
    EXPECT_THAT(logs.Text(), ::testing::HasSubstr("ERROR\tfailed to start CPU profile\t{\"error\": \"" + c.why));
    EXPECT_FALSE(CPUProfileRunning());
    EXPECT_TRUE(GlobalTracer().Running());
    const fs::path dir = p.dir;
    EXPECT_TRUE(fs::exists(dir / "cpu.prof"));

    auto after = AfterCommand(p);
    ASSERT_TRUE(after) << after.error().What();
    EXPECT_FALSE(GlobalTracer().Running());
    EXPECT_THAT(Slurp(dir / "trace.out"), ::testing::ContainsRegex("^vexo-trace 1\n(.|\n)*\nE [0-9]+ [0-9]+\n$"));
    EXPECT_TRUE(Slurp(dir / "mem.prof").starts_with("<malloc version="));
  }
}

TEST_F(HooksTest, NothingHappensWithoutProfiling) {
  p_.settings.profile = false;
  EXPECT_TRUE(BeforeCommand(p_));
  EXPECT_TRUE(AfterCommand(p_));
  EXPECT_FALSE(fs::exists(base_ / "profiles"));
  EXPECT_FALSE(CPUProfileRunning());
}

TEST_F(HooksTest, FailuresNameTheirStep) {
  ASSERT_TRUE(BeforeCommand(p_));
  // The directory vanished while the command ran: mem.prof cannot be made.
  fs::remove_all(p_.dir);
  // The hook fails on mem.prof only after it has stopped both profiles; otherwise the start of
  // first below would be refused.
  Error err = errors::ErrOf(AfterCommand(p_));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.What(), "failed to create mem profile file: open " + p_.dir +
                            "/mem.prof: no such file or directory");

  // A second profile while one runs: the CPU profiler is taken.
  Profiling first = p_, second = p_;
  first.settings.basedir = (base_ / "a").string();
  second.settings.basedir = (base_ / "b").string();
  ASSERT_TRUE(BeforeCommand(first));
  Error busy = errors::ErrOf(BeforeCommand(second));
  ASSERT_TRUE(busy);
  // Both starts are attempted and their errors joined, one per line, so the failure of the first
  // does not hide the second.
  EXPECT_EQ(busy.What(), "cpu profiling already in use\ntracing already enabled");
  EXPECT_EQ(busy.Members().size(), 2u);
  ASSERT_TRUE(AfterCommand(first));
}

}  // namespace
}  // namespace vexo::cmd

namespace vexo::cmd {
namespace {

namespace fs = std::filesystem;

TEST(Settings, DiskLocationAsTheConfigurationReadsIt) {
  ::unsetenv("DISK_LOCATION");
  EXPECT_EQ(ReadSettings().disk_location, "/var/spool/storage/SD_DISK");
  ::setenv("DISK_LOCATION", "", 1);
  EXPECT_EQ(ReadSettings().disk_location, "/var/spool/storage/SD_DISK");
  ::setenv("DISK_LOCATION", "/tmp/card", 1);
  EXPECT_EQ(ReadSettings().disk_location, "/tmp/card");
  ::unsetenv("DISK_LOCATION");
}

// Profiling mode beside a card slot: the card is a folder that a mount table of
// the test's own names, or does not.
class CardHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(card_);
    // The temporary directory may be reached through a symbolic link. Resolving it makes the mount
    // point in the table and disk_location the same text.
    card_ = fs::canonical(card_);
    p_.settings.profile = true;
    p_.settings.basedir = (card_ / "velmora").string();
    p_.settings.disk_location = card_.string();
    p_.server_addr = "127.0.0.1:0";
    p_.mount_table = table_.string();
  }
  // Writes a table in the format of /proc/self/mountinfo, where the fifth field is the mount
  // point: / on the first line and the card's folder on the second.
  void Insert() const {
    std::ofstream(table_, std::ios::trunc) << "22 1 0:21 / / rw - ext4 /dev/root rw\n"
                                           << "41 22 179:1 / " << card_.string()
                                           << " rw - ext4 /dev/mmcblk0p1 rw\n";
  }
  // Leaves only the root mount. The table stays readable, so this is the no card case and not the
  // unreadable one.
  void Pull() const { std::ofstream(table_, std::ios::trunc) << "22 1 0:21 / / rw - ext4 /dev/root rw\n"; }
  // Everything under the card's folder.
  size_t Entries() const {
    // Counts folders as well as files, so a lone empty profiles directory would show up too.
    return static_cast<size_t>(std::distance(fs::recursive_directory_iterator(card_), fs::recursive_directory_iterator()));
  }

  support::TempDir tmp_{"vexo-card-hooks"};
  fs::path card_ = fs::path(tmp_.path()) / "SD_DISK";
  fs::path table_ = fs::path(tmp_.path()) / "mountinfo";
  Profiling p_;
};

// Without a card on its mount point nothing is made under it, whatever BASEDIR
// names there; the command runs on. A card there, or a BASEDIR elsewhere, gets
// the three files.
TEST_F(CardHooksTest, ProfileFilesUnderTheCardOnlyWhileACardIsMounted) {
  const fs::path elsewhere = fs::path(tmp_.path()) / "flash-profiles";
  struct Case {
    std::string name;
    bool card;                // a card on the mount point
    bool table = true;        // the mount table can be read
    std::string basedir;      // empty: the card's velmora folder
    std::string why;          // the logged reason; empty: the files are written
  };
  const std::string noCard = "no SD card mounted at " + card_.string();
  const Case cases[] = {
      {"no card", false, true, "", noCard},
      {"no card, BASEDIR is the mount point", false, true, card_.string(), noCard},
      {"no card, BASEDIR reaches it through ..", false, true, (elsewhere / ".." / "SD_DISK" / "x").string(), noCard},
      {"mount table unreadable", false, false, "", "failed to read the mount table: open " + table_.string()},
      {"card mounted", true, true, "", ""},
      {"no card, BASEDIR elsewhere", false, true, elsewhere.string(), ""},
      {"mount table unreadable, BASEDIR elsewhere", false, false, elsewhere.string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(elsewhere);
    fs::remove_all(card_);
    fs::create_directories(card_);
    fs::remove(table_);
    // With table false no file is written at all, and since the old one was just removed, opening
    // it fails.
    if (c.table) c.card ? Insert() : Pull();
    Profiling p = p_;
    if (!c.basedir.empty()) p.settings.basedir = c.basedir;

    logger::Capture logs;
    auto before = BeforeCommand(p);
    ASSERT_TRUE(before) << before.error().What();
    auto after = AfterCommand(p);
    ASSERT_TRUE(after) << after.error().What();
    EXPECT_FALSE(CPUProfileRunning());
    EXPECT_FALSE(GlobalTracer().Running());

    if (!c.why.empty()) {
      EXPECT_EQ(Entries(), 0u) << "nothing on the bare folder";
      // Guards the case with .. in its BASEDIR: creating that path as written would make the
      // elsewhere folder on the way.
      EXPECT_FALSE(fs::exists(elsewhere));
      const std::string line = "WARN\tprofile files not written\t{\"error\": \"failed to create profile directory [" +
                               p.dir + "]: " + c.why;
      EXPECT_THAT(logs.Text(), ::testing::HasSubstr(line));
      const auto lines = logs.Lines();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return !l.starts_with("DEBUG\t"); }),
                1)
          << "that one line:\n" << logs.Text();
      continue;
    }
    EXPECT_THAT(logs.Text(), ::testing::Not(::testing::HasSubstr("WARN")));
    for (const char* name : {"cpu.prof", "trace.out", "mem.prof"}) {
      EXPECT_TRUE(fs::is_regular_file(fs::path(p.dir) / name)) << name;
    }
  }
}

// A card pulled while the agent ran: the heap profile is not made on the bare
// folder, and the orderly run still ends well.
TEST_F(CardHooksTest, CardGoneAtTheEndGetsNoHeapProfile) {
  Insert();
  ASSERT_TRUE(BeforeCommand(p_));
  ASSERT_TRUE(fs::exists(fs::path(p_.dir) / "trace.out"));
  Pull();
  logger::Capture logs;
  auto after = AfterCommand(p_);
  ASSERT_TRUE(after) << after.error().What();
  EXPECT_FALSE(CPUProfileRunning());
  EXPECT_FALSE(GlobalTracer().Running());
  // Only the table changed and the profile directory still exists, so mem.prof is missing because
  // of the mount check and not because its folder is gone.
  EXPECT_FALSE(fs::exists(fs::path(p_.dir) / "mem.prof"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("WARN\theap profile not written\t{\"error\": \"failed to create mem "
                                                "profile file: no SD card mounted at " +
                                                card_.string() + "\"}"));
}

}  // namespace
}  // namespace vexo::cmd
