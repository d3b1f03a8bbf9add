// The runner over a recording worker table: arguments, refused rows, flags per path, schedule,
// results and cancels, continuation, the shared archive and the kept connection, tags, notes.
#include "app/kopiwart_view.h"
#include "app/run_lock.h"
#include "jobs/progress/progress_dlg.h"
#include "jobs/tags/path_tags.h"
#include "lib/system/vars.h"
#include "remote/url_connection.h"
#include "tests/support/counting_zip.h"
#include "tests/support/deadline.h"
#include "tests/support/logged_connection.h"
#include "tests/support/recording_workers.h"
#include "tests/support/scripted_host.h"
#include "tests/support/stub_connection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr i64 kNow = 1'750'000'000;

std::atomic<int> g_connections{0};

class FakeConnection : public kpwtest::StubConnection {
 public:
  FakeConnection() : StubConnection(1, "host", "u", "p", 0, 22, 0) { ++g_connections; }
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
    auto zip = std::make_unique<kpwtest::CountingZip>();
    archive = zip.get();
    view.RunState().SetSharedArchive(std::move(zip));
  }

  // A row with the mode cell as written.
  void Add(const std::string& source, const std::string& target, const std::string& mode = "Copy",
           const std::string& plus = "", const std::string& extra = "", const std::string& subdirs = "Ja") {
    const int row = view.AddEntry(-1, source, target, plus, "", 1, JOB_MODE_COPY, extra);
    view.SetCell(mode, row, JOB_COL_MODE);
    view.SetCell(subdirs, row, JOB_COL_SUBDIRS);
  }
  // Runs the list; its standard error.
  std::string Run(u32 flags, int expected) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(view.RunAll(flags), expected);
    return testing::internal::GetCapturedStderr();
  }
  // Each worker call as "mode: source > target [plus] {extra} subdirs".
  std::vector<std::string> Args() const {
    std::vector<std::string> args;
    for (const RecordedCall& c : workers.Calls()) {
      args.push_back(std::string(JobModeName(c.mode)) + ": " + c.source + " > " + c.target + " [" + c.plus +
                     "] {" + c.extra + "} " + std::to_string(c.subdirs));
    }
    return args;
  }
  std::vector<u32> Flags() const {
    std::vector<u32> flags;
    for (const RecordedCall& c : workers.Calls()) flags.push_back(c.flags);
    return flags;
  }
  // Workers that open the shared archive (and cancel the run) on their next n calls.
  void QueueOpens(int n, bool cancel = false) {
    for (int i = 0; i < n; ++i) {
      workers.QueueAction([this, cancel](JobContext& ctx, const JobArgs&) {
        archive->OpenFake();
        if (cancel) ctx.run.SetCancel();
        return JOB_DONE;
      });
    }
  }
  std::vector<std::string> DialogBoxes() {
    std::vector<std::string> texts;
    for (const auto& call : host.ProgressView().CallsOf("Box")) texts.push_back(call.text);
    return texts;
  }

  ScriptedRunHost host;
  CKopiwartView view{host};
  CRunLock lock;
  RecordingWorkers workers;
  kpwtest::CountingZip* archive = nullptr;
  i64 now = kNow;
  std::vector<std::string> lockEvents;
  kpwtest::TempDir dir;
};

