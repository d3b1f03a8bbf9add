// FTP servers for the tests on 127.0.0.1: the scripted pyftpdlib server and vsftpd, stopped by PID.
#pragma once

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kpwtest {

inline const std::string kFtpServerScript = std::string(KPW_SOURCE_DIR) + "/tests/support/ftp_server.py";

// A free TCP port on 127.0.0.1 (the kernel's choice, released again).
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

inline bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// One server process; stopped (SIGTERM, then SIGKILL) and reaped when this goes.
class FtpServer {
 public:
  ~FtpServer() { Stop(); }
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  // The scripted server serving a fresh folder (Root()), user "anna", password "geheim".
  static std::unique_ptr<FtpServer> Python(const std::vector<std::string>& variants = {}) {
    std::unique_ptr<FtpServer> s(new FtpServer("pyftp"));
    s->m_root = s->m_dir.path() + "/root";
    std::filesystem::create_directories(s->m_root);
    const std::string portFile = s->m_dir.path() + "/port";
    std::vector<std::string> args{"/usr/bin/python3", kFtpServerScript, s->m_root, portFile};
    args.insert(args.end(), variants.begin(), variants.end());
    if (!s->Spawn(args)) return nullptr;
    for (int i = 0; i < 500 && s->m_port <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::string text = ReadFile(portFile);
      if (!text.empty()) s->m_port = std::atoi(text.c_str());
    }
    if (s->m_port <= 0) return nullptr;
    s->m_user = "anna:geheim@";
    return s;
  }

  // Why vsftpd cannot run here, or "" when it can (it needs root and its program).
  static std::string VsftpdMissing() {
    if (::geteuid() != 0) return "vsftpd needs root (it runs as root in CI)";
    if (::access("/usr/sbin/vsftpd", X_OK) != 0) return "vsftpd is not installed";
    if (!::getpwnam("ftp")) return "the user \"ftp\" of vsftpd's anonymous sessions is missing";
    return "";
  }

  // vsftpd with anonymous sessions that may write in Root() ("/pub" on the server); rate limits
  // the data connections (bytes per second, 0 for none).
  static std::unique_ptr<FtpServer> Vsftpd(long rate = 0) {
    if (!VsftpdMissing().empty()) return nullptr;
    std::unique_ptr<FtpServer> s(new FtpServer("vsftpd"));
    const std::string top = s->m_dir.path() + "/top";
    const std::string empty = s->m_dir.path() + "/empty";
    s->m_root = top + "/pub";
    std::filesystem::create_directories(s->m_root);
    std::filesystem::create_directories(empty);
    ::chmod(s->m_dir.path().c_str(), 0755);
    ::chmod(top.c_str(), 0755);  // the anonymous root must not be writable
    const passwd* ftp = ::getpwnam("ftp");
    s->m_ftpUid = static_cast<int>(ftp->pw_uid);
    s->m_ftpGid = static_cast<int>(ftp->pw_gid);
    if (::chown(s->m_root.c_str(), ftp->pw_uid, ftp->pw_gid) != 0) return nullptr;
    // A free port can be taken by another test's server before vsftpd binds it: then vsftpd
    // ends, and whoever answers there is not ours. Tried again on a new port.
    for (int attempt = 0; attempt < 5; ++attempt)
      if (s->StartVsftpd(top, empty, rate)) return s;
    return nullptr;
  }

  int Port() const { return m_port; }
  // The served folder on this machine.
  const std::string& Root() const { return m_root; }
  // The served folder as the server names it ("/" or "/pub").
  const std::string& ServerRoot() const { return m_serverRoot; }
  const char* User() const { return m_user.find(':') == std::string::npos ? "anonymous" : "anna"; }
  const char* Password() const { return m_user.find(':') == std::string::npos ? "" : "geheim"; }
  // "ftp://user[:password]@127.0.0.1:port" + the server path of rel below the served folder.
  std::string Url(const std::string& rel = "") const {
    std::string path = m_serverRoot == "/" ? "" : m_serverRoot;
    if (!rel.empty()) path += "/" + rel;
    return "ftp://" + m_user + "127.0.0.1:" + std::to_string(m_port) + (path.empty() ? "/" : path);
  }
  // The server's path of rel.
  std::string Path(const std::string& rel) const {
    return (m_serverRoot == "/" ? "" : m_serverRoot) + "/" + rel;
  }
  // Files the test puts into the served folder belong to the server's user.
  void Own(const std::string& path) const {
    if (m_ftpUid < 0) return;
    if (::lchown(path.c_str(), static_cast<uid_t>(m_ftpUid), static_cast<gid_t>(m_ftpGid)) != 0) return;
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)))
      for (const auto& e : std::filesystem::recursive_directory_iterator(path, ec))
        if (::lchown(e.path().c_str(), static_cast<uid_t>(m_ftpUid), static_cast<gid_t>(m_ftpGid)) != 0) return;
  }
  void Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
  pid_t Pid() const { return m_pid; }
  // The commands the server was sent, one a line: vsftpd's log, or the scripted server's with its
  // variant "journal".
  std::string Journal() const { return ReadFile(m_dir.path() + "/port.journal"); }

 private:
  explicit FtpServer(const std::string& tag) : m_dir(tag) {}

  // One try: vsftpd on a fresh free port, waited for until it is the one listening there.
  bool StartVsftpd(const std::string& top, const std::string& empty, long rate) {
    Stop();
    m_port = FreeLoopbackPort();
    const std::string conf = m_dir.path() + "/vsftpd.conf";
    std::ofstream out(conf);
    out << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << m_port
        << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
           "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
           "anon_umask=022\nanon_world_readable_only=NO\nno_anon_password=YES\nanon_root="
        << top << "\nsecure_chroot_dir=" << empty
        << "\nmdtm_write=YES\nuse_localtime=NO\nseccomp_sandbox=NO\n"
        // Every command into the journal (vsftpd's own log of the protocol).
        << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\nvsftpd_log_file="
        << m_dir.path() << "/port.journal\n"
           "connect_from_port_20=NO\nmax_clients=64\nmax_per_ip=64\nidle_session_timeout=60\n"
        << "anon_max_rate=" << rate << "\n";
    out.close();
    if (!Spawn({"/usr/sbin/vsftpd", conf})) return false;
    m_user = "anonymous@";
    m_serverRoot = "/pub";
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;  // it could not listen there
        return false;
      }
      if (ListensHere()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Whether the listening socket on m_port belongs to the server process.
  bool ListensHere() const {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(m_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::vector<std::string> sockets;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state, skip, inode;
      fields >> slot >> address >> remote >> state;
      for (int i = 0; i < 5; ++i) fields >> skip;  // tx:rx, tr:when, retrnsmt, uid, timeout
      fields >> inode;
      if (address == local && state == "0A") sockets.push_back("socket:[" + inode + "]");
    }
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd", ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      for (const std::string& socket : sockets)
        if (!ec && target == socket) return true;
    }
    return false;
  }

  bool Spawn(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = m_dir.path() + "/server.log";
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      // A test process that dies (a sanitizer's halt) takes its server with it.
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(err, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      ::setenv("TZ", "UTC", 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return true;
  }

  TempDir m_dir;
  std::string m_root;
  std::string m_serverRoot = "/";
  std::string m_user;
  int m_port = -1;
  int m_ftpUid = -1, m_ftpGid = -1;
  pid_t m_pid = -1;
};

}  // namespace kpwtest
