// The runner over a recording worker table: arguments, flags per path, schedule, continuation,
// tags, cancels and results, refused rows, the shared archive and the kept connection.
#include "app/kopiwart_view.h"
#include "app/run_lock.h"
#include "jobs/progress/progress_dlg.h"
#include "jobs/tags/path_tags.h"
#include "lib/system/vars.h"
#include "recording_workers.h"
#include "remote/url_connection.h"
#include "tests/support/scripted_host.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

constexpr i64 kNow = 1'750'000'000;
constexpr i64 kDay = 86400;


// A shared archive that only counts.
class FakeZip : public CZipFile {
 public:
  void OpenFake() { m_openMode = ARC_OPEN_UPDATE; }
  int Close() override {
    ++closes;
    m_openMode = 0;
    return closeResult;
  }
  void Discard() override {
    ++discards;
    m_openMode = 0;
  }
  std::string GetErrorText() const override { return "Das Archiv konnte nicht geschrieben werden"; }
  std::atomic<int> closes{0}, discards{0};
  int closeResult = 0;
};

std::atomic<int> g_connections{0};

class FakeConnection : public CUrlConnection {
 public:
  FakeConnection() : CUrlConnection(1, "host", "u", "p", 0, 22, 0) { ++g_connections; }
  ~FakeConnection() override { --g_connections; }
  void Close() override {}
  BOOL Break() override { return TRUE; }
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view.SetRunLock(&lock);
    JobEnvironment env = kpwtest::TestEnv();
    env.clock = [this] { return now; };
    view.SetEnvironment(env);
    lock.SetObserver([this](CProgressDlg* dialog, bool active) {
      lockEvents.push_back(active ? (dialog ? "dialog" : "direct") : "none");
    });
    auto zip = std::make_unique<FakeZip>();
    archive = zip.get();
    view.RunState().SetSharedArchive(std::move(zip));
    dir = fs::temp_directory_path() / ("kpw_runner_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    VarSet("KPW_T", nullptr, 0);
    fs::remove_all(dir);
  }

  // A row with the mode cell as written.
  int Add(const std::string& source, const std::string& target, const std::string& mode, const std::string& subdirs = "Ja",
          const std::string& plus = "", const std::string& minus = "", const std::string& extra = "") {
    const int row = view.AddEntry(-1, source, target, plus, minus, 1, JOB_MODE_COPY, extra);
    view.SetCell(mode, row, JOB_COL_MODE);
    view.SetCell(subdirs, row, JOB_COL_SUBDIRS);
    return row;
  }
  std::vector<int> Modes() const {
    std::vector<int> modes;
    for (const RecordedCall& c : workers.Calls()) modes.push_back(c.mode);
    return modes;
  }

  ScriptedRunHost host;
  CKopiwartView view{host};
  CRunLock lock;
  RecordingWorkers workers;
  FakeZip* archive = nullptr;
  i64 now = kNow;
  std::vector<std::string> lockEvents;
  std::string dir;
};

TEST_F(RunnerTest, SevenArgumentsAfterVariablesAndModeLookup) {
  VarSet("KPW_T", "/tgt", 0);
  Add("/src", "$(KPW_T)/a", "copy del", "nein", "*.txt;$(KPW_T)", "*.bak", "*[$(KPW_T)];old");
  Add("/src2", "/t2", "Gibt es nicht");
  Add("/src3", "/t3", "Update", "Ja");
  EXPECT_EQ(view.RunAll(0), JOB_DONE);
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].mode, JOB_MODE_COPY_DEL);  // letter case ignored
  EXPECT_EQ(calls[0].source, "/src");
  EXPECT_EQ(calls[0].target, "/tgt/a");
  EXPECT_EQ(calls[0].plus, "*.txt;/tgt");
  EXPECT_EQ(calls[0].minus, "*.bak");
  EXPECT_EQ(calls[0].subdirs, 0);
  EXPECT_EQ(calls[0].extra, "*[$(KPW_T)];old");  // the extra cell as it stands
  EXPECT_EQ(calls[0].flags, 0u);
  EXPECT_EQ(calls[1].mode, JOB_MODE_COPY);  // an unknown name runs as "Copy"
  EXPECT_EQ(calls[2].mode, JOB_MODE_UPDATE);
  EXPECT_EQ(calls[2].subdirs, 1);
}