TEST_F(RunnerTest, ArgumentsAfterVariablesModeLookupAndBackslashes) {
  VarSet("KPW_T", "/tgt", 0);
  VarSet("KPW_B", "/a\\b", 0);
  Add("/src", "$(KPW_T)/a", "copy del", "*.txt;$(KPW_T)", "*[$(KPW_T)];old", "nein");
  Add("/src2", "/t2", "Gibt es nicht");
  Add("$(KPW_B)\\src\\sub", "\\tmp\\x", "Update");  // a cell's backslashes separate, a value's stay
  Add("HKEY_CURRENT_USER\\Software\\X", "$(KPW_B)\\k.reg", "Reg");
  Add("ftp://u:p\\w@host/a\\b", "/t");
  EXPECT_EQ(view.RunAll(0), JOB_DONE);
  // Letter case of a mode ignored, an unknown name runs as "Copy"; the extra cell as it stands.
  EXPECT_EQ(Args(), (std::vector<std::string>{
                        "Copy Del: /src > /tgt/a [*.txt;/tgt] {*[$(KPW_T)];old} 0",
                        "Copy: /src2 > /t2 [] {} 1",
                        "Update: /a\\b/src/sub > /tmp/x [] {} 1",
                        "Reg: HKEY_CURRENT_USER\\Software\\X > /a\\b/k.reg [] {} 1",
                        "Copy: ftp://u:p\\w@host/a\\b > /t [] {} 1",
                    }));
  EXPECT_EQ(Flags(), std::vector<u32>(5, 0));
  VarSet("KPW_T", nullptr, 0);
  VarSet("KPW_B", nullptr, 0);
}

TEST_F(RunnerTest, RowsRefusedBeforeAnyWorkerSayWhyOnlyWhereTheyMay) {
  VarSet("KPW_D", "D:", 0);
  VarSet("KPW_E", "", 0);  // known, though empty
  VarSet("KPW_LONG", std::string(kJobCellMaxChars, 'x').c_str(), 0);
  Add("", "/t");  // AddEntry makes an empty source the working folder; cleared again below
  view.SetCell("", 0, JOB_COL_SOURCE);
  Add("/s", "");
  Add("/s", "", "Zip");
  Add("/a/b.reg", "", "Reg");
  Add("HKEY_CURRENT_USER\\Software\\X", "", "Reg");
  Add("$(KPW_NO_SUCH)/", "/t", "Copy Del");
  Add("/s", "$(KPW_NO_SUCH_EITHER)/backup");
  Add("/s", "/$(KPW_LONG)", "Del");
  Add("C:\\daten", "/t");
  Add("/s", "\\\\server\\share\\x", "Copy Del");
  Add("/s", "$(KPW_D)\\x");
  Add("$(KPW_E)/s", "/t/$(YEAR)", "Copy", "$(KPW_NO_SUCH);*.txt", "$(KPW_NO_SUCH)");
  const std::string err = Run(0, JOB_FAILED);
  const std::string tail = "; der Eintrag wird nicht ausgeführt !\n";
  EXPECT_EQ(
      err.substr(0, err.find("Kopiwart: Eintrag 8:")),
      "Kopiwart: Eintrag 1: Es ist keine Quelle angegeben" + tail +
          "Kopiwart: Eintrag 2: Es ist kein Ziel angegeben" + tail +
          "Kopiwart: Eintrag 3: Es ist kein Ziel angegeben" + tail +
          "Kopiwart: Eintrag 5: Für den Registry Schlüssel HKEY_CURRENT_USER\\Software\\X ist kein Ziel "
          "angegeben" +
          tail + "Kopiwart: Eintrag 6: Die Variable $(KPW_NO_SUCH) ist nicht bekannt" + tail +
          "Kopiwart: Eintrag 7: Die Variable $(KPW_NO_SUCH_EITHER) ist nicht bekannt" + tail);
  for (const char* shown :
       {"Eintrag 8:", "zu lang", "C:\\daten", "\\\\server\\share\\x", "D:/x", "Laufwerksbuchstaben"})
    EXPECT_NE(err.find(shown), std::string::npos) << shown;  // a drive made by a variable shows expanded
  // An import needs no target; a time name is known; filters keep the empty expansion.
  EXPECT_EQ(Args(), (std::vector<std::string>{
                        "Reg: /a/b.reg >  [] {} 1",
                        "Copy: /s > /t/" + VarExpandString("$(YEAR)", now) + " [;*.txt] {$(KPW_NO_SUCH)} 1"}));

  // With a window: the row's notes box says what an unattended run says, for the empty target of
  // a "Del" row as for the others; the key export asks in the words of a failed export.
  view.ClearList();
  Add("/s", "");
  Add("HKEY_CURRENT_USER\\Software\\X", "", "Reg");
  Add("C:\\daten", "/t");
  Add("/s", "", "Del");
  Add("", "/t");
  view.SetCell("", 4, JOB_COL_SOURCE);
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_FAILED);
  const auto boxes = DialogBoxes();
  ASSERT_EQ(boxes.size(), 5u);
  EXPECT_EQ(boxes[0], "Eintrag 1: Es ist kein Ziel angegeben; der Eintrag wird nicht ausgeführt !");
  EXPECT_EQ(boxes[1],
            "Kann Registry Schlüssel :\nHKEY_CURRENT_USER\\Software\\X\nnicht nach :\n\nexportieren !");
  EXPECT_NE(boxes[2].find("C:\\daten"), std::string::npos);
  EXPECT_EQ(boxes[3], "Eintrag 4: Es ist kein Ziel angegeben; der Eintrag wird nicht ausgeführt !");
  EXPECT_EQ(boxes[4], "Eintrag 5: Es ist keine Quelle angegeben; der Eintrag wird nicht ausgeführt !");
  for (const auto& call : host.ProgressView().CallsOf("Box")) EXPECT_EQ(call.value & 0xF0, 0x10u) << call.text;
  EXPECT_TRUE(workers.Calls().size() == 2u);  // still only the two rows of the unattended run
  ASSERT_EQ(host.Boxes().size(), 1u);
  EXPECT_EQ(host.Boxes()[0].text, "Es wurden 0 Dateien kopiert!");
  for (const char* name : {"KPW_D", "KPW_E", "KPW_LONG"}) VarSet(name, nullptr, 0);
}

