// A job file of "Ftp" and "Ftp Del" rows in all three directions, run by the program unattended.
#include "tests/support/ftp_servers.h"
#include "tests/support/job_program.h"
#include "tests/support/run_rig.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kpwtest;

// Runs the rows against one server; the server's folder "in" is the download source, "out" the
// upload target, "copy" the server-to-server target.
void RunRowsAgainst(FtpServer& server) {
  TempDir dir("ftp-program");
  Put(dir / "up/a.txt", "A");
  Put(dir / "up/sub/b.txt", "B");
  Put(server.Root() + "/in/c.txt", "C");
  Put(server.Root() + "/in/deep/d.txt", "D");
  Put(server.Root() + "/out/surplus.txt", "S");
  Put(server.Root() + "/copy/surplus.txt", "S");
  Put(dir / "down/local-only.txt", "L");
  Put(dir / "keep/precious.txt", "P");
  server.Own(server.Root());
  const std::string job = dir / "ftp.kpw";
  WriteJobRows(job, {
                        JobRow(dir / "up", server.Url("out"), "", "", "", "/FTP_DEL"),
                        JobRow(server.Url("in"), dir / "down", "", "", "", "/FTP_DEL"),
                        JobRow(server.Url("in"), server.Url("copy"), "", "", "", "/FTP_DEL"),
                        JobRow(dir / "up", server.Url("plain"), "", "", "", "/FTP"),
                        // A remote source that is not there: nothing is deleted, here or there.
                        JobRow(server.Url("missing"), dir / "keep", "", "", "", "/FTP_DEL"),
                        JobRow(server.Url("missing"), server.Url("copy"), "", "", "", "/FTP_DEL"),
                    });
  const ProgramRun run = RunJobFile(job);
  EXPECT_EQ(run.status, 1) << run.errors;  // the last rows failed
  EXPECT_EQ(Contents(server.Root() + "/out"), "a.txt=A sub/b.txt=B");
  EXPECT_EQ(Contents(server.Root() + "/plain"), "a.txt=A sub/b.txt=B");
  EXPECT_EQ(Contents(dir / "down"), "c.txt=C deep/d.txt=D");
  EXPECT_EQ(Contents(server.Root() + "/copy"), "c.txt=C deep/d.txt=D");
  EXPECT_EQ(Contents(dir / "keep"), "precious.txt=P");
  // Only the missing source's rows failed, and said why, without the password.
  const std::string missing = "Kopiwart: Die Quelle konnte nicht vollständig gelesen werden:\n127.0.0.1" +
                              server.Path("missing") + "\nIm Ziel wurde nichts gelöscht.\n";
  EXPECT_EQ(run.errors, missing + missing);
}

TEST(FtpProgram, RowsInAllDirectionsAgainstPyftpdlib) {
  auto server = FtpServer::Python();
  ASSERT_TRUE(server);
  RunRowsAgainst(*server);
}

// vsftpd answers a listing of a missing folder with an empty success.
TEST(FtpProgram, RowsInAllDirectionsAgainstVsftpd) {
  if (!FtpServer::VsftpdMissing().empty()) GTEST_SKIP() << FtpServer::VsftpdMissing();
  auto server = FtpServer::Vsftpd();
  ASSERT_TRUE(server);
  RunRowsAgainst(*server);
}

// A listener on 127.0.0.1:port that only tells whether anyone connected; none when the port is
// taken (by another test run).
class Witness {
 public:
  explicit Witness(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 4) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~Witness() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;
  // Whether anyone connected so far.
  bool Visited() const {
    const int client = m_fd >= 0 ? ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (client >= 0) ::close(client);
    return client >= 0;
  }

 private:
  int m_fd;
};

// A port out of range never becomes port 21 (nor the number cut to 16 bits): the row fails
// before anything is sent, and says which cell is wrong without its password.
TEST(FtpProgram, AnUnusablePortSendsNothingAnywhere) {
  TempDir dir("ftp-port-program");
  Put(dir / "up/a.txt", "A");
  const Witness standard(21), cut(99999 & 0xFFFF);
  const std::string job = dir / "port.kpw";
  WriteJobRows(job, {JobRow(dir / "up", "ftp://kw:geheim@127.0.0.1:99999/x", "", "", "", "/FTP")});
  const ProgramRun run = RunJobFile(job);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "Kopiwart: Die Portnummer ist ungültig (erlaubt sind 1 bis 65535):\nftp://kw:***@127.0.0.1:99999/x\n");
  EXPECT_FALSE(standard.Visited());
  EXPECT_FALSE(cut.Visited());
}

// A server without SIZE lists 300,000 bytes and sends 600 with a 226: the download fails and
// the older local file stays as it was, with no temporary file beside it.
TEST(FtpProgram, AShortDownloadKeepsTheOldFile) {
  auto server = FtpServer::Python({"nofeat", "short"});
  ASSERT_TRUE(server);
  TempDir dir("ftp-short-program");
  Put(server->Root() + "/src/b.bin", std::string(300000, 'b'));
  Put(dir / "down/b.bin", std::string(5000, 'o'));
  const std::string job = dir / "short.kpw";
  WriteJobRows(job, {JobRow(server->Url("src"), dir / "down", "", "", "", "/FTP")});
  const ProgramRun run = RunJobFile(job);
  EXPECT_EQ(run.status, 1) << run.errors;
  EXPECT_NE(run.errors.find("Fehler beim Herunterladen von:\n127.0.0.1/src/b.bin\n(Die Verbindung wurde abgebrochen)"),
            std::string::npos)
      << run.errors;
  EXPECT_EQ(Contents(dir / "down"), "b.bin=" + std::string(5000, 'o'));
}

}  // namespace
