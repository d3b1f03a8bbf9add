// The program on job files ("kopiwart FILE -S -A -N" as cron runs it): the Reg, Zip and Shrink rows,
// and what only a whole run shows: a run stopped or killed while it writes, a file size limit, a
// pipe in a source, rights it lacks, and crafted archives.
#include "lib/system/registry.h"
#include "tests/support/ftp_servers.h"
#include "tests/support/job_program.h"
#include "tests/support/run.h"
#include "tests/support/run_rig.h"
#include "tests/support/shared_program.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace kpwtest;
using namespace std::chrono_literals;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kKopiwart.c_str(), X_OK), 0) << "the program is not built";
    // The program keeps its recent files in the store: a store of the test's own.
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  ProgramRun Run(const std::vector<JobRow>& rows, const ProgramOptions& options = {}, unsigned schedule = 0) {
    WriteJobRows(job, rows, schedule);
    return RunJobFile(job, options);
  }
  static std::string Entries(const std::string& archive) {
    return Shell("zipinfo -1 " + Quote(archive) + " | sort | xargs");
  }
  // Waits until the process holds a file open in folder other than the one named except: it is
  // writing there.
  static bool WritesIn(pid_t pid, const std::string& folder, const std::string& except) {
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until;) {
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string open = fs::read_symlink(fd.path(), ec).string();
        if (!ec && open.rfind(folder + "/", 0) == 0 && open != except) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  static std::string Noise(std::size_t size) {
    std::mt19937_64 rng(7);
    std::string noise(size, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    return noise;
  }
  TempDir dir;
  const std::string job = dir / "jobs.kpw";
};

TEST_F(Program, AUrlsPasswordIsNeverWrittenOut) {
  // Rows that fail never show a password; where they name their URL it shows as "***". The FTP
  // FTP, SFTP and share rows reach for loopback ports nobody listens on.
  Put(dir / "src/a.txt", "a");
  const std::string ftp = "ftp://anna:geheim@127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/pub";
  const std::string smb = "smb://carl:p%40ss@127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/share/x";
  const auto run = Run({JobRow(ftp, dir / "ftp-out", "", "", "", "/FTP"),
                        JobRow(dir / "src", "sftp://bob:s3cr3t@127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/x", "", "", "",
                               "/KOPIWART"),
                        JobRow(smb, dir / "copy-out"),
                        JobRow("ftp://dora:versteckt@h/$(KPW_LONG_NAME)", dir / "long-out", "", "", "", "/FTP")},
                       {{{"KPW_LONG_NAME", std::string(1300, 'n')}}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("Keine Verbindung zum FTP-Server"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("Der Server \"127.0.0.1\" ist nicht erreichbar."), std::string::npos)
      << run.errors;
  // A row refused before its worker names its cell.
  EXPECT_NE(run.errors.find("ftp://dora:***@h/$(KPW_LONG_NAME)"), std::string::npos) << run.errors;
  for (const char* secret : {"geheim", "s3cr3t", "p%40ss", "p@ss", "versteckt"})
    EXPECT_EQ(run.errors.find(secret), std::string::npos) << secret << " in " << run.errors;
}

TEST_F(Program, RegRowsExportAppendAndImport) {
  CRegistry reg;
  ASSERT_TRUE(reg.Open(HKEY_CURRENT_USER, "Software\\Tavrin\\E2E", REG_OPEN_CREATE));
  ASSERT_TRUE(reg.SetString("Wert", "aus dem Speicher"));
  reg.Close();
  Put(dir / "imp/set.reg",
      "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tavrin\\E2EImport]\n\"Ort\"=\"$(CURRENT_PATH)\"\n");
  const std::string key = "HKEY_CURRENT_USER\\Software\\Tavrin\\E2E";
  const auto run = Run({{key, dir / "e2e.reg", "", "", "", "/REG"},
                        {key, dir / "e2e.reg", "", "", "", "/REG_ADD"},
                        {dir / "imp/set.reg", "", "", "", "", "/REG"}});
  EXPECT_EQ(run.status, 0) << run.errors;
  // The export and the Reg Add row's append share one file: one header, then the key twice.
  const std::string block = "[" + key + "]\r\n\"Wert\"=\"aus dem Speicher\"\r\n\r\n";
  EXPECT_EQ(Shell("iconv -f UTF-16 -t UTF-8 " + dir / "e2e.reg"),
            "Windows Registry Editor Version 5.00\r\n\r\n" + block + block);
  std::string value;
  ASSERT_TRUE(reg.Open(HKEY_CURRENT_USER, "Software\\Tavrin\\E2EImport", REG_OPEN_READ));
  ASSERT_TRUE(reg.GetString("Ort", value));
  EXPECT_EQ(value, dir / "imp");
}

// A missing share or an unmounted disk: the archive and the mirror stay as they are.
// Runs a job file as cron does, without a display; its exit status and its peak memory in bytes
// as time(1) measures it (its own child, so the test program's memory does not count).
int RunMeasured(const std::string& jobFile, long long* peak) {
  const std::string measure = jobFile + ".rss";
  int status = -1;
  Shell("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM /usr/bin/time -f %M -o " + Quote(measure) + " " +
            Quote(kKopiwart) + " " + Quote(jobFile) + " -S -A -N </dev/null >/dev/null 2>" + Quote(jobFile + ".stderr"),
        &status);
  *peak = std::atoll(ReadFile(measure).c_str()) * 1024;
  return status;
}

// A start writes the store once to record its job file among the recent files, and not at all
// when the list is already in that order. A large value of another key is neither read into the
// program's memory nor changed by that write: its lines stay in the file byte for byte.
TEST_F(Program, StartsWriteTheStoreOnlyForANewRecentListAndLeaveOtherKeysAlone) {
  Put(dir / "src/a.txt", "a");
  WriteJobRows(job, {{dir / "src", dir / "dst"}});
  // What the same run takes with an empty store.
  ::setenv("XDG_CONFIG_HOME", (dir / "empty").c_str(), 1);
  long long bare = 0;
  ASSERT_EQ(RunMeasured(job, &bare), 0);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

  // The large value as another program may have written it: short root name, CR LF, a comment,
  // all its bytes on one line. A write of the store that parsed it would write it otherwise.
  const std::string big = Noise(std::size_t{8} << 20);
  std::string block = "[HKCU\\Software\\Fremd]\r\n; von Hand\r\n\"Gross\"=hex:";
  static const char digits[] = "0123456789abcdef";
  for (const char c : big) {
    block += digits[static_cast<unsigned char>(c) >> 4];
    block += digits[static_cast<unsigned char>(c) & 15];
    block += ',';
  }
  block.back() = '\r';
  block += "\n\r\n";
  const std::string store = dir / "config/Tavrin/registry.reg";
  const std::string text = "Windows Registry Editor Version 5.00\n\n" + block +
                           "[HKEY_CURRENT_USER\\Software\\Tavrin\\Kopiwart\\Recent File List]\n\"File1\"=\"" +
                           dir / "vorher.kpw" + "\"\n";
  Put(store, text);

  long long first = 0, second = 0;
  ASSERT_EQ(RunMeasured(job, &first), 0) << ReadFile(job + ".stderr");
  EXPECT_EQ(ReadFile(dir / "dst/a.txt"), "a");
  struct stat written {};
  ASSERT_EQ(::stat(store.c_str(), &written), 0);
  const std::string after = ReadFile(store);
  EXPECT_NE(after, text);
  EXPECT_NE(after.find(block), std::string::npos);
  ASSERT_EQ(RunMeasured(job, &second), 0) << ReadFile(job + ".stderr");
  struct stat now {};
  ASSERT_EQ(::stat(store.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, written.st_ino);
  EXPECT_EQ(now.st_mtim.tv_sec, written.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
  // The store's text is never read whole: memory grows by far less than its size.
  EXPECT_LT(first - bare, static_cast<long long>(text.size() / 4)) << first << " " << bare;
  EXPECT_LT(second - bare, static_cast<long long>(text.size() / 4)) << second << " " << bare;

  std::string file;
  CRegistry reg;
  ASSERT_TRUE(reg.Open(HKEY_CURRENT_USER, "Software\\Tavrin\\Kopiwart\\Recent File List", REG_OPEN_READ));
  EXPECT_TRUE(reg.GetString("File1", file) && file == job) << file;
  EXPECT_TRUE(reg.GetString("File2", file) && file == dir / "vorher.kpw") << file;
  RegValueInfo value;
  ASSERT_TRUE(reg.Open(HKEY_CURRENT_USER, "Software\\Fremd", REG_OPEN_READ));
  ASSERT_TRUE(reg.QueryValue("Gross", value));
  EXPECT_TRUE(value.type == REG_BINARY && value.data == std::vector<BYTE>(big.begin(), big.end()));
}

TEST_F(Program, RowsWhoseSourceIsGoneKeepTheirTarget) {
  Put(dir / "src/a.txt", "alpha");
  Put(dir / "src/sub/b.txt", "beta");
  const std::string archive = dir / "out/t.zip";
  ASSERT_EQ(Run({{dir / "src", archive, "", "", "", "/ZIP"}}).status, 0);
  ASSERT_EQ(Entries(archive), "a.txt sub/ sub/b.txt\n");
  const std::string before = ReadFile(archive);
  const auto run = Run({{dir / "unmounted", archive, "", "", "", "/ZIP"},
                        {dir / "unmounted", dir / "src", "", "", "", "/COPY_DEL"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("Die Datei '" + dir / "unmounted" + "' wurde nicht gefunden !"),
            std::string::npos);
  EXPECT_NE(run.errors.find("Im Ziel wurde nichts gelöscht."), std::string::npos) << run.errors;
  EXPECT_EQ(ReadFile(archive), before);
  EXPECT_EQ(Listing(dir / "src"), "a.txt sub/ sub/b.txt");
}

// File names that are not UTF-8 go in as their bytes: a second "Zip Add" adds nothing, zipinfo and
// Python read the bytes, and a "Zip" row unpacks them as they were.
TEST_F(Program, ZipRowsKeepNamesThatAreNotUtf8) {
  Put(dir / "src/latin\xe9", "latin-1");
  Put(dir / "src/bad\xff", "no text");
  Put(dir / "src/dir\xe9/x.txt", "x");
  Put(dir / "src/Grüße.txt", "utf-8");
  const std::string archive = dir / "out/t.zip";
  const std::string names = "Grüße.txt bad\xff dir\xe9/ dir\xe9/x.txt latin\xe9\n";
  for (int i = 0; i < 2; ++i) {
    const auto run = Run({{dir / "src", archive, "", "", "", "/ZIP_ADD"}});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(Shell("zipinfo -1 " + Quote(archive) + " | LC_ALL=C sort | xargs"), names);
  }
  // Python reads a name without the UTF-8 flag as code page 437: encoded back, it is the bytes.
  Put(dir / "names.py",
      "import sys, zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "    sys.stdout.buffer.write(i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437') + "
      "b'\\n')\n");
  EXPECT_EQ(
      Shell("python3 " + Quote(dir / "names.py") + " " + Quote(archive) + " 2>&1 | LC_ALL=C sort | xargs"),
      names);
  const auto run = Run({{archive, dir / "unpacked", "", "", "", "/ZIP"}});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(Listing(dir / "unpacked"), Listing(dir / "src"));
  EXPECT_EQ(Contents(dir / "unpacked"), Contents(dir / "src"));
}

// The test build of the program with its clock fixed, in Central European time.
TEST_F(Program, AShrinkRowCopiesAndThins) {
  const i64 today = 20428;  // 2025-12-06, a Saturday
  const auto copy = [&](i64 age) {
    const std::time_t t = static_cast<std::time_t>((today - age) * 86400);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&t));
    return dir / "series/bk_" + date + ".txt";
  };
  Put(dir / "data.txt", "current data");
  for (const i64 age : {8, 9, 10, 11, 12, 13, 14, 30, 31, 60, 100, 400, 401}) Put(copy(age), "old");
  Put(dir / "series/bk_final.txt", "mine");
  const auto run =
      Run({{dir / "data.txt", dir / "series/bk_#D#.txt", "", "", "", "/SHRINK"}},
          {{{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"}, {"KPW_TEST_NOW", std::to_string(today * 86400 + 39600)}},
           RLIM_INFINITY,
           kKopiwartTest});
  ASSERT_EQ(run.status, 0) << run.errors;
  std::string left;
  for (i64 age = 0; age <= 401; ++age)
    if (Exists(copy(age))) left += std::to_string(age) + " ";
  EXPECT_EQ(left, "0 8 14 31 60 100 401 ");
  EXPECT_EQ(ReadFile(copy(0)), "current data");
  EXPECT_EQ(ReadFile(dir / "series/bk_final.txt"), "mine");
}

// SIGTERM cancels the run, SIGKILL ends it at once: the old target or archive stays, nothing is
// left beside it (the new file has no name while it is written), and the later rows do not run.
TEST_F(Program, AStoppedOrKilledRunKeepsTheOldFiles) {
  WriteDenseFile(dir / "big/big.bin", 1ull << 30);  // large enough to be seen under way
  Put(dir / "dst/big.bin", "old target");
  Put(dir / "later/x.txt", "x");
  WriteJobRows(job, {{dir / "big", dir / "dst"}, {dir / "later", dir / "later-dst"}});
  pid_t pid = StartJobFile(job);
  ASSERT_TRUE(WritesIn(pid, dir / "dst", dir / "dst/big.bin")) << "the copy was never seen under way";
  ::kill(pid, SIGTERM);
  const auto stopped = FinishJobFile(pid, job);
  EXPECT_EQ(stopped.status, 2) << stopped.errors;
  EXPECT_EQ(Contents(dir / "dst"), "big.bin=old target");
  EXPECT_FALSE(Exists(dir / "later-dst"));
  // Packing, on one core where that is possible so that it takes long enough to be stopped.
  Put(dir / "src/a.txt", "alpha");
  ASSERT_EQ(Run({{dir / "src", dir / "out/t.zip", "", "", "", "/ZIP"}}).status, 0);
  const std::string old = ReadFile(dir / "out/t.zip");
  Put(dir / "src/large.bin", Noise(std::size_t{32} << 20));
  ::cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  for (const int sig : {SIGTERM, SIGKILL}) {
    WriteJobRows(job, {{dir / "src", dir / "out/t.zip", "", "", "", "/ZIP"}});
    pid = StartJobFile(job);
    ::sched_setaffinity(pid, sizeof one, &one);
    ASSERT_TRUE(WritesIn(pid, dir / "out", dir / "out/t.zip")) << "the program never started packing";
    ::kill(pid, sig);
    const auto run = FinishJobFile(pid, job);
    if (ReadFile(dir / "out/t.zip") != old) GTEST_SKIP() << "the program finished before it was stopped";
    if (sig == SIGTERM) {
      EXPECT_NE(run.errors.find("Abbruch angefordert"), std::string::npos) << run.errors;
    }
    EXPECT_EQ(Listing(dir / "out"), "t.zip") << sig;
  }
}

// A file that outgrows "ulimit -f" fails as on a full disk: its old target or archive stays,
// nothing half-written is left, and the run goes on.
TEST_F(Program, AFileOverTheSizeLimitFailsAloneAndTheRunGoesOn) {
  Put(dir / "src/a.txt", "a");
  ASSERT_EQ(Run({{dir / "src", dir / "zip/a.zip", "", "", "", "/ZIP"}}).status, 0);
  const std::string old = ReadFile(dir / "zip/a.zip");
  Put(dir / "src/big.bin", Noise(std::size_t{20} << 20));  // random: no archive shrinks it below the limit
  Put(dir / "src/sub/b.txt", "b");
  Put(dir / "dst/big.bin", "old target", kT - 100);
  Put(dir / "later/c.txt", "c");
  const auto run = Run({{dir / "src", dir / "dst"},
                        {dir / "src", dir / "zip/a.zip", "", "", "", "/ZIP"},
                        {dir / "src", dir / "zip/a.zip", "", "", "", "/ZIP_ADD"},
                        {dir / "later", dir / "later-dst"}},
                       {{}, rlim_t{8} << 20});
  EXPECT_EQ(run.status, 1) << run.errors;
  EXPECT_EQ(Contents(dir / "dst"), "a.txt=a big.bin=old target sub/b.txt=b");
  EXPECT_EQ(ReadFile(dir / "zip/a.zip"), old);
  EXPECT_EQ(Listing(dir / "zip"), "a.zip");
  EXPECT_EQ(ReadFile(dir / "later-dst/c.txt"), "c");
}

// A pipe in the source fails its file at once; the run ends instead of waiting for a writer.
TEST_F(Program, APipeInTheSourceFailsTheRowButNeverHangs) {
  Put(dir / "src/a.txt", "alpha");
  ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0644), 0);
  WriteJobRows(job, {{dir / "src", dir / "dst"}});
  const pid_t pid = StartJobFile(job);
  int status = 0;
  for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (::kill(pid, SIGKILL) == 0) FAIL() << "the run waited on the pipe";
  EXPECT_EQ(WEXITSTATUS(status), 1) << ReadFile(job + ".stderr");
  EXPECT_EQ(ReadFile(dir / "dst/a.txt"), "alpha");
}

// A folder of the source that the program cannot read (as another user: root reads everything):
// what could be read is copied, nothing is deleted.
TEST_F(Program, CopyDelWithAnUnreadableSourceFolderDeletesNothing) {
  const bool root = ::geteuid() == 0;
  const SharedProgram shared(kKopiwart);
  if (root && shared.path().empty()) GTEST_SKIP() << shared.reason();
  if (root && !OthersCanReach(dir.path())) GTEST_SKIP() << "other users cannot reach " << dir.path();
  Put(dir / "src/a.txt", "a");
  Put(dir / "src/locked/b.txt", "b");
  Put(dir / "dst/a.txt", "old a");
  Put(dir / "dst/locked/b.txt", "b");
  Put(dir / "dst/surplus.txt", "surplus");
  ASSERT_EQ(kpwtest::System("chmod -R a+rwX " + dir.path()), 0);
  ASSERT_EQ(::chmod((dir / "src/locked").c_str(), 0), 0);
  WriteJobRows(job, {{dir / "src", dir / "dst", "", "", "", "/COPY_DEL"}});
  // A save keeps the owner: the job file must be the user's.
  if (root) {
    ASSERT_EQ(::chown(job.c_str(), 65534, 65534), 0);
  }
  const auto run = RunJobFile(job, {{}, RLIM_INFINITY, root ? shared.path() : kKopiwart, root});
  EXPECT_EQ(run.status, 1) << run.errors;
  EXPECT_EQ(Contents(dir / "dst"), "a.txt=a locked/b.txt=b surplus.txt=surplus");
}

TEST_F(Program, CraftedArchivesNeverWriteOutsideTheTarget) {
  const std::string outside = dir / "outside";
  fs::create_directories(outside);
  const std::string absolute = "/kpw-crafted-" + std::to_string(::getpid()) + ".txt";
  Put(dir / "craft.py",
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "for name in ['../evil.txt', 'sub/../../../evil2.txt', '..\\\\win.txt', sys.argv[2]]:\n"
      "    z.writestr(name, 'evil')\n"
      "link = zipfile.ZipInfo('link')\n"
      "link.create_system = 3\n"
      "link.external_attr = 0o120777 << 16\n"
      "z.writestr(link, sys.argv[3])\n"
      "z.writestr('link/through.txt', 'through')\n"
      "z.writestr('ok.txt', 'ok')\n");
  ASSERT_EQ(
      Shell("python3 " + dir / "craft.py " + dir / "crafted.zip " + absolute + " " + outside + "; echo $?"),
      "0\n");
  const auto run = Run({{dir / "crafted.zip", dir / "box/inner", "", "", "", "/ZIP"}});
  EXPECT_EQ(run.status, 1) << run.errors;
  // Each refused entry is named on standard error.
  std::size_t outward = 0;
  for (std::size_t at = 0;
       (at = run.errors.find("zeigt aus dem Zielordner heraus", at + 1)) != std::string::npos;)
    ++outward;
  EXPECT_EQ(outward, 4u) << run.errors;
  EXPECT_NE(run.errors.find("'link' im Archiv"), std::string::npos) << run.errors;
  EXPECT_EQ(Listing(dir / "box"), "inner/ inner/link/ inner/link/through.txt inner/ok.txt");
  EXPECT_EQ(Listing(outside), "");
  EXPECT_FALSE(Exists(dir / "evil.txt") || Exists(dir / "evil2.txt") || Exists(absolute));
  ::unlink(absolute.c_str());
}

}  // namespace