TEST_F(RunnerTest, CellsLongerThanTheLimitRefuseTheirRowInsteadOfRunningACutPath) {
  // Cut to the limit each of these would name the folder above the one meant.
  const std::string dots = [] {
    std::string d;
    while (d.size() < 2000) d += "/.";
    return d;
  }();
  // A source with a variable is taken as it stands (a plain path would be made absolute).
  VarSet("KPW_K", "/keep", 0);
  const std::string longSource = "$(KPW_K)" + dots + "/sub";
  Add("/s", "/keep" + dots + "/sub", "Copy Del");
  Add(longSource, "/t", "Del");
  Add(longSource, "/t", "Copy");
  Add("/s", "/t/" + std::string(kJobCellMaxChars - 3, 'x'));  // exactly at the limit: runs
  // Characters, not bytes: 1283 umlauts take 2566 bytes and still fit.
  std::string umlauts = "/";
  for (int i = 0; i < kJobCellMaxChars - 1; ++i) umlauts += "\xC3\xBC";
  Add("/s", umlauts);
  const std::string tail = " Zeichen; der Eintrag wird nicht ausgeführt !\n";
  EXPECT_EQ(Run(0, JOB_FAILED), "Kopiwart: Eintrag 1: Das Ziel ist länger als 1283" + tail +
                                    "Kopiwart: Eintrag 2: Die Quelle ist länger als 1283" + tail +
                                    "Kopiwart: Eintrag 3: Die Quelle ist länger als 1283" + tail);
  ASSERT_EQ(workers.Calls().size(), 2u);
  EXPECT_EQ(workers.Calls()[0].target.size(), static_cast<std::size_t>(kJobCellMaxChars));
  EXPECT_EQ(workers.Calls()[1].target, umlauts);
  // The cells stay whole in the list.
  EXPECT_EQ(view.GetEntryText(1, JOB_COL_SOURCE).value_or(""), longSource);

  // With a window the same lines go to the row's notes box.
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_FAILED);
  EXPECT_EQ(DialogBoxes(), (std::vector<std::string>{
                               "Eintrag 1: Das Ziel ist länger als 1283 Zeichen; der Eintrag wird nicht ausgeführt !",
                               "Eintrag 2: Die Quelle ist länger als 1283 Zeichen; der Eintrag wird nicht ausgeführt !",
                               "Eintrag 3: Die Quelle ist länger als 1283 Zeichen; der Eintrag wird nicht ausgeführt !"}));
  EXPECT_EQ(workers.Calls().size(), 4u);

  // Ten megabytes in a target: refused at once, never cut.
  view.ClearList();
  const std::string huge = "/keep/$(" + std::string(10'000'000, 'k') + "/sub";
  const auto start = std::chrono::steady_clock::now();
  Add("/s", huge, "Copy Del");
  EXPECT_EQ(Run(0, JOB_FAILED), "Kopiwart: Eintrag 1: Das Ziel ist länger als 1283" + tail);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(view.GetEntryText(0, JOB_COL_TARGET).value_or("").size(), huge.size());
  EXPECT_EQ(workers.Calls().size(), 4u);
  VarSet("KPW_K", nullptr, 0);
}