TEST_F(RunnerTest, DirectRunOnTheCallingThreadWithoutMessage) {
  Add("/s", "/t", "Copy");
  EXPECT_EQ(view.RunAll(RUN_SCHEDULE), JOB_DONE);
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[0].flags, u32{RUN_SCHEDULE});
  EXPECT_TRUE(host.Boxes().empty());
  EXPECT_EQ(lockEvents, (std::vector<std::string>{"direct", "none"}));
}

TEST_F(RunnerTest, OnRunGoesThroughTheDialogWithTheScheduleOptions) {
  Add("/s", "/t", "Copy");
  Add("/s2", "/t2", "Ftp Del");
  view.SetSchedule(SCHED_NEWER_ONLY | SCHED_NEVER_OVERWRITE | SCHED_KEEP_READONLY, 1);
  workers.QueueAction([](JobContext& ctx, const JobArgs&) {
    ctx.run.FilesCopied() += 3;
    return JOB_DONE;
  });
  view.OnCommand(ID_RUN);
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const u32 options = RUN_NEWER_ONLY | RUN_NO_OVERWRITE | RUN_KEEP_READONLY;
  EXPECT_EQ(calls[0].flags, RUN_DIALOG | options);
  EXPECT_EQ(calls[1].flags, RUN_DIALOG | options | RUN_DELETE_SURPLUS);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());  // the dialog's worker thread
  const auto boxes = host.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Es wurden 3 Dateien kopiert!");
  EXPECT_EQ(boxes[0].type, 0u);
  EXPECT_EQ(lockEvents, (std::vector<std::string>{"dialog", "none"}));
  // After a run through the dialog the cancel flag stays set.
  EXPECT_TRUE(view.RunState().IsCancelled());
  EXPECT_FALSE(view.WasLastRunCancelled());
}

TEST_F(RunnerTest, DialogPathReturnsTheRealResult) {
  Add("/s", "/t", "Copy");
  Add("/s", "/t", "Copy");
  workers.QueueResult(JOB_FAILED);
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_FAILED);
  EXPECT_EQ(workers.Calls().size(), 2u);
  EXPECT_EQ(view.GetInfo(3), kNow);  // a failed row still counts as a run
}

TEST_F(RunnerTest, ScheduleHoldsBackAndStoresTheStartTime) {
  Add("/s", "/t", "Copy");
  view.SetSchedule(SCHED_DAYS, 1);
  view.SetLastRun(static_cast<u32>(kNow - kDay + 3601));
  view.SetModified(0);
  EXPECT_EQ(view.RunAll(RUN_SCHEDULE), JOB_DONE);
  EXPECT_TRUE(workers.Calls().empty());
  EXPECT_EQ(view.GetInfo(3), kNow - kDay + 3601);
  EXPECT_FALSE(view.IsListModified());
  EXPECT_EQ(lockEvents, (std::vector<std::string>{"direct", "none"}));

  // Within the tolerance: the run goes ahead and keeps the time taken when it started.
  view.SetLastRun(static_cast<u32>(kNow - kDay + 3600));
  workers.QueueAction([this](JobContext&, const JobArgs&) {
    now += 500;  // a long run
    return JOB_DONE;
  });
  EXPECT_EQ(view.RunAll(RUN_SCHEDULE), JOB_DONE);
  EXPECT_EQ(workers.Calls().size(), 1u);
  EXPECT_EQ(view.GetInfo(3), kNow);
  EXPECT_TRUE(view.IsListModified());

  // Without the schedule flag the time does not matter.
  now = kNow + 10;
  EXPECT_EQ(view.RunAll(0), JOB_DONE);
  EXPECT_EQ(workers.Calls().size(), 2u);
}

