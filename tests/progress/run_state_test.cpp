// The run state: the archive callback and the progress timer against fake archives and
// connections, with totals of 4 GiB and more.
#include "jobs/progress/run_state.h"

#include "jobs/job_model.h"
#include "jobs/progress/progress_dlg.h"
#include "jobs/run_host.h"
#include "remote/url_connection.h"
#include "tests/support/scripted_progress_view.h"
#include "tests/support/stub_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr i64 kGiB = i64{1} << 30;

class FakeZip : public CZipFile {
 public:
  struct Entry {
    std::string name;
    bool folder = false;
  };
  std::vector<Entry> entries;
  i64 position = 0, total = 0;
  NameOffsets offsets;

  void SetLastErrorCode(int code) { SetError(code); }
  int GetEntryCount() const override { return static_cast<int>(entries.size()); }
  bool GetProgress(i64* p, i64* t) const override {
    *p = position;
    *t = total;
    return true;
  }
  bool GetEntryName(int index, std::string& name) const override {
    if (index < 0 || index >= GetEntryCount()) return false;
    name = entries[static_cast<std::size_t>(index)].name;
    return true;
  }
  bool IsEntryFolder(int index) const override {
    return index >= 0 && index < GetEntryCount() && entries[static_cast<std::size_t>(index)].folder;
  }
  NameOffsets GetNameOffsets() const override { return offsets; }
};

// Answers options 63 and 64 in 64-bit words when the buffer has room, or only in 32-bit words
// as an older adapter would.
class FakeConnection : public kpwtest::StubConnection {
 public:
  explicit FakeConnection(bool wide) : StubConnection(1, "host", nullptr, nullptr, 0, 0, 0), wide_(wide) {}
  void Close() override {}
  BOOL Break() override {
    ++breaks;
    return TRUE;
  }
  void Busy(bool b) { SetBusy(b); }
  BOOL GetOption(int id, void* buffer, int* size) override {
    if (id == URL_OPT_BYTES_DONE) {
      if (wide_ && *size >= 8) return Put(buffer, size, &done, 8);
      const u32 low = static_cast<u32>(done);
      return Put(buffer, size, &low, 4);
    }
    if (id == URL_OPT_PROGRESS) {
      if (wide_ && *size >= 16) {
        const u64 w[2] = {done, total};
        return Put(buffer, size, w, 16);
      }
      const u32 w[2] = {static_cast<u32>(done), static_cast<u32>(total)};
      return Put(buffer, size, w, 8);
    }
    return CUrlConnection::GetOption(id, buffer, size);
  }
  u64 done = 0, total = 0;
  int breaks = 0;

 private:
  static BOOL Put(void* buffer, int* size, const void* data, int n) {
    if (*size < n) return FALSE;
    std::memcpy(buffer, data, static_cast<std::size_t>(n));
    *size = n;
    return TRUE;
  }
  bool wide_;
};