TEST_F(RunnerTest, DirectAndDialogRunsTheirThreadsFlagsAndMessages) {
  view.SetLastRun(77);
  EXPECT_EQ(view.RunAll(RUN_DIALOG | RUN_SCHEDULE), JOB_DONE);  // an empty list shows nothing
  EXPECT_EQ(view.GetInfo(3), 77);
  Add("/s", "/t");
  workers.QueueAction([this](JobContext&, const JobArgs&) {
    now += 500;  // a long run stores the time taken when it started
    return JOB_DONE;
  });
  // A scheduled run drops "newer only" unless the schedule word asks for it.
  EXPECT_EQ(view.RunAll(RUN_SCHEDULE | RUN_NEWER_ONLY), JOB_DONE);
  EXPECT_EQ(view.GetInfo(3), kNow);
  ASSERT_EQ(workers.Calls().size(), 1u);
  EXPECT_EQ(workers.Calls()[0].flags, u32{RUN_SCHEDULE});
  EXPECT_EQ(workers.Calls()[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(host.Boxes().empty());
  EXPECT_EQ(lockEvents, (std::vector<std::string>{"dialog", "none", "direct", "none"}));

  Add("/s2", "/t2", "Ftp Del");
  view.SetSchedule(SCHED_NEWER_ONLY | SCHED_NEVER_OVERWRITE | SCHED_KEEP_READONLY, 1);
  workers.QueueAction([](JobContext& ctx, const JobArgs&) {
    ctx.run.FilesCopied() += 3;
    return JOB_FAILED;
  });
  view.OnCommand(ID_RUN);
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 3u);
  const u32 options = RUN_NEWER_ONLY | RUN_NO_OVERWRITE | RUN_KEEP_READONLY;
  EXPECT_EQ(calls[1].flags, RUN_DIALOG | options);
  EXPECT_EQ(calls[2].flags, RUN_DIALOG | options | RUN_DELETE_SURPLUS);
  EXPECT_NE(calls[1].thread, std::this_thread::get_id());  // the dialog's worker thread
  ASSERT_EQ(host.Boxes().size(), 1u);
  EXPECT_EQ(host.Boxes()[0].text, "Es wurden 3 Dateien kopiert!");
  EXPECT_EQ(host.Boxes()[0].type, 0u);
  // The dialog path returns the real result; a failed row still counts as a run.
  workers.QueueResult(JOB_FAILED);
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_FAILED);
  EXPECT_EQ(view.GetInfo(3), now);
  EXPECT_FALSE(view.WasLastRunCancelled());
}