TEST_F(RunnerTest, ScheduledRunClearsNewerOnlyUnlessTheWordAsksForIt) {
  Add("/s", "/t", "Copy");
  view.SetSchedule(SCHED_ALWAYS, 1);
  view.SetLastRun(static_cast<u32>(kNow - 5));
  view.RunAll(RUN_SCHEDULE | RUN_NEWER_ONLY);
  view.SetSchedule(SCHED_ALWAYS | SCHED_NEWER_ONLY, 1);
  view.RunAll(RUN_SCHEDULE);
  // A list that never ran gets the word's options as well.
  view.SetLastRun(0);
  view.SetSchedule(SCHED_DAYS | SCHED_NEWER_ONLY | SCHED_KEEP_READONLY, 1);
  view.RunAll(RUN_SCHEDULE);
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].flags, u32{RUN_SCHEDULE});
  EXPECT_EQ(calls[1].flags, u32{RUN_SCHEDULE | RUN_NEWER_ONLY});
  EXPECT_EQ(calls[2].flags, u32{RUN_SCHEDULE | RUN_NEWER_ONLY | RUN_KEEP_READONLY});
}

TEST_F(RunnerTest, NoStoreTimeKeepsTheListUnmodified) {
  Add("/s", "/t", "Copy");
  view.SetSchedule(SCHED_DAYS | SCHED_NO_STORE_TIME, 1);
  view.SetModified(0);
  EXPECT_EQ(view.RunAll(RUN_SCHEDULE), JOB_DONE);
  EXPECT_EQ(view.GetInfo(3), kNow);
  EXPECT_FALSE(view.IsListModified());
}

TEST_F(RunnerTest, EmptyListRunsNothingAndShowsNothing) {
  view.SetLastRun(77);
  EXPECT_EQ(view.RunAll(RUN_DIALOG | RUN_SCHEDULE), JOB_DONE);
  EXPECT_TRUE(host.Boxes().empty());
  EXPECT_EQ(view.GetInfo(3), 77);
  EXPECT_FALSE(view.IsListModified());
  EXPECT_EQ(lockEvents, (std::vector<std::string>{"dialog", "none"}));
}

TEST_F(RunnerTest, FailedRowsGoOnStopEndsTheRun) {
  for (int i = 0; i < 4; ++i) Add("/s" + std::to_string(i), "/t", "Copy");
  workers.QueueResult(JOB_FAILED);
  workers.QueueResult(JOB_DONE);
  workers.QueueResult(JOB_STOP_ALL);
  view.SetLastRun(5);
  EXPECT_EQ(view.RunAll(0), JOB_STOP_ALL);
  EXPECT_EQ(workers.Calls().size(), 3u);
  EXPECT_EQ(view.GetInfo(3), 5);  // a stopped run does not count
  EXPECT_TRUE(view.WasLastRunCancelled());
}

TEST_F(RunnerTest, CancelBetweenRowsOnBothPaths) {
  for (u32 flags : {0u, u32{RUN_DIALOG}}) {
    workers.QueueAction([](JobContext& ctx, const JobArgs&) {
      ctx.run.SetCancel();
      return JOB_DONE;
    });
    const std::size_t before = workers.Calls().size();
    view.ClearList();
    for (int i = 0; i < 3; ++i) Add("/s" + std::to_string(i), "/t", "Copy");
    view.SetLastRun(9);
    EXPECT_EQ(view.RunAll(flags), JOB_DONE) << flags;
    EXPECT_EQ(workers.Calls().size(), before + 1) << flags;
    EXPECT_EQ(view.GetInfo(3), 9) << flags;
    EXPECT_TRUE(view.WasLastRunCancelled()) << flags;
  }
}

