/*
 * Exercises the job registry and the stamping rules of single jobs, first from one thread and then
 * from eight at once. Time checks compare stamps with each other or with the zero time, never with
 * a fixed clock value. Where a later stamp must be strictly greater, the test first waits for the
 * clock to move on.
 */
#include "src/jobmonitor/job_monitor.h"

#include <thread>

#include <gtest/gtest.h>

namespace vexo::jobmonitor {
namespace {

TEST(Broker, NewJobStartsPendingWithZeroStamps) {
  auto b = NewBroker();
  EXPECT_TRUE(b->Jobs().empty());
  ASSERT_TRUE(b->AddJobOpts("Startup Procedure", false));
  ASSERT_TRUE(b->AddJob("Mount SD Card"));
  auto j = b->Job("Startup Procedure");
  ASSERT_NE(j, nullptr);
  EXPECT_FALSE(j->External());
  // AddJob takes no flag and registers the job as external.
  EXPECT_TRUE(b->Job("Mount SD Card")->External());
  EXPECT_EQ(j->Status(), "Pending");
  EXPECT_EQ(j->Data(), "");
  EXPECT_EQ(j->Progress(), 0);
  EXPECT_EQ(j->UpdatedAt(), ZeroTime);
  EXPECT_EQ(j->StartedAt(), ZeroTime);
  EXPECT_EQ(j->FinishedAt(), ZeroTime);
  EXPECT_EQ(b->Job("missing"), nullptr);
  EXPECT_EQ(b->Jobs().size(), 2u);
}

TEST(Broker, AddingANameTwiceFailsAndKeepsTheJob) {
  Broker b;
  ASSERT_TRUE(b.AddJob("Format SD Card"));
  auto j = b.Job("Format SD Card");
  j->SetStatus(Running);
  j->SetData("x");
  j->SetProgress(40);
  const Time started = j->StartedAt();
  auto r = b.AddJobOpts("Format SD Card", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "job by name [Format SD Card] already exists");
  // Compares pointers: the broker must still hold the very same job, not an equal new one.
  EXPECT_EQ(b.Job("Format SD Card"), j);
  // The refused call asked for false, so a true here shows that it changed nothing.
  EXPECT_TRUE(j->External());
  EXPECT_EQ(j->Status(), "Running");
  EXPECT_EQ(j->Data(), "x");
  EXPECT_EQ(j->Progress(), 40);
  EXPECT_EQ(j->StartedAt(), started);
}

// Waits until the system clock has moved past t, so a later stamp is distinct.
void TickPast(Time t) {
  while (std::chrono::system_clock::now() <= t) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

TEST(Job, StatusWordsStampTheirTimes) {
  Job j("Unmount SD Card", true);
  j.SetStatus(Running);
  const Time firstStart = j.StartedAt();
  EXPECT_NE(firstStart, ZeroTime);
  // Equality holds because both stamps come from the same clock reading.
  EXPECT_EQ(j.UpdatedAt(), firstStart);
  EXPECT_EQ(j.FinishedAt(), ZeroTime);
  TickPast(firstStart);
  j.SetStatus(Running);
  // Setting "Running" again counts as a new start, even without a finish in between.
  EXPECT_GT(j.StartedAt(), firstStart);

  j.SetStatus(Complete);
  const Time firstFinish = j.FinishedAt();
  EXPECT_NE(firstFinish, ZeroTime);
  TickPast(firstFinish);
  j.SetStatus(Failed);
  EXPECT_GT(j.FinishedAt(), firstFinish);
  TickPast(j.FinishedAt());
  j.SetStatus(Cancelled);
  EXPECT_EQ(j.Status(), "Cancelled");
  // Each finishing word moves the finish time, so the last of the three decides it.
  EXPECT_EQ(j.FinishedAt(), j.UpdatedAt());

  // A word outside the five changes only the status and updatedAt.
  const Time start = j.StartedAt(), finish = j.FinishedAt();
  TickPast(j.UpdatedAt());
  j.SetStatus("Paused");
  EXPECT_EQ(j.Status(), "Paused");
  EXPECT_GT(j.UpdatedAt(), finish);
  EXPECT_EQ(j.StartedAt(), start);
  EXPECT_EQ(j.FinishedAt(), finish);
}

TEST(Job, DataAndProgressStampUpdatedOnly) {
  Job j("Startup Procedure", false);
  j.SetData("Registering Device");
  EXPECT_EQ(j.Data(), "Registering Device");
  const Time t = j.UpdatedAt();
  EXPECT_NE(t, ZeroTime);
  TickPast(t);
  // 75 is stored as given, and the status stays "Pending": progress and data never change the
  // status or the start and finish times.
  j.SetProgress(75);
  EXPECT_EQ(j.Progress(), 75);
  EXPECT_GT(j.UpdatedAt(), t);
  EXPECT_EQ(j.StartedAt(), ZeroTime);
  EXPECT_EQ(j.FinishedAt(), ZeroTime);
  EXPECT_EQ(j.Status(), "Pending");
}

TEST(Broker, ConcurrentAddersAndUpdatersAgree) {
  Broker b;
  std::vector<std::thread> ts;
  std::atomic<int> added{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Eight threads try the same 50 names, 400 attempts in all. Exactly one attempt per name
        // may succeed, hence the 50 expected below.
        if (b.AddJob("job" + std::to_string(i))) added++;
        // Never null here: if this thread's add failed, another thread had already registered the
        // name, and jobs are not removed.
        auto j = b.Job("job" + std::to_string(i));
        j->SetProgress(t);
        j->SetStatus(Running);
        (void)j->Status();
        (void)b.Jobs();
      }
    });
  }
  // All threads must have ended before the totals are read, and before the broker they use goes
  // out of scope.
  for (auto& t : ts) t.join();
  EXPECT_EQ(added.load(), 50);
  EXPECT_EQ(b.Jobs().size(), 50u);
}

}  // namespace
}  // namespace vexo::jobmonitor