TEST_F(RunnerTest, FailedRowsGoOnStopsAndCancelsEndTheRunOnBothPaths) {
  for (int i = 0; i < 4; ++i) Add("/s" + std::to_string(i), "/t");
  workers.QueueResult(JOB_FAILED);
  workers.QueueResult(JOB_DONE);
  workers.QueueResult(JOB_STOP_ALL);
  view.SetLastRun(5);
  EXPECT_EQ(view.RunAll(0), JOB_STOP_ALL);
  EXPECT_EQ(workers.Calls().size(), 3u);
  EXPECT_EQ(view.GetInfo(3), 5);  // a stopped run does not count
  EXPECT_TRUE(view.WasLastRunCancelled());
  // A cancel between rows, from the worker, the stop command or the frame; from the worker through
  // the dialog.
  const auto cancelledAfterOneRow = [this](u32 flags, std::function<void(JobContext&)> cancel) {
    workers.QueueAction([cancel](JobContext& ctx, const JobArgs&) {
      cancel(ctx);
      return JOB_DONE;
    });
    const std::size_t before = workers.Calls().size();
    EXPECT_EQ(view.RunAll(flags), JOB_DONE) << flags;
    EXPECT_EQ(workers.Calls().size(), before + 1) << flags;
    EXPECT_EQ(view.GetInfo(3), 5) << flags;
    EXPECT_TRUE(view.WasLastRunCancelled()) << flags;
  };
  cancelledAfterOneRow(0, [](JobContext& ctx) { ctx.run.SetCancel(); });
  cancelledAfterOneRow(RUN_DIALOG, [](JobContext& ctx) { ctx.run.SetCancel(); });
  cancelledAfterOneRow(0, [this](JobContext&) { view.OnCommand(ID_STOP_RUN); });
  cancelledAfterOneRow(0, [this](JobContext&) {
    EXPECT_TRUE(lock.IsRunActive());
    EXPECT_EQ(lock.ActiveDialog(), nullptr);
    lock.CancelActive();
  });
  EXPECT_TRUE(view.OnCommand(ID_CONTINUE_RUN));
}

// A window that is closed while its rows still run: on the thread that owns it, as a window is.
class ClosingHost : public ScriptedRunHost {
 public:
  std::atomic<bool> inWorker{false};
  int RunProgressDialog(CProgressDlg& dialog) override {
    ScriptedProgressView view;
    dialog.OnInitDialog(view);
    EXPECT_TRUE(kpwtest::WaitUntil([&] { return inWorker.load(); })) << "the run did not reach its row";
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
    EXPECT_TRUE(kpwtest::WaitUntil(
        [&] { return ctx.run.IsCancelled() || ctx.run.ActiveDialog()->IsCancelled(); }))
        << "closing the window did not cancel the run";
    return JOB_DONE;
  });
  const auto start = std::chrono::steady_clock::now();
  view.RunAll(RUN_DIALOG);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(workers.Calls().size(), 1u);
  EXPECT_TRUE(view.WasLastRunCancelled());
}

TEST_F(RunnerTest, ARowRunOnItsOwnJudgesNeighboursFromTheirCellsAndStartsUncancelled) {
  for (int i = 0; i < 3; ++i) Add("/s", "/b/a.zip", "Zip Add");
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_DONE);
  EXPECT_TRUE(view.RunState().IsCancelled());  // what a dialog run leaves
  EXPECT_EQ(view.RunEntry(1, 0), JOB_DONE);
  EXPECT_EQ(view.RunEntry(7, 0), JOB_FAILED);
  ASSERT_EQ(workers.Calls().size(), 4u);
  EXPECT_EQ(workers.Calls()[3].flags, u32{RUN_ADD | RUN_CONTINUE_NEXT | RUN_CONTINUED});
}

TEST_F(RunnerTest, ContinuationOnResolvedModesAndExpandedTargets) {
  VarSet("KPW_T", "/b", 0);
  Add("/s", "/b/a.zip", "zip");
  Add("/s", "$(KPW_T)/a.zip", "ZIP ADD");  // same archive after expansion, other case of mode
  Add("/s", "/b/a.zip", "Zip Add");
  Add("/s", "/b/other.zip", "Zip Add");  // another archive
  Add("/s", "/b/other.zip", "Copy");     // not a zip mode
  Add("/s", "/b/#D#.zip", "Zip");
  Add("/s", "/b/#D#.zip", "Zip Add");  // dates compare expanded
  Add("/s", "/b/g#3#.zip", "Zip");
  Add("/s", "/b/g#3#.zip", "Zip Add");  // generations compare unexpanded
  view.RunAll(0);
  const u32 next = RUN_CONTINUE_NEXT, add = RUN_ADD, on = RUN_CONTINUED;
  EXPECT_EQ(Flags(),
            (std::vector<u32>{next, add | next | on, add | on, add, 0, next, add | on, next, add | on}));
  EXPECT_EQ(workers.Calls()[5].target, workers.Calls()[6].target);
  VarSet("KPW_T", nullptr, 0);
}