TEST_F(RunnerTest, EmptySourceOrTargetSaysWhyOnlyWhereItMay) {
  Add("", "/t", "Copy");  // AddEntry makes an empty source the working folder; clear it again
  view.SetCell("", 0, JOB_COL_SOURCE);
  Add("/s", "", "Copy");
  Add("/s", "", "Zip");
  Add("/s", "", "Del");
  Add("/a/b.reg", "", "Reg");
  Add("HKEY_CURRENT_USER\\Software\\X", "", "Reg");
  testing::internal::CaptureStderr();
  EXPECT_EQ(view.RunAll(0), JOB_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Kopiwart: Eintrag 1: Es ist keine Quelle angegeben; der Eintrag wird nicht ausgeführt !\n"
            "Kopiwart: Eintrag 2: Es ist kein Ziel angegeben; der Eintrag wird nicht ausgeführt !\n"
            "Kopiwart: Eintrag 3: Es ist kein Ziel angegeben; der Eintrag wird nicht ausgeführt !\n"
            "Kopiwart: Eintrag 4: Es ist kein Ziel angegeben; der Eintrag wird nicht ausgeführt !\n"
            "Kopiwart: Eintrag 6: Für den Registry Schlüssel HKEY_CURRENT_USER\\Software\\X ist kein Ziel "
            "angegeben; der Eintrag wird nicht ausgeführt !\n");
  EXPECT_EQ(Modes(), (std::vector<int>{JOB_MODE_REG}));
  EXPECT_EQ(workers.Calls()[0].target, "");
  // With a window only the export says so, in the words of a failed export.
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_FAILED);
  const auto boxes = host.ProgressView().CallsOf("Box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Kann Registry Schlüssel :\nHKEY_CURRENT_USER\\Software\\X\nnicht nach :\n\nexportieren !");
}

TEST_F(RunnerTest, DriveLetterAndUncRowsAreRefusedBeforeAnyWorker) {
  Add("C:\\daten", "/t", "Copy");
  Add("/s", "\\\\server\\share\\x", "Copy Del");
  VarSet("KPW_T", "D:", 0);
  Add("/s", "$(KPW_T)\\x", "Copy");
  Add("/s", "/ok", "Copy");
  testing::internal::CaptureStderr();
  EXPECT_EQ(view.RunAll(0), JOB_FAILED);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("C:\\daten"), std::string::npos);
  EXPECT_NE(err.find("\\\\server\\share\\x"), std::string::npos);
  EXPECT_NE(err.find("D:/x"), std::string::npos);  // made by a variable: shown as expanded
  EXPECT_NE(err.find("Laufwerksbuchstaben"), std::string::npos);
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/ok");

  // With the dialog the message is a box of the dialog.
  view.ClearList();
  Add("C:\\daten", "/t", "Copy");
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_FAILED);
  const auto boxes = host.ProgressView().CallsOf("Box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find("C:\\daten"), std::string::npos);
}

TEST_F(RunnerTest, CellTooLongAfterVariablesFailsTheRow) {
  VarSet("KPW_T", std::string(kJobCellMaxChars, 'x').c_str(), 0);
  Add("/s", "/$(KPW_T)", "Del");
  testing::internal::CaptureStderr();
  EXPECT_EQ(view.RunAll(0), JOB_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("zu lang"), std::string::npos);
  EXPECT_TRUE(workers.Calls().empty());
}

TEST_F(RunnerTest, ThreeZipAddRowsContinueOneArchive) {
  for (int i = 0; i < 3; ++i) Add("/s" + std::to_string(i), "/b/a.zip", "Zip Add");
  view.RunAll(0);
  auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].flags, u32{RUN_ADD | RUN_CONTINUE_NEXT});
  EXPECT_EQ(calls[1].flags, u32{RUN_ADD | RUN_CONTINUE_NEXT | RUN_CONTINUED});
  EXPECT_EQ(calls[2].flags, u32{RUN_ADD | RUN_CONTINUED});
}

