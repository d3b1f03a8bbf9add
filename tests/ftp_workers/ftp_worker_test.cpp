// "Ftp" and "Ftp Del" against real servers: the three directions, deleting only on whole listings,
// the questions after a failed transfer, names from hostile servers, modes and times.
#include "jobs/job_model.h"
#include "jobs/workers/remote_workers.h"
#include "lib/text/enc.h"
#include "tests/support/fat_images.h"
#include "tests/support/ftp_servers.h"
#include "tests/support/run_rig.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace {

using namespace kpwtest;

constexpr u32 kDel = RUN_DELETE_SURPLUS;
constexpr u32 kAsk = RUN_DIALOG;

// What curl, an independent client, reads at a URL.
std::string Curl(const std::string& url) {
  std::string out;
  FILE* p = ::popen(("curl -s --max-time 10 '" + url + "'").c_str(), "r");
  if (!p) return "<no curl>";
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

// The server's folder as files and contents, the way the other tests read local trees.
std::string Served(const FtpServer& server, const std::string& rel = "") {
  return Contents(server.Root() + (rel.empty() ? "" : "/" + rel));
}

TEST(FtpWorker, UploadsATreeAndDeletesOnlyRemoteFilesTheSourceLacks) {
  auto server = FtpServer::Python();
  ASSERT_TRUE(server);
  TempDir local("ftp-up");
  Put(local / "a.txt", "A");
  Put(local / "sub/b.txt", "B");
  Put(local / "skip/c.txt", "C");
  Put(local / "run.sh", "#!/bin/sh\necho\n");
  Put(local / "lib.so", "\x7f" "ELF....");
  // On the server: a surplus file in a visited folder, one in an excluded folder, a folder.
  Put(server->Root() + "/dst/old.txt", "old");
  Put(server->Root() + "/dst/skip/keep.txt", "keep");
  std::filesystem::create_directories(server->Root() + "/dst/dir");
  RunRig rig;
  EXPECT_EQ(rig.Call(RunFtp, local.path(), server->Url("dst"), kDel, "", "", 1, "skip"), JOB_DONE) << rig.TakeBoxes();
  EXPECT_EQ(Served(*server, "dst"),
            "a.txt=A lib.so=\x7f" "ELF.... run.sh=#!/bin/sh\necho\n skip/keep.txt=keep sub/b.txt=B");
  EXPECT_TRUE(std::filesystem::is_directory(server->Root() + "/dst/dir"));  // folders are never removed
  EXPECT_EQ(rig.Copied(), 4u);
  struct stat st {};
  ASSERT_EQ(::stat((server->Root() + "/dst/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((server->Root() + "/dst/lib.so").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0755u);
  // An independent client sees the same.
  EXPECT_EQ(Curl(server->Url("dst/sub/b.txt")), "B");
}

TEST(FtpWorker, NewerOnlyUploadsWhatWasTouchedAfterTheLastUpload) {
  auto server = FtpServer::Python();
  ASSERT_TRUE(server);
  TempDir local("ftp-newer");
  Put(local / "same.txt", "1", kT);
  Put(local / "touched.txt", "1", kT);
  RunRig rig;
  ASSERT_EQ(rig.Call(RunFtp, local.path(), server->Url("t"), RUN_NEWER_ONLY), JOB_DONE);
  // The server stamps its copies with their upload time; give them the source's times.
  SetMTime(server->Root() + "/t/same.txt", kT);
  SetMTime(server->Root() + "/t/touched.txt", kT);
  Put(local / "same.txt", "2", kT);
  Put(local / "touched.txt", "2", kT + 10);
  ASSERT_EQ(rig.Call(RunFtp, local.path(), server->Url("t"), RUN_NEWER_ONLY), JOB_DONE);
  EXPECT_EQ(Served(*server, "t"), "same.txt=1 touched.txt=2");
  EXPECT_EQ(rig.Copied(), 3u);
}

TEST(FtpWorker, DownloadsATreeAndDeletesLocalSurplusAfterWholeListingsOnly) {
  auto server = FtpServer::Python();
  ASSERT_TRUE(server);
  Put(server->Root() + "/src/a.txt", "A");
  Put(server->Root() + "/src/sub/b.txt", "B");
  std::filesystem::create_directories(server->Root() + "/src/empty");
  TempDir local("ftp-down");
  Put(local / "old.txt", "old");
  Put(local / "sub/old.txt", "old");
  Put(local / "a.txt", "stale");
  RunRig rig;
  EXPECT_EQ(rig.Call(RunFtp, server->Url("src"), local.path(), kDel), JOB_DONE) << rig.TakeBoxes();
  EXPECT_EQ(Listing(local.path()), "a.txt empty/ sub/ sub/b.txt");
  EXPECT_EQ(Contents(local.path()), "a.txt=A sub/b.txt=B");
}

TEST(FtpWorker, AFailedOrEmptyListingNeverDeletesLocalFiles) {
  TempDir local("ftp-keep");
  Put(local / "mine.txt", "mine");
  Put(local / "sub/mine.txt", "mine");
  {
    // The server drops the connection at the second listing, the sub-folder's: that folder is
    // not emptied, and the row fails.
    auto server = FtpServer::Python({"drop"});
    ASSERT_TRUE(server);
    Put(server->Root() + "/src/a.txt", "A");
    Put(server->Root() + "/src/sub/b.txt", "B");
    RunRig rig;
    EXPECT_EQ(rig.Call(RunFtp, server->Url("src"), local.path(), kDel), JOB_FAILED);
    EXPECT_FALSE(Exists(local / "mine.txt"));  // the base folder's listing was whole
    EXPECT_TRUE(Exists(local / "sub/mine.txt"));
    Put(local / "mine.txt", "mine");
  }
  {
    // A remote folder without files (a missing path looks alike on some servers) against local
    // files: nothing is deleted and the row fails with a reason.
    auto server = FtpServer::Python();
    ASSERT_TRUE(server);
    std::filesystem::create_directories(server->Root() + "/empty");
    RunRig rig;
    EXPECT_EQ(rig.Call(RunFtp, server->Url("empty"), local.path(), kDel | kAsk), JOB_FAILED);
    EXPECT_NE(rig.TakeBoxes().find("Die Quelle enthält keine Dateien, das Ziel aber schon"), std::string::npos);
    EXPECT_TRUE(Exists(local / "mine.txt"));
    // A missing source folder: its listing fails.
    EXPECT_EQ(rig.Call(RunFtp, server->Url("missing"), local.path(), kDel | kAsk), JOB_FAILED);
    EXPECT_NE(rig.TakeBoxes().find("Die Quelle konnte nicht vollständig gelesen werden"), std::string::npos);
    EXPECT_TRUE(Exists(local / "mine.txt"));
    EXPECT_TRUE(Exists(local / "sub/mine.txt"));
  }
}

TEST(FtpWorker, AnEmptyLocalSourceNeverEmptiesTheServer) {
  auto server = FtpServer::Python();
  ASSERT_TRUE(server);
  Put(server->Root() + "/dst/theirs.txt", "t");
  TempDir local("ftp-empty");
  std::filesystem::create_directories(local / "empty");
  RunRig rig;
  EXPECT_EQ(rig.Call(RunFtp, local / "empty", server->Url("dst"), kDel | kAsk), JOB_FAILED);
  EXPECT_NE(rig.TakeBoxes().find("Die Quelle enthält keine Dateien, das Ziel aber schon"), std::string::npos);
  EXPECT_EQ(rig.Call(RunFtp, local / "missing", server->Url("dst"), kDel | kAsk), JOB_FAILED);
  EXPECT_NE(rig.TakeBoxes().find("Der Quellordner wurde nicht gefunden"), std::string::npos);
  EXPECT_EQ(Served(*server, "dst"), "theirs.txt=t");
}

TEST(FtpWorker, NamesFromTheServerNeverReachOutsideTheTarget) {
  auto server = FtpServer::Python({"hostile"});
  ASSERT_TRUE(server);
  Put(server->Root() + "/evil/fine.txt", "fine");
  Put(server->Root() + "/evil/x", "x");
  std::filesystem::create_directories(server->Root() + "/worse");
  TempDir local("ftp-hostile");
  RunRig rig;
  // A file called "..": passed over with a note; the rest is copied.
  EXPECT_EQ(rig.Call(RunFtp, server->Url("evil"), local / "t", kAsk), JOB_FAILED);
  EXPECT_NE(rig.TakeBoxes().find("ungültigen Dateinamen"), std::string::npos);
  EXPECT_EQ(Listing(local.path()), "t/ t/fine.txt");
  // A name with "/": the listing cannot be whole, so nothing of it is used.
  Put(local / "u/mine", "m");
  EXPECT_EQ(rig.Call(RunFtp, server->Url("worse"), local / "u", kDel | kAsk), JOB_FAILED);
  EXPECT_EQ(Listing(local.path()), "t/ t/fine.txt u/ u/mine");
}

TEST(FtpWorker, AFailedUploadAsksAbortRetryIgnore) {
  auto server = FtpServer::Python({"locked"});
  ASSERT_TRUE(server);
  TempDir local("ftp-ari");
  Put(local / "f.txt", "F");
  RunRig rig;
  rig.answers = {IDRETRY, IDIGNORE};
  EXPECT_EQ(rig.Call(RunFtp, local.path(), server->Url("locked"), kAsk), JOB_FAILED);
  const std::string boxes = rig.TakeBoxes();
  EXPECT_NE(boxes.find("Fehler beim Hinaufladen von:\n127.0.0.1/locked/f.txt"), std::string::npos) << boxes;
  ASSERT_EQ(rig.boxes.size(), 0u);
  rig.answers = {IDABORT};
  EXPECT_EQ(rig.Call(RunFtp, local.path(), server->Url("locked"), kAsk), JOB_STOP_ALL);
  EXPECT_TRUE(rig.state.IsCancelled());
  EXPECT_EQ(Served(*server, "locked"), "");
}

TEST(FtpWorker, CellsThatCannotRunFailWithTheirReason) {
  TempDir local("ftp-cells");
  RunRig rig;
  EXPECT_EQ(rig.Call(RunFtp, local / "a", local / "b"), JOB_DONE);  // both local: nothing to do
  EXPECT_EQ(rig.Call(RunFtp, local.path(), "ftp://127.0.0.1:1/x", kAsk), JOB_FAILED);
  EXPECT_NE(rig.TakeBoxes().find("Falscher User-Namen"), std::string::npos);
  EXPECT_EQ(rig.Call(RunFtp, local.path(), "ftp://anna:pw@/x", kAsk), JOB_FAILED);
  EXPECT_NE(rig.TakeBoxes().find("Falscher FTP-Server-Name"), std::string::npos);
  // A scheme that names no connection never runs as a local path.
  EXPECT_EQ(rig.Call(RunFtp, local.path(), "ftps://anna:pw@127.0.0.1/x", kAsk), JOB_FAILED);
  EXPECT_NE(rig.TakeBoxes().find("kein bekanntes URL-Schema"), std::string::npos);
  // Nobody listens: the connection's error, with the password hidden everywhere.
  const int port = FreeLoopbackPort();
  EXPECT_EQ(rig.Call(RunFtp, local.path(), "ftp://anna:geheim@127.0.0.1:" + std::to_string(port) + "/x", kAsk),
            JOB_FAILED);
  const std::string boxes = rig.TakeBoxes();
  EXPECT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.find("geheim"), std::string::npos);
}

// A port that is no number from 1 to 65535 never becomes the default one: the row fails before
// anything is sent, naming the cell without its password, in every kind of URL and either side.
TEST(FtpWorker, AnUnusablePortFailsTheRowInEveryKindOfUrl) {
  TempDir local("ftp-port");
  Put(local / "a.txt", "A");
  RunRig rig;
  for (const std::string url :
       {"ftp://kw:geheim@127.0.0.1:99999/x", "ftp://kw:geheim@127.0.0.1:0/x", "sftp://kw:geheim@127.0.0.1:65536/x",
        "sftp://kw:geheim@[::1]:123456/x", "smb://kw:geheim@server:70000/share", "file://host:99999/x",
        "disk://%2Ftmp%2Fi.img:99999/0/x", "ctlcomm://kw:geheim@127.0.0.1:99999/x"}) {
    for (const bool up : {true, false}) {
      EXPECT_EQ(rig.Call(RunFtp, up ? local.path() : url, up ? url : local.path(), kAsk), JOB_FAILED) << url;
      const std::string boxes = rig.TakeBoxes();
      EXPECT_NE(boxes.find("Die Portnummer ist ungültig (erlaubt sind 1 bis 65535):\n" + EncUrlHidePassword(url)),
                std::string::npos)
          << url << ": " << boxes;
      EXPECT_EQ(boxes.find("geheim"), std::string::npos) << boxes;
    }
  }
  EXPECT_EQ(Contents(local.path()), "a.txt=A");
}

// A server without SIZE that sends less than its listing showed: the old local file stays.
TEST(FtpWorker, ADownloadShorterThanItsListingFails) {
  auto server = FtpServer::Python({"nofeat", "short"});
  ASSERT_TRUE(server);
  Put(server->Root() + "/src/b.bin", std::string(300000, 'b'));
  TempDir local("ftp-short");
  Put(local / "b.bin", std::string(5000, 'o'));
  RunRig rig;
  EXPECT_EQ(rig.Call(RunFtp, server->Url("src"), local.path(), kAsk), JOB_FAILED);
  EXPECT_NE(rig.TakeBoxes().find("Fehler beim Herunterladen von:\n127.0.0.1/src/b.bin"), std::string::npos);
  EXPECT_EQ(Contents(local.path()), "b.bin=" + std::string(5000, 'o'));
}

// A server that lets a user delete but not rename: the upload fails, the file on the server stays.
TEST(FtpWorker, AnUploadWhoseRenameIsRefusedKeepsTheServersFile) {
  auto server = FtpServer::Python({"norename"});
  ASSERT_TRUE(server);
  Put(server->Root() + "/dst/keep.txt", "old");
  TempDir local("ftp-norename");
  Put(local / "keep.txt", "new", kT + 100);
  RunRig rig;
  EXPECT_EQ(rig.Call(RunFtp, local.path(), server->Url("dst"), kAsk), JOB_FAILED);
  EXPECT_NE(rig.TakeBoxes().find("Fehler beim Hinaufladen von:\n127.0.0.1/dst/keep.txt"), std::string::npos);
  EXPECT_EQ(Served(*server, "dst"), "keep.txt=old");
}

TEST(FtpWorker, ServerToServerCopiesNewerSourcesAndDeletesSurplus) {
  auto from = FtpServer::Python();
  auto to = FtpServer::Python();
  ASSERT_TRUE(from && to);
  Put(from->Root() + "/s/new.txt", "new", kT + 100);
  Put(from->Root() + "/s/old.txt", "old", kT - 100);
  Put(from->Root() + "/s/sub/deep.txt", "deep", kT);
  Put(to->Root() + "/d/new.txt", "before", kT);
  Put(to->Root() + "/d/old.txt", "kept", kT);
  Put(to->Root() + "/d/surplus.txt", "s", kT);
  RunRig rig;
  EXPECT_EQ(rig.Call(RunFtp, from->Url("s"), to->Url("d"), RUN_NEWER_ONLY | kDel), JOB_DONE) << rig.TakeBoxes();
  EXPECT_EQ(Served(*to, "d"), "new.txt=new old.txt=kept sub/deep.txt=deep");
  EXPECT_EQ(rig.Copied(), 2u);
}

// A source folder that holds no file: mirrored where its listing is reliable (local folders, and
// file:// here for the servers whose listings fail for missing folders), held back where an empty
// listing may mean a missing folder (an FTP server's) and for a row's base folder everywhere.
TEST(FtpWorker, EmptiedSourceFoldersAreMirroredWhereTheirListingIsReliable) {
  auto server = FtpServer::Python();
  ASSERT_TRUE(server);
  TempDir local("ftp-emptied");
  const std::string src = local / "src";
  Put(src + "/top.txt", "t");
  Put(src + "/keep/k.txt", "k");
  Put(src + "/d0/x.txt", "x");
  std::filesystem::create_directories(src + "/d0/d0");
  const std::string mirrored = "d0/x.txt=x keep/k.txt=k top.txt=t";
  // Upload: the emptied folder loses its surplus.
  Put(server->Root() + "/up/d0/d0/f008.bin", "gone from the source");
  RunRig rig;
  EXPECT_EQ(rig.Call(RunFtp, src, server->Url("up"), kDel | kAsk), JOB_DONE) << rig.TakeBoxes();
  EXPECT_EQ(Served(*server, "up"), mirrored);
  EXPECT_TRUE(std::filesystem::is_directory(server->Root() + "/up/d0/d0"));
  // So does a base folder that holds folders only.
  Put(local / "folders/sub/s.txt", "s");
  Put(server->Root() + "/up2/old.txt", "surplus");
  EXPECT_EQ(rig.Call(RunFtp, local / "folders", server->Url("up2"), kDel | kAsk), JOB_DONE) << rig.TakeBoxes();
  EXPECT_EQ(Served(*server, "up2"), "sub/s.txt=s");
  // Download and server to server from file://: mirrored.
  Put(local / "down/d0/d0/mine.txt", "mine");
  EXPECT_EQ(rig.Call(RunFtp, "file://" + src, local / "down", kDel | kAsk), JOB_DONE) << rig.TakeBoxes();
  EXPECT_EQ(Contents(local / "down"), mirrored);
  Put(server->Root() + "/s2s/d0/d0/theirs.txt", "theirs");
  EXPECT_EQ(rig.Call(RunFtp, "file://" + src, server->Url("s2s"), kDel | kAsk), JOB_DONE) << rig.TakeBoxes();
  EXPECT_EQ(Served(*server, "s2s"), mirrored);
  // From the FTP server: its empty folder keeps what the local one holds, and the row says so.
  Put(local / "back/d0/d0/mine.txt", "mine");
  Put(local / "back/surplus.txt", "surplus");
  EXPECT_EQ(rig.Call(RunFtp, server->Url("s2s"), local / "back", kDel | kAsk), JOB_FAILED);
  EXPECT_EQ(rig.TakeBoxes(), "Der Quellordner 127.0.0.1/s2s/d0/d0 zeigt keine Dateien, sein Zielordner aber schon; "
                             "darin wurde nichts gelöscht.\n");
  EXPECT_EQ(Contents(local / "back"), "d0/d0/mine.txt=mine " + mirrored);
  Put(local / "other/d0/d0/theirs.txt", "theirs");
  EXPECT_EQ(rig.Call(RunFtp, server->Url("s2s"), "file://" + (local / "other"), kDel | kAsk), JOB_FAILED);
  EXPECT_NE(rig.TakeBoxes().find("/s2s/d0/d0 zeigt keine Dateien"), std::string::npos);
  EXPECT_EQ(Contents(local / "other"), "d0/d0/theirs.txt=theirs " + mirrored);
}

// Server to server from an empty base folder: the target keeps its files, whatever the source's kind.
TEST(FtpWorker, ServerToServerFromAnEmptyBaseFolderDeletesNothing) {
  auto server = FtpServer::Python();
  ASSERT_TRUE(server);
  TempDir local("ftp-empty-base");
  std::filesystem::create_directories(local / "empty");
  std::filesystem::create_directories(server->Root() + "/empty");
  Put(server->Root() + "/full/theirs.txt", "t");
  Put(local / "full/mine.txt", "m");
  RunRig rig;
  EXPECT_EQ(rig.Call(RunFtp, "file://" + (local / "empty"), server->Url("full"), kDel | kAsk), JOB_FAILED);
  EXPECT_NE(rig.TakeBoxes().find("Die Quelle enthält keine Dateien, das Ziel aber schon"), std::string::npos);
  EXPECT_EQ(rig.Call(RunFtp, server->Url("empty"), "file://" + (local / "full"), kDel | kAsk), JOB_FAILED);
  EXPECT_NE(rig.TakeBoxes().find("Die Quelle enthält keine Dateien, das Ziel aber schon"), std::string::npos);
  EXPECT_EQ(Served(*server, "full"), "theirs.txt=t");
  EXPECT_EQ(Contents(local / "full"), "mine.txt=m");
}

// A local file where an FTP source has a folder it cannot read (vsftpd lists it as empty, or
// refuses): the file stays, and the row says why.
TEST(FtpWorker, ALocalFileStaysForASourceFolderThatCannotBeRead) {
  if (!FtpServer::VsftpdMissing().empty()) GTEST_SKIP() << FtpServer::VsftpdMissing();
  auto server = FtpServer::Vsftpd();
  ASSERT_TRUE(server);
  Put(server->Root() + "/src/c.txt/hidden.txt", "hidden");
  Put(server->Root() + "/src/top.txt", "top");
  server->Own(server->Root() + "/src");
  ASSERT_EQ(::chown((server->Root() + "/src/c.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((server->Root() + "/src/c.txt").c_str(), 0), 0);
  TempDir local("ftp-unreadable");
  Put(local / "c.txt", "mine");
  Put(local / "stale.txt", "stale");
  RunRig rig;
  EXPECT_EQ(rig.Call(RunFtp, server->Url("src"), local.path(), kDel | kAsk), JOB_FAILED);
  const std::string boxes = rig.TakeBoxes();
  EXPECT_NE(boxes.find("127.0.0.1/pub/src/c.txt"), std::string::npos) << boxes;
  EXPECT_EQ(boxes.find("gelöscht, weil"), std::string::npos) << boxes;
  EXPECT_EQ(Contents(local.path()), "c.txt=mine top.txt=top");
  ::chmod((server->Root() + "/src/c.txt").c_str(), 0755);
}

// The same rows reach a FAT image: what mtools and fsck.fat see is the tree, and it comes back.
TEST(FtpWorker, RowsReachADiskImage) {
  TempDir dir("ftp-disk");
  const std::string image = MakeFatImage(dir, "stick.img", 16, 16 * 1024);
  std::string url = "disk://";
  for (const char c : image) url += c == '/' ? std::string("%2F") : std::string(1, c);
  Put(dir / "src/a.txt", "A");
  Put(dir / "src/sub/b.txt", "B");
  RunRig rig;
  EXPECT_EQ(rig.Call(RunFtp, dir / "src", url + "/Daten", kDel), JOB_DONE) << rig.TakeBoxes();
  EXPECT_EQ(Mtype(image, "/Daten/sub/b.txt"), "B");
  EXPECT_TRUE(Fsck(image).clean);
  EXPECT_EQ(rig.Call(RunFtp, url + "/Daten", dir / "back", kDel), JOB_DONE) << rig.TakeBoxes();
  EXPECT_EQ(Contents(dir / "back"), "a.txt=A sub/b.txt=B");
}

}  // namespace