TEST(CopyCallback, ExcludedEntriesCancelCountsAndErrorsWithoutADialog) {
  CRunState rs;
  FakeZip zip;
  zip.entries = {{"tmp/a.txt"}, {"tmp\\b.txt"}, {"src/a.txt"},     {"TMP/sub/", true},
                 {"top.txt"},   {"tmpx/a.txt"}, {"src/tmp/a.txt"}, {"tmp", true}};
  ExcludeListBuild(rs.ExcludeList(), "*;Tmp", EXCLUDE_TARGET_SIGN);
  std::vector<int> skip;
  for (int i = 0; i < zip.GetEntryCount(); ++i)
    skip.push_back(CRunState::CopyCallbackFn(&rs, ARC_EVENT_ENTRY, i, &zip, nullptr));
  EXPECT_EQ(skip, (std::vector<int>{1, 1, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(rs.CopyCallback(ARC_EVENT_ENTRY, 99, &zip, nullptr), 0);  // a bad index: processed
  EXPECT_EQ(rs.CopyCallback(ARC_EVENT_FILE_DONE, 0, &zip, nullptr), 0);
  EXPECT_EQ(rs.CopyCallback(ARC_EVENT_FILE_ADDED, 0, &zip, nullptr), 0);
  EXPECT_EQ(rs.FilesCopied().load(), 2u);

  zip.SetLastErrorCode(ARC_ERR_USER_ABORT);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rs.CopyCallback(ARC_EVENT_ERROR, 0, &zip, "abgebrochen"), 1);
  zip.SetLastErrorCode(5);
  EXPECT_EQ(rs.CopyCallback(ARC_EVENT_ERROR, 0, &zip, "Fehler im Archiv"), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kopiwart: Fehler im Archiv\n");

  rs.SetCancel();  // a cancelled run skips every entry and stops at the next file
  EXPECT_EQ(rs.CopyCallback(ARC_EVENT_ENTRY, 2, &zip, nullptr), 1);
  EXPECT_EQ(rs.CopyCallback(ARC_EVENT_FILE_DONE, 0, &zip, nullptr), 1);
  rs.StartRun();
  EXPECT_FALSE(rs.IsCancelled());
  EXPECT_EQ(rs.FilesCopied().load(), 0u);
}

// Runs body as the worker of a dialog whose modal loop runs on this thread, with rs's active
// dialog set for the run.
template <class Body>
int RunWithDialog(CRunState& rs, ScriptedProgressView& view, Body body) {
  CProgressDlg dlg;
  dlg.SetWorker([&](CProgressDlg& d) {
    CRunState::ScopedActiveDialog active(rs, &d);
    body(d);
    return 0;
  });
  const int result = dlg.DoModal(view);
  EXPECT_EQ(rs.ActiveDialog(), nullptr);
  return result;
}

TEST(CopyCallbackDialog, AnErrorIsAskedOnceAndACancelledDialogCancelsTheRun) {
  CRunState rs;
  FakeZip zip;
  zip.SetLastErrorCode(5);
  ScriptedProgressView view;
  view.QueueAnswer(IDCANCEL);
  std::vector<int> results;
  RunWithDialog(rs, view, [&](CProgressDlg& d) {
    results.push_back(rs.CopyCallback(ARC_EVENT_ERROR, 0, &zip, "Fehler 1"));
    results.push_back(rs.CopyCallback(ARC_EVENT_FILE_DONE, 0, &zip, nullptr));
    d.Finish();
    results.push_back(rs.CopyCallback(ARC_EVENT_FILE_DONE, 0, &zip, nullptr));
    results.push_back(rs.CopyCallback(42, 0, &zip, "xname"));
  });
  EXPECT_EQ(results, (std::vector<int>{IDCANCEL, 0, 1, 1}));
  const auto boxes = view.CallsOf("Box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Fehler 1");
  EXPECT_EQ(boxes[0].value, static_cast<int>(MB_OKCANCEL | MB_ICONHAND));
  EXPECT_TRUE(rs.IsCancelled());
  EXPECT_EQ(rs.FilesCopied().load(), 2u);
}

TEST(CopyCallbackDialog, ProgressLinesAreThrottledAndTotalsAre64Bit) {
  CRunState rs;
  std::atomic<u64> now{5000};
  rs.SetClock([&] { return now.load(); });
  FakeZip zip;
  zip.total = 5 * kGiB;
  zip.position = 4 * kGiB;
  zip.offsets = {0, -1, 0};
  ScriptedProgressView view(400);
  int range = 0, pos = 0, shift = 0;
  std::vector<std::string> lines;
  RunWithDialog(rs, view, [&](CProgressDlg& d) {
    for (const char* text : {"#/arch/eins.txt", "#/arch/zwei.txt", "#/arch/drei.txt"}) {
      rs.CopyCallback(50, 0, &zip, text);  // 50 ms apart: the second is not shown
      lines.push_back(d.GetLine(1));
      now += 55;
    }
    rs.CopyCallback(50, 0, &zip, "");  // an empty text has no first character to drop
    range = d.GetRange();
    pos = d.GetPos();
    shift = d.GetShift();
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"/arch/eins.txt", "/arch/eins.txt", "/arch/drei.txt"}));
  EXPECT_GT(shift, 0);
  EXPECT_EQ(pos, static_cast<int>((4 * kGiB) >> shift));
  EXPECT_LE(range, kProgressRangeMax);
}

TEST(WorkerTexts, AUrlsPasswordIsShownAsStars) {
  CRunState state;
  std::vector<std::string> boxes;
  state.SetMessageBox([&](const std::string& text, const char*, u32) {
    boxes.push_back(text);
    return IDOK;
  });
  state.WorkerQuestion(RUN_DIALOG, "Fehler beim Hinaufladen von:\nftp://anna:geheim@h/pub/a.txt", MB_OKCANCEL);
  testing::internal::CaptureStderr();
  state.WorkerQuestion(0, "Quelle: sftp://bob:s3cr3t@h/x", MB_OK);
  const std::string errors = testing::internal::GetCapturedStderr();
  state.Note("Nicht kopiert: smb://c:p@ss@srv/share/f");
  EXPECT_EQ(boxes, std::vector<std::string>{"Fehler beim Hinaufladen von:\nftp://anna:***@h/pub/a.txt"});
  EXPECT_EQ(errors, "Kopiwart: Quelle: sftp://bob:***@h/x\n");
  EXPECT_EQ(state.TakeNotes(), std::vector<std::string>{"Nicht kopiert: smb://c:***@srv/share/f"});
}

TEST(ConnectionBreak, OnlyARunningTransferIsBroken) {
  FakeConnection c(true);
  c.BreakIfBusy();
  EXPECT_EQ(c.breaks, 0);
  c.Busy(true);
  c.BreakIfBusy();
  EXPECT_EQ(c.breaks, 1);
}

TEST(ProgressTimer, EachKindShowsItsBytesAndAConnectionItsPercentage) {
  CRunState rs;
  rs.SetClock([] { return u64{100000}; });
  CProgressDlg dlg;
  dlg.SetTotal(10 * kGiB);
  const auto shown = [&] { return i64{dlg.GetPos()} << dlg.GetShift(); };
  ProgressRecord& p = rs.Progress();
  p.kind = PROGRESS_KIND_BYTES;
  p.bytesBefore = 6 * kGiB;
  rs.ProgressTimer(dlg);
  EXPECT_EQ(shown(), 6 * kGiB);
  p.kind = 9;  // an unknown kind shows nothing
  rs.ProgressTimer(dlg);
  EXPECT_EQ(shown(), 6 * kGiB);
  // A local copy counts up to the file's size.
  p.kind = PROGRESS_KIND_COPY;
  p.bytesBefore = 4 * kGiB;
  p.fileSize = 5 * kGiB;
  p.bytes = 9 * kGiB;
  rs.ProgressTimer(dlg);
  EXPECT_EQ(shown(), 9 * kGiB);
  // The transfer of the held connection, in 64-bit or 32-bit words. The carry owns the connection
  // it holds; the test takes each back to use it again.
  std::unique_ptr<CUrlConnection> wideOwn = std::make_unique<FakeConnection>(true);
  std::unique_ptr<CUrlConnection> narrowOwn = std::make_unique<FakeConnection>(false);
  auto& wide = static_cast<FakeConnection&>(*wideOwn);
  auto& narrow = static_cast<FakeConnection&>(*narrowOwn);
  const auto hold = [&](std::unique_ptr<CUrlConnection>& own) { rs.Carry().HoldConnection(std::move(own)); };
  const auto takeBack = [&](std::unique_ptr<CUrlConnection>& own) { own = rs.Carry().TakeConnection(); };
  p.kind = PROGRESS_KIND_TRANSFER;
  p.bytesBefore = kGiB;
  wide.done = 5 * static_cast<u64>(kGiB);
  hold(wideOwn);
  rs.ProgressTimer(dlg);
  EXPECT_EQ(shown(), 6 * kGiB);
  takeBack(wideOwn);
  narrow.done = 2 * static_cast<u64>(kGiB);
  hold(narrowOwn);
  rs.ProgressTimer(dlg);
  EXPECT_EQ(shown(), 3 * kGiB);
  takeBack(narrowOwn);
  // The shared archive's position.
  auto zip = std::make_unique<FakeZip>();
  zip->total = 8 * kGiB;
  zip->position = 2 * kGiB;
  rs.SetSharedArchive(std::move(zip));
  p.kind = PROGRESS_KIND_ARCHIVE;
  rs.ProgressTimer(dlg);
  EXPECT_EQ(shown(), 2 * kGiB);

  // A connection with its own total shows a percentage and a running animation.
  p.kind = PROGRESS_KIND_CONNECTION;
  hold(wideOwn);
  p.startTick = 100000 - 512 * 35;
  p.SetFileName("/ziel/gross.iso");
  dlg.SetTotal(32);
  wide.total = 40'000'000;  // between 21.5 and 33.5 million bytes the old 32-bit product went negative
  wide.done = 30'000'000;
  rs.ProgressTimer(dlg);
  EXPECT_EQ(dlg.GetPos(), 3);  // 35 modulo 32
  EXPECT_EQ(dlg.GetLine(2), "Kopiere: (75%) /ziel/gross.iso");
  wide.total = 60000;  // small transfers keep their line
  wide.done = 30000;
  rs.ProgressTimer(dlg);
  EXPECT_EQ(dlg.GetLine(2), "Kopiere: (75%) /ziel/gross.iso");
  narrow.total = 200000;
  narrow.done = 50000;
  takeBack(wideOwn);
  hold(narrowOwn);
  rs.ProgressTimer(dlg);
  EXPECT_EQ(dlg.GetLine(2), "Kopiere: (25%) /ziel/gross.iso");
}

}  // namespace