TEST_F(RunnerTest, ContinuationOnResolvedModesAndExpandedTargets) {
  VarSet("KPW_T", "/b", 0);
  Add("/s", "/b/a.zip", "zip");
  Add("/s", "$(KPW_T)/a.zip", "ZIP ADD");      // same archive after expansion, other case of mode
  Add("/s", "/b/other.zip", "Zip Add");         // another archive
  Add("/s", "/b/other.zip", "Copy");            // not a zip mode
  Add("/s", "/b/#D#.zip", "Zip");
  Add("/s", "/b/#D#.zip", "Zip Add");           // dates compare expanded
  Add("/s", "/b/g#3#.zip", "Zip");
  Add("/s", "/b/g#3#.zip", "Zip Add");          // generations compare unexpanded
  view.RunAll(0);
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].flags, u32{RUN_CONTINUE_NEXT});
  EXPECT_EQ(calls[1].flags, u32{RUN_ADD | RUN_CONTINUED});
  EXPECT_EQ(calls[2].flags, u32{RUN_ADD});
  EXPECT_EQ(calls[3].flags, 0u);
  EXPECT_EQ(calls[4].flags, u32{RUN_CONTINUE_NEXT});
  EXPECT_EQ(calls[5].flags, u32{RUN_ADD | RUN_CONTINUED});
  EXPECT_EQ(calls[4].target, calls[5].target);
  EXPECT_EQ(calls[6].flags, u32{RUN_CONTINUE_NEXT});
  EXPECT_EQ(calls[7].flags, u32{RUN_ADD | RUN_CONTINUED});
}

TEST_F(RunnerTest, SharedArchiveClosedWhenNotContinuedAndAfterTheLoop) {
  auto opens = [this](JobContext&, const JobArgs&) {
    archive->OpenFake();
    return JOB_DONE;
  };
  Add("/s", "/b/a.zip", "Zip Add");
  Add("/s", "/b/a.zip", "Zip Add");
  Add("/s", "/t", "Copy");
  workers.QueueAction(opens);
  view.RunAll(0);
  auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].archiveOpen);
  EXPECT_TRUE(calls[1].archiveOpen);   // handed on to the continuing row
  EXPECT_FALSE(calls[2].archiveOpen);  // committed before an unrelated row
  EXPECT_EQ(archive->closes, 1);

  // A direct run closes it after the last row too.
  view.ClearList();
  Add("/s", "/b/a.zip", "Zip");
  workers.QueueAction(opens);
  view.RunAll(0);
  EXPECT_FALSE(archive->IsOpen());
  EXPECT_EQ(archive->closes, 2);
  EXPECT_EQ(archive->discards, 0);
}

TEST_F(RunnerTest, ArchiveClosedWhenTheContinuingRowFailsBeforeItsWorker) {
  Add("/s", "/b/a.zip", "Zip Add");
  Add("C:\\x", "/b/a.zip", "Zip Add");  // refused before its worker
  Add("/s", "/b/a.zip", "Zip Add");
  workers.QueueAction([this](JobContext&, const JobArgs&) {
    archive->OpenFake();
    return JOB_DONE;
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(view.RunAll(0), JOB_FAILED);
  testing::internal::GetCapturedStderr();
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].flags, u32{RUN_ADD | RUN_CONTINUE_NEXT});
  EXPECT_FALSE(calls[1].archiveOpen);
  EXPECT_EQ(calls[1].flags, u32{RUN_ADD});  // nothing to continue: the row before it did not run on
  EXPECT_EQ(archive->closes, 1);
}

TEST_F(RunnerTest, ArchiveDiscardedAfterACancelAndCloseFailureFailsTheRun) {
  Add("/s", "/b/a.zip", "Zip Add");
  Add("/s", "/b/a.zip", "Zip Add");
  workers.QueueAction([this](JobContext& ctx, const JobArgs&) {
    archive->OpenFake();
    ctx.run.SetCancel();
    return JOB_DONE;
  });
  view.RunAll(0);
  EXPECT_EQ(archive->discards, 1);
  EXPECT_EQ(archive->closes, 0);

  // A close that fails on the dialog path: its text is shown once, the result is -1 and the
  // last-run time still counts (the rows ran).
  archive->closeResult = 1;
  view.ClearList();
  Add("/s", "/b/a.zip", "Zip");
  workers.QueueAction([this](JobContext&, const JobArgs&) {
    archive->OpenFake();
    return JOB_DONE;
  });
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_FAILED);
  const auto boxes = host.ProgressView().CallsOf("Box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Das Archiv konnte nicht geschrieben werden\n\n");
  EXPECT_EQ(boxes[0].value, int{MB_OKCANCEL | MB_ICONHAND});
}

