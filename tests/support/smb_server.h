// Samba's smbd for the tests: a private configuration on 127.0.0.1, one per test program, stopped by PID.
#pragma once

#include "tests/support/files.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kpwtest {

// Shares: "daten" (read and write for User()), "gast" (guests may read; holds readme.txt) and the
// hidden "verborgen$". nmbd never runs; no service of the machine is touched.
class SmbServer {
 public:
  ~SmbServer() { Stop(); }
  SmbServer(const SmbServer&) = delete;
  SmbServer& operator=(const SmbServer&) = delete;

  // The server of this test program, started at the first call; null when it cannot run (see Why).
  static SmbServer* Shared() {
    static std::unique_ptr<SmbServer> server = Start(Reason());
    return server.get();
  }
  // Why smbd cannot run here, or "".
  static const std::string& Why() {
    Shared();
    return Reason();
  }

  int Port() const { return m_port; }
  const std::string& User() const { return m_user; }
  const char* Password() const { return "geheim"; }
  // The folder of share "daten" on this machine.
  std::string Root() const { return m_dir.path() + "/daten"; }
  // "smb://user:password@127.0.0.1:port/daten/rel".
  std::string Url(const std::string& rel = "") const {
    return "smb://" + m_user + ":" + Password() + "@127.0.0.1:" + std::to_string(m_port) + "/daten" +
           (rel.empty() ? "" : "/" + rel);
  }
  // smbclient's output of commands on share (as User(), or as a guest); the independent judge.
  std::string Client(const std::string& share, const std::string& commands, bool guest = false) const {
    const std::string out = m_dir.path() + "/client.out";
    const std::string command = "/usr/bin/smbclient -s " + m_dir.path() + "/client.conf -p " +
                                std::to_string(m_port) + " //127.0.0.1/" + share + " " +
                                (guest ? std::string("-N") : "-U " + m_user + "%" + Password()) + " -c '" +
                                commands + "' >" + out + " 2>&1";
    if (System(command) != 0) return "<smbclient failed>\n" + ReadFile(out);
    return ReadFile(out);
  }

 private:
  SmbServer() : m_dir("smbd") {}

  static std::string& Reason() {
    static std::string reason;
    return reason;
  }