TEST_F(RunnerTest, SharedArchiveClosedWhenNotHandedOnAndDiscardedAfterACancel) {
  Add("/s", "/b/a.zip", "Zip Add");
  Add("/s", "/b/a.zip", "Zip Add");
  Add("/s", "/t");
  Add("/s", "/b/a.zip", "Zip Add");
  Add("C:\\x", "/b/a.zip", "Zip Add");  // refused before its worker
  Add("/s", "/b/a.zip", "Zip Add");
  QueueOpens(1);
  workers.QueueResult(JOB_DONE);
  workers.QueueResult(JOB_DONE);
  QueueOpens(1);
  QueueOpens(1);
  Run(0, JOB_FAILED);
  const auto calls = workers.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(calls[1].archiveOpen);   // handed on to the continuing row
  EXPECT_FALSE(calls[2].archiveOpen);  // committed before an unrelated row
  EXPECT_EQ(calls[3].flags, u32{RUN_ADD | RUN_CONTINUE_NEXT});
  EXPECT_FALSE(calls[4].archiveOpen);  // closed when the continuing row failed before its worker
  EXPECT_EQ(calls[4].flags, u32{RUN_ADD});
  EXPECT_EQ(archive->closes, 3);  // the last one after the loop
  EXPECT_EQ(archive->discards, 0);

  view.ClearList();
  Add("/s", "/b/a.zip", "Zip Add");
  Add("/s", "/b/a.zip", "Zip Add");
  QueueOpens(1, true);
  view.RunAll(0);
  EXPECT_EQ(archive->discards, 1);
  EXPECT_EQ(archive->closes, 3);
  // A close that fails on the dialog path: its text is shown once and the result is -1.
  archive->closeResult = 1;
  view.ClearList();
  Add("/s", "/b/a.zip", "Zip");
  QueueOpens(1);
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_FAILED);
  EXPECT_EQ(DialogBoxes(), std::vector<std::string>{"Das Archiv konnte nicht geschrieben werden\n\n"});
  EXPECT_EQ(host.ProgressView().CallsOf("Box")[0].value, int{MB_OKCANCEL | MB_ICONHAND});
}

TEST_F(RunnerTest, KeptConnectionDeletedUnlessTheNextRowContinues) {
  Add("/s", "sftp://u:p@host/a", "Kopiwart");
  Add("/s", "sftp://u:p@host/b", "Kopiwart");
  Add("/s", "sftp://w:p@host/b", "Kopiwart");  // another user
  int seen = 0;
  workers.QueueAction([](JobContext& ctx, const JobArgs&) {
    ctx.run.Carry().HoldConnection(std::make_unique<FakeConnection>());
    return JOB_DONE;
  });
  for (int i = 0; i < 2; ++i) {
    workers.QueueAction([&seen](JobContext& ctx, const JobArgs&) {
      CRowCarry& carry = ctx.run.Carry();
      seen = seen * 10 + (carry.Connection() ? 1 : 0);
      if (!carry.Connection()) carry.HoldConnection(std::make_unique<FakeConnection>());
      return JOB_FAILED;
    });
  }
  view.RunAll(0);
  EXPECT_EQ(Flags(), (std::vector<u32>{RUN_CONTINUE_NEXT, RUN_CONTINUED, 0}));
  EXPECT_EQ(seen, 10);
  EXPECT_EQ(g_connections, 0);
  EXPECT_EQ(view.KeptConnection(), nullptr);
}