TEST_F(RunnerTest, KeptConnectionDeletedUnlessTheNextRowContinues) {
  Add("/s", "sftp://u:p@host/a", "Kopiwart");
  Add("/s", "sftp://u:p@host/b", "Kopiwart");
  Add("/s", "sftp://w:p@host/b", "Kopiwart");
  workers.QueueAction([](JobContext& ctx, const JobArgs&) {
    ctx.keptConnection = new FakeConnection;
    return JOB_DONE;
  });
  int seen = -1;
  workers.QueueAction([&seen](JobContext& ctx, const JobArgs&) {
    seen = ctx.keptConnection ? 1 : 0;
    return JOB_DONE;
  });
  workers.QueueAction([&seen](JobContext& ctx, const JobArgs&) {
    seen = seen * 10 + (ctx.keptConnection ? 1 : 0);
    ctx.keptConnection = new FakeConnection;
    return JOB_FAILED;
  });
  view.RunAll(0);
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].flags, u32{RUN_CONTINUE_NEXT});
  EXPECT_EQ(calls[1].flags, u32{RUN_CONTINUED});
  EXPECT_EQ(calls[2].flags, 0u);  // another user
  EXPECT_EQ(seen, 10);
  EXPECT_EQ(g_connections, 0);
  EXPECT_EQ(view.KeptConnection(), nullptr);
}

TEST_F(RunnerTest, GenerationTagRotatedForCopyKeptForShrink) {
  fs::create_directories(dir + "/bak000");
  Add("/s", dir + "/bak#3#", "Copy");
  Add("/s", dir + "/bak#3#", "Shrink");
  Add("/s", dir + "/#D#", "Shrink");
  Add("/s", dir + "/#D#", "Copy");
  Add("/s#D#", "/t", "Shrink");  // the source's date counts for every mode
  view.RunAll(0);
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].target, dir + "/bak000");
  EXPECT_TRUE(fs::is_directory(dir + "/bak001"));
  EXPECT_FALSE(fs::exists(dir + "/bak000"));
  EXPECT_EQ(calls[1].target, dir + "/bak#3#");
  EXPECT_EQ(calls[2].target, dir + "/#D#");
  char date[64];
  ASSERT_GT(ExpandDateTag("#D#", date, sizeof date, now), 0);
  EXPECT_EQ(calls[3].target, dir + "/" + date);
  EXPECT_EQ(calls[4].source, std::string("/s") + date);
}