  static std::unique_ptr<SmbServer> Start(std::string& why) {
    if (::geteuid() != 0) {
      why = "smbd needs root (it runs as root in CI)";
      return nullptr;
    }
    for (const char* program : {"/usr/sbin/smbd", "/usr/bin/smbpasswd", "/usr/bin/smbclient"})
      if (::access(program, X_OK) != 0) {
        why = std::string(program) + " is not installed (packages samba and smbclient)";
        return nullptr;
      }
    std::unique_ptr<SmbServer> s(new SmbServer);
    const passwd* me = ::getpwuid(::geteuid());
    s->m_user = me ? me->pw_name : "root";
    const std::string d = s->m_dir.path();
    for (const char* sub : {"daten", "gast", "priv", "lock", "state", "cache", "pid", "rpc"})
      std::filesystem::create_directories(d + "/" + sub);
    ::chmod(d.c_str(), 0755);
    ::chmod((d + "/gast").c_str(), 0755);
    WriteFile(d + "/gast/readme.txt", "lies mich");
    s->WriteConf(s->ReservePort());
    WriteFile(d + "/client.conf", "[global]\nclient min protocol = SMB2\n");
    const std::string passwd = "/usr/bin/smbpasswd -c " + d + "/smb.conf -a -s " + s->m_user + " >" + d +
                               "/smbpasswd.out 2>&1";
    FILE* p = ::popen(("timeout -k 10 60 /bin/sh -c " + Quote(passwd)).c_str(), "w");
    if (!p) {
      why = "smbpasswd cannot be started";
      return nullptr;
    }
    std::fputs("geheim\ngeheim\n", p);
    if (::pclose(p) != 0) {
      why = "smbpasswd failed: " + ReadFile(d + "/smbpasswd.out");
      return nullptr;
    }
    // smbd listens with SO_REUSEPORT, so two of them may share a port and each get the other's
    // connections: the port stays reserved (bound, not listening) until our smbd listens on it.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) s->WriteConf(s->ReservePort());
      if (!s->Spawn({"/usr/sbin/smbd", "--foreground", "--no-process-group", "--debug-stdout", "-s",
                     d + "/smb.conf"})) {
        why = "smbd cannot be started";
        return nullptr;
      }
      for (int i = 0; i < 500 && !s->Listens(); ++i) {
        int status = 0;
        if (::waitpid(s->m_pid, &status, WNOHANG) == s->m_pid) {
          s->m_pid = -1;
          why = "smbd ended at once: " + ReadFile(d + "/smbd.log");
          return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (s->Listens()) {
        s->m_reserve.reset();
        return s;
      }
      s->Stop();
    }
    why = "smbd does not listen: " + ReadFile(d + "/smbd.log");
    return nullptr;
  }

  void WriteConf(int port) {
    m_port = port;
    const std::string d = m_dir.path();
    std::ofstream conf(d + "/smb.conf");
    conf << "[global]\ninterfaces = lo\nbind interfaces only = yes\ndisable netbios = yes\nsmb ports = " << port
         << "\nserver role = standalone server\nprivate dir = " << d << "/priv\nlock directory = " << d
         << "/lock\nstate directory = " << d << "/state\ncache directory = " << d << "/cache\npid directory = " << d
         << "/pid\nncalrpc dir = " << d << "/rpc\nlog file = " << d
         << "/log.%m\npassdb backend = tdbsam\nmap to guest = bad user\nload printers = no\nprinting = bsd\n"
            "printcap name = /dev/null\ndisable spoolss = yes\nusershare path =\n"
            // Read-only is the owner write bit, as everywhere in this program.
            "store dos attributes = no\nmap readonly = yes\nmap archive = no\nmap hidden = no\nmap system = no\n"
            "[daten]\npath = "
         << d << "/daten\nread only = no\n[gast]\npath = " << d
         << "/gast\nguest ok = yes\nread only = yes\n[verborgen$]\npath = " << d << "/gast\n";
  }

  // A free port of 127.0.0.1, held by a socket that shares it (SO_REUSEPORT) but takes no
  // connections; -1 when there is none.
  int ReservePort() {
    m_reserve.reset();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    m_reserve = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return -1;
    return ntohs(a.sin_port);
  }

  // Whether our smbd holds the socket that listens on 127.0.0.1 at the port.
  bool Listens() const {
    if (m_pid <= 0) return false;
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", m_port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line, inode;
    std::getline(tcp, line);
    while (inode.empty() && std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
      in >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
      if (address == local && state == "0A") inode = node;
    }
    if (inode.empty()) return false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd", ec)) {
      std::error_code link;
      if (std::filesystem::read_symlink(fd.path(), link).string() == "socket:[" + inode + "]") return true;
    }
    return false;
  }

  bool Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = m_dir.path() + "/smbd.log";
    std::fflush(nullptr);
    m_pid = ::fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      // A test program that dies takes its server with it; smbd's stop signals its process group,
      // which is its own.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::setpgid(0, 0);
      const int in = ::open("/dev/null", O_RDONLY);
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(err, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return true;
  }

  // smbd, then the RPC helper it may have started (its PID in the private pid folder).
  void Stop() {
    if (m_pid <= 0) return;
    const std::string helper = ReadFile(m_dir.path() + "/pid/samba-dcerpcd.pid");
    ::kill(m_pid, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 300 && !reaped; ++i) {
      reaped = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    // Only while that PID is still the helper of this server.
    const pid_t rpc = static_cast<pid_t>(std::atoi(helper.c_str()));
    if (rpc > 1 && ReadFile("/proc/" + std::to_string(rpc) + "/cmdline").find(m_dir.path()) != std::string::npos)
      ::kill(rpc, SIGTERM);
  }

  TempDir m_dir;
  std::shared_ptr<int> m_reserve;  // the reserved port's socket while smbd starts
  std::string m_user;
  int m_port = -1;
  pid_t m_pid = -1;
};

// For the tests that need smbd: with CI=true a server that cannot start fails the test; elsewhere
// the test is skipped with the reason.
#define KPW_REQUIRE_SMBD()                                                                  \
  do {                                                                                      \
    if (!::kpwtest::SmbServer::Shared()) {                                                  \
      const char* ci = std::getenv("CI");                                                   \
      if (ci && std::string(ci) == "true") FAIL() << ::kpwtest::SmbServer::Why();           \
      GTEST_SKIP() << "smbd cannot run here: " << ::kpwtest::SmbServer::Why();              \
    }                                                                                       \
  } while (0)

}  // namespace kpwtest