// The dialog's timer goes on between rows; once a row's connection is let go it reads no more.
TEST_F(RunnerTest, TheDialogsTimerReadsAConnectionOnlyWhileTheRowHoldsIt) {
  Add("/s", "sftp://u:p@host/a", "Kopiwart");
  Add("/s", "/t");
  kpwtest::ConnectionLog log;
  log.done = 30;
  const auto waitFor = [](const std::function<bool()>& done) { return kpwtest::WaitUntil(done); };
  workers.QueueAction([&](JobContext& ctx, const JobArgs&) {
    ctx.run.Carry().HoldConnection(std::make_unique<kpwtest::LoggedConnection>(log));
    ProgressRecord& p = ctx.run.Progress();
    p.kind = PROGRESS_KIND_TRANSFER;
    p.fileSize = 50;
    ctx.run.InstallProgressTimer(ctx.run.ActiveDialog());
    EXPECT_TRUE(waitFor([&] { return log.reads > 0; }));
    return JOB_DONE;  // the timer stays installed
  });
  workers.QueueAction([&](JobContext& ctx, const JobArgs&) {
    ctx.run.Progress().bytesBefore = 7;  // shown by the next tick, which finds no connection
    EXPECT_TRUE(waitFor([&] { return ctx.run.ActiveDialog()->GetPos() == 7; }));
    return JOB_DONE;
  });
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_DONE);
  EXPECT_EQ(Flags(), (std::vector<u32>{RUN_DIALOG, RUN_DIALOG}));  // not handed on
  EXPECT_EQ(log.closes, 1);
  EXPECT_EQ(log.deletes, 1);
  EXPECT_EQ(log.readsAfterClose, 0);
  EXPECT_FALSE(log.goneWhileRead);
  EXPECT_EQ(view.KeptConnection(), nullptr);
}

TEST_F(RunnerTest, TagFailuresSilentWithoutDialogQuestionWithIt) {
  const std::string text = dir / "plain.txt";
  std::ofstream(text) << "no program";
  Add(text, dir / "v#@1#");
  Add("/s#D#", "/t", "Shrink");  // a source's date counts for every mode
  EXPECT_EQ(Run(0, JOB_FAILED), "");
  EXPECT_EQ(workers.Calls().size(), 1u);  // the next row still runs
  // With the dialog the question names the source; Cancel stops every row.
  host.ProgressView().QueueAnswer(IDCANCEL);
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_STOP_ALL);
  EXPECT_EQ(DialogBoxes(), std::vector<std::string>{kVersionFailHead + text + kVersionFailTail});
  EXPECT_EQ(workers.Calls().size(), 1u);
  EXPECT_TRUE(view.WasLastRunCancelled());

  // A full generation chain: the question names the target.
  view.ClearList();
  Add("/s", dir / "g#1#");
  for (int i = 0; i < 10; ++i) fs::create_directories(dir / ("g" + std::to_string(i)));
  host.ProgressView().QueueAnswer(IDOK);
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_FAILED);
  EXPECT_EQ(DialogBoxes().back(), kChainFailHead + dir / "g#1#" + kChainFailTail);
  EXPECT_EQ(workers.Calls().size(), 1u);
}

TEST_F(RunnerTest, WorkerNotesAreToldOnceAfterTheRow) {
  for (int i = 0; i < 2; ++i) {
    workers.QueueAction([](JobContext& ctx, const JobArgs&) {
      ctx.run.Note("erste");
      ctx.run.Note("zweite");
      return JOB_DONE;
    });
  }
  Add("/s", "/t");
  EXPECT_EQ(Run(0, JOB_DONE), "Kopiwart: Eintrag 1: erste\nKopiwart: Eintrag 1: zweite\n");
  EXPECT_EQ(view.RunAll(RUN_DIALOG), JOB_DONE);
  EXPECT_EQ(DialogBoxes(), std::vector<std::string>{"erste\n\nzweite"});
  EXPECT_EQ(host.ProgressView().CallsOf("Box")[0].value, 0x10);
}

}  // namespace