TEST_F(RunnerTest, VersionTagFailureSilentWithoutDialogQuestionWithIt) {
  const std::string text = dir + "/plain.txt";
  std::ofstream(text) << "no program";
  Add(text, dir + "/v#@1#", "Copy");
  Add("/s", "/t", "Copy");
  testing::internal::CaptureStderr();
  EXPECT_EQ(view.RunAll(0), JOB_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(workers.Calls().size(), 1u);  // the next row still runs

  // With the dialog: the question names the source; Cancel stops every row.
  host.ProgressView().QueueAnswer(IDCANCEL);
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_STOP_ALL);
  const auto boxes = host.ProgressView().CallsOf("Box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, std::string(kVersionFailHead) + text + kVersionFailTail);
  EXPECT_EQ(workers.Calls().size(), 1u);
  EXPECT_TRUE(view.WasLastRunCancelled());
}

TEST_F(RunnerTest, ChainTagFailureAsksWithTheTarget) {
  Add("/s", dir + "/g#1#", "Copy");
  for (int i = 0; i < 10; ++i) fs::create_directories(dir + "/g" + std::to_string(i));
  host.ProgressView().QueueAnswer(IDOK);
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_FAILED);
  const auto boxes = host.ProgressView().CallsOf("Box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, std::string(kChainFailHead) + dir + "/g#1#" + kChainFailTail);
  EXPECT_TRUE(workers.Calls().empty());
}

TEST_F(RunnerTest, CopyFileAndMoveRowsAreCheckedAgain) {
  const std::string src = dir + "/f.txt";
  Add(src, dir + "/g.txt", "Copy File");
  Add(src, dir + "/h.txt", "Copy");
  const HTREEITEM first = view.GetJobItem(0), second = view.GetJobItem(1);
  EXPECT_NE(view.List().GetItemImage(first) & 0x10000, 0);  // missing: an icon by name
  workers.QueueAction([&src](JobContext&, const JobArgs&) {
    std::ofstream(src) << "x";
    return JOB_DONE;
  });
  view.RunAll(0);
  EXPECT_EQ(view.List().GetItemImage(first) & 0x10000, 0);   // looked up again: the real file
  EXPECT_NE(view.List().GetItemImage(second) & 0x10000, 0);  // "Copy" rows are not checked
}

TEST_F(RunnerTest, RunEntryAloneJudgesNeighboursFromTheirCells) {
  Add("/s", "/b/a.zip", "Zip Add");
  Add("/s", "/b/a.zip", "Zip Add");
  Add("/s", "/b/a.zip", "Zip Add");
  EXPECT_EQ(view.RunEntry(1, 0), JOB_DONE);
  EXPECT_EQ(view.RunEntry(7, 0), JOB_FAILED);
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].flags, u32{RUN_ADD | RUN_CONTINUE_NEXT | RUN_CONTINUED});
}

TEST_F(RunnerTest, StopRunCommandSetsTheCancelFlag) {
  Add("/s", "/t", "Copy");
  Add("/s", "/t", "Copy");
  workers.QueueAction([this](JobContext&, const JobArgs&) {
    view.OnCommand(ID_STOP_RUN);
    return JOB_DONE;
  });
  view.RunAll(0);
  EXPECT_EQ(workers.Calls().size(), 1u);
  EXPECT_TRUE(view.OnCommand(ID_CONTINUE_RUN));
}

TEST_F(RunnerTest, ClosingCancelsARunningDialogAndWaitsForIt) {
  for (int i = 0; i < 3; ++i) Add("/s", "/t", "Copy");
  std::atomic<bool> inWorker{false};
  workers.QueueAction([&](JobContext& ctx, const JobArgs&) {
    inWorker = true;
    while (!ctx.run.IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return JOB_DONE;
  });
  std::thread closer([&] {
    while (!inWorker) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(lock.CancelActive());
  });
  view.RunAll(RUN_DIALOG);
  closer.join();
  EXPECT_EQ(workers.Calls().size(), 1u);
  EXPECT_TRUE(view.WasLastRunCancelled());
  EXPECT_FALSE(lock.IsRunActive());
  EXPECT_FALSE(lock.CancelActive());
}

TEST_F(RunnerTest, ClosingCancelsADirectRunToo) {
  for (int i = 0; i < 3; ++i) Add("/s", "/t", "Copy");
  workers.QueueAction([this](JobContext&, const JobArgs&) {
    EXPECT_TRUE(lock.IsRunActive());
    EXPECT_EQ(lock.ActiveDialog(), nullptr);
    lock.CancelActive();
    return JOB_DONE;
  });
  view.RunAll(0);
  EXPECT_EQ(workers.Calls().size(), 1u);
}

TEST_F(RunnerTest, AnUnknownVariableInAPathRefusesTheRow) {
  VarSet("KPW_T", "", 0);  // known, though empty
  Add("$(KPW_NO_SUCH)/", "/t", "Copy Del");
  Add("/s", "$(KPW_NO_SUCH_EITHER)/backup", "Copy");
  Add("$(KPW_T)/s", "/t/$(YEAR)", "Copy", "Ja", "$(KPW_NO_SUCH);*.txt", "", "$(KPW_NO_SUCH)");
  testing::internal::CaptureStderr();
  EXPECT_EQ(view.RunAll(0), JOB_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Kopiwart: Eintrag 1: Die Variable $(KPW_NO_SUCH) ist nicht bekannt; der Eintrag wird nicht ausgeführt !\n"
            "Kopiwart: Eintrag 2: Die Variable $(KPW_NO_SUCH_EITHER) ist nicht bekannt; der Eintrag wird nicht "
            "ausgeführt !\n");
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].source, "/s");
  EXPECT_EQ(calls[0].target.substr(0, 3), "/t/");  // a time name is known
  EXPECT_EQ(calls[0].plus, ";*.txt");               // filters keep the empty expansion
  EXPECT_EQ(calls[0].extra, "$(KPW_NO_SUCH)");      // the extra cell as it stands
}

