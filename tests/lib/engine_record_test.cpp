// The engine's port at start: an engine an earlier run left is stopped; anything else stays.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "lib/engine.h"
#include "lib/engine_record.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/desktop.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::FakeEngine;
using test_support::TempDir;

namespace {

// What the record file says about the engine holding the port when the claim is made.
enum class Record { none, left_by_ended_run, of_running_instance, pid_reused };

// Each round starts a fake engine on the port, writes one kind of record and claims the port. Only
// a record that matches the live engine and names a program that has ended lets the claim stop it.
TEST(EngineRecord, ClaimingThePortStopsOnlyAnEngineAnEarlierRunLeft) {
  struct Case {
    const char* name;
    Record record;
    bool claimed;
  } cases[] = {
      {"left by a run that ended", Record::left_by_ended_run, true},
      {"no record", Record::none, false},
      {"engine of an instance still running", Record::of_running_instance, false},
      {"pid now of another process", Record::pid_reused, false},
  };
  for (const auto& c : cases) {
    TempDir data;
    FakeEngine stale;
    pid_t pid = stale.start_left_behind();
    ASSERT_GT(pid, 0);
    // The port must be in use before the claim, or there would be nothing to stop or refuse.
    ASSERT_TRUE(wait_for_port("127.0.0.1", ENGINE_PORT, 50)) << c.name;
    auto start = engine_record::start_time(pid);
    ASSERT_TRUE(start);
    // The second half of a record, naming a process that has already ended as the one that started
    // the engine.
    std::string program = std::to_string(test_support::ended_process_id()) + " 1";
    if (c.record == Record::left_by_ended_run) {
      platform::write_file_atomic(engine_record::path(data.path()), std::to_string(pid) + " " + std::to_string(*start) + " " + program);
    } else if (c.record == Record::of_running_instance) {
      engine_record::write(data.path(), pid);  // by this very process, which still runs
    } else if (c.record == Record::pid_reused) {
      // A start time one higher than the real one makes the record describe another process with
      // the same pid: 5001 on file against 5000 for the live one.
      platform::write_file_atomic(engine_record::path(data.path()), std::to_string(pid) + " " + std::to_string(*start + 1) + " " + program);
    }

    testing::internal::CaptureStderr();
    bool claimed = claim_engine_port(data.path());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(claimed, c.claimed) << c.name;
    if (c.claimed) {
      EXPECT_EQ(log, "") << c.name;
      EXPECT_TRUE(stale.gone(5)) << c.name;  // the engine and the child it started
      EXPECT_FALSE(wait_for_port("127.0.0.1", ENGINE_PORT, 1)) << c.name;
      EXPECT_FALSE(fs::exists(engine_record::path(data.path()))) << c.name;
    } else {
      EXPECT_EQ(log, "[sorvanel] port 4271 is taken by another program, so the agent engine cannot start\n") << c.name;
      // Checked without waiting: a refused claim must leave the engine running and its port
      // served.
      EXPECT_FALSE(stale.gone(0)) << c.name;
      EXPECT_TRUE(wait_for_port("127.0.0.1", ENGINE_PORT, 1)) << c.name;
    }
    // Ends the engine in the refused rounds too, since the next round needs the same port.
    kill_process_group(pid);
    platform::wait_child(pid);
    EXPECT_TRUE(stale.gone(5));
  }
}

TEST(EngineRecord, StartTimeIsThatOfTheLiveProcessOnly) {
  auto own = engine_record::start_time(::getpid());
  // Has to hold first, because two empty results would compare equal below.
  ASSERT_TRUE(own);
  EXPECT_EQ(engine_record::start_time(::getpid()), own);
  // Neither an ended process nor pid 0 has a start time, so a record cannot match them.
  EXPECT_FALSE(engine_record::start_time(test_support::ended_process_id()));
  EXPECT_FALSE(engine_record::start_time(0));
}

}  // namespace