TEST_F(RunnerTest, BackslashesOfCellsSeparateThoseOfValuesAndKeysStay) {
  VarSet("KPW_T", "/a\\b", 0);
  Add("$(KPW_T)\\src\\sub", "\\tmp\\x", "Copy");
  Add("HKEY_CURRENT_USER\\Software\\X", "$(KPW_T)\\k.reg", "Reg");
  Add("ftp://u:p\\w@host/a\\b", "/t", "Copy");
  EXPECT_EQ(view.RunAll(0), JOB_DONE);
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].source, "/a\\b/src/sub");
  EXPECT_EQ(calls[0].target, "/tmp/x");
  EXPECT_EQ(calls[1].source, "HKEY_CURRENT_USER\\Software\\X");
  EXPECT_EQ(calls[1].target, "/a\\b/k.reg");
  EXPECT_EQ(calls[2].source, "ftp://u:p\\w@host/a\\b");
}

TEST_F(RunnerTest, WorkerNotesAreToldOnceAfterTheRow) {
  for (int i = 0; i < 2; ++i)
    workers.QueueAction([](JobContext& ctx, const JobArgs&) {
      ctx.run.Note("erste");
      ctx.run.Note("zweite");
      return JOB_DONE;
    });
  Add("/s", "/t", "Copy");
  testing::internal::CaptureStderr();
  EXPECT_EQ(view.RunAll(0), JOB_DONE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kopiwart: Eintrag 1: erste\nKopiwart: Eintrag 1: zweite\n");
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_DONE);
  const auto boxes = host.ProgressView().CallsOf("Box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "erste\n\nzweite");
  EXPECT_EQ(boxes[0].value, 0x10);
}

TEST_F(RunnerTest, ARowRunOnItsOwnAfterADialogRunStartsUncancelled) {
  Add("/s", "/t", "Copy");
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_DONE);
  EXPECT_TRUE(view.RunState().IsCancelled());  // what a dialog run leaves
  EXPECT_EQ(view.RunEntry(0, 0), JOB_DONE);
  EXPECT_EQ(workers.Calls().size(), 2u);
}

// A window that is closed while its rows still run: on the thread that owns it, as a window is.
class ClosingHost : public ScriptedRunHost {
 public:
  std::atomic<bool> inWorker{false};
  int RunProgressDialog(CProgressDlg& dialog) override {
    ScriptedProgressView view;
    dialog.OnInitDialog(view);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!inWorker && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dialog.Close();
    return IDCANCEL;
  }
};

TEST(RunnerClose, ClosingTheDialogWindowCancelsTheRun) {
  ClosingHost host;
  CKopiwartView view{host};
  RecordingWorkers workers;
  view.SetEnvironment(kpwtest::TestEnv());
  for (int i = 0; i < 3; ++i) view.AddEntry(-1, "/s", "/t", "", "", 1, JOB_MODE_COPY, "");
  workers.QueueAction([&](JobContext& ctx, const JobArgs&) {
    host.inWorker = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ctx.run.IsCancelled() && !ctx.run.ActiveDialog()->IsCancelled() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return JOB_DONE;
  });
  const auto start = std::chrono::steady_clock::now();
  view.RunAll(RUN_DIALOG);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(workers.Calls().size(), 1u);
  EXPECT_TRUE(view.WasLastRunCancelled());
}

}  // namespace
