// The README's recipes for batches across machines, run as typed: GNU parallel over SSH against
// an SSH server of the test's own on 127.0.0.1 (two "machines" beside this one, one of them
// possibly down or losing its outputs), and the job array with a stand-in for the scheduler.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

const char* const kSshd = "/usr/sbin/sshd";

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The shell blocks of the README's "#### Across machines" section, in their order.
std::vector<std::string> acrossMachinesRecipes() {
  const std::string readme = text(testsupport::readFile(testsupport::sourceDir() + "/README.md"));
  std::vector<std::string> recipes;
  const size_t at = readme.find("\n#### Across machines\n");
  if (at == std::string::npos) return recipes;
  bool inBlock = false;
  std::string block;
  for (const std::string& line : lines(readme.substr(at + 1))) {
    if (inBlock) {
      if (line == "```") {
        recipes.push_back(block);
        inBlock = false;
      } else {
        block += line + "\n";
      }
    } else if (line == "```sh") {
      inBlock = true;
      block.clear();
    } else if (!line.empty() && line[0] == '#' && line != "#### Across machines") {
      break;
    }
  }
  return recipes;
}

// A port on 127.0.0.1 that nothing listens on (the kernel's choice, released at once).
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An OpenSSH server in the foreground (-D) with its configuration, log and keys in a folder of
// the test's; stopped when the object goes, on every path out of the test. It is started by a
// shell rather than by fork and exec, which a test program run under qemu-user cannot do.
class SshServer {
 public:
  SshServer(const std::string& config, const std::string& log, const std::vector<int>& ports) {
    const auto r = testsupport::runShell(std::string(kSshd) + " -D -e -f " + quote(config) + " </dev/null >" +
                                             quote(log) + " 2>&1 & echo $!",
                                         "/");
    if (r.status != 0 || r.out.empty()) return;
    pid_ = static_cast<pid_t>(std::stol(r.out));
    // Ready when every port accepts; a server that ended has failed (the log says why).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && alive()) {
      bool all = true;
      for (int port : ports) all = all && accepts(port);
      if (all) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SshServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (alive()) ::kill(pid_, SIGKILL);
  }
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;
  bool ready() const { return ready_; }

 private:
  // Running, and not yet a process that has ended and waits to be reaped.
  bool alive() const {
    if (::kill(pid_, 0) != 0) return false;
    const Bytes stat = testsupport::readFile("/proc/" + std::to_string(pid_) + "/stat");
    const std::string s(stat.begin(), stat.end());
    const size_t close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
  }
  pid_t pid_ = -1;
  bool ready_ = false;
};

std::set<std::string> filesUnder(const std::string& dir) {
  const auto r = testsupport::runShell("find . -type f", dir);
  std::set<std::string> out;
  for (const auto& l : lines(r.out)) out.insert(l);
  return out;
}

constexpr int kGood = 24;
const char* const kBad = "photos/p3b.tga";

// A folder photos/ of good TARGA files with one bad file sorted between them, and what chromav
// makes of each good one alone.
struct Folder {
  TempDir alone;
  Folder() {
    for (int i = 0; i < kGood; ++i) {
      const std::string name = "p" + std::to_string(i) + ".tga";
      testsupport::writeFile(alone.file(name), testsupport::photoTarga(36, 24, 70u + static_cast<uint32_t>(i)));
      EXPECT_EQ(testsupport::runChromav({"-g", name}, alone.path()).status, 0) << name;
    }
  }
  void fill(const TempDir& dir) const {
    EXPECT_EQ(::mkdir(dir.file("photos").c_str(), 0755), 0);
    for (int i = 0; i < kGood; ++i) {
      const std::string name = "p" + std::to_string(i) + ".tga";
      testsupport::writeFile(dir.file("photos/" + name), testsupport::readFile(alone.file(name)));
    }
    testsupport::writeFile(dir.file(kBad), Bytes(300, 0x55));
  }
  // The good inputs whose output is missing or differs from the one made alone.
  std::set<std::string> notConverted(const TempDir& dir) const {
    std::set<std::string> missing;
    for (int i = 0; i < kGood; ++i) {
      const std::string gif = "photos/p" + std::to_string(i) + ".gif";
      if (!testsupport::fileExists(dir.file(gif))) {
        missing.insert("photos/p" + std::to_string(i) + ".tga");
        continue;
      }
      EXPECT_EQ(testsupport::readFile(dir.file(gif)), testsupport::readFile(alone.file("p" + std::to_string(i) + ".gif")))
          << gif << " differs from the run alone";
    }
    return missing;
  }
};

// The folder where the built chromav's command is (in a cross build, its emulated command).
std::string programFolder() {
  const std::string bin = CHROMAV_BINARY;
  return bin.substr(0, bin.rfind('/'));
}

struct JobLogLine {
  std::string host, command;
  int status = -1;
};
std::vector<JobLogLine> jobLog(const std::string& path) {
  std::vector<JobLogLine> out;
  const auto all = lines(text(testsupport::readFile(path)));
  for (size_t i = 1; i < all.size(); ++i) {
    std::vector<std::string> f;
    std::istringstream in(all[i]);
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    if (f.size() < 9) continue;
    out.push_back({f[1], f[8], std::stoi(f[6])});
  }
  return out;
}

TEST(SshBatchRecipe, ConvertsAFolderOnTwoMachinesBesideThisOne) {
  REQUIRE_PEER("parallel");
  REQUIRE_PEER("rsync");
  REQUIRE_PEER("ssh");
  REQUIRE_PEER("ssh-keygen");
  if (!testsupport::fileExists(kSshd)) {
    if (testsupport::inCi()) FAIL() << "peer program missing in CI: " << kSshd;
    GTEST_SKIP() << "peer program missing: " << kSshd;
  }
  const std::vector<std::string> recipes = acrossMachinesRecipes();
  ASSERT_EQ(recipes.size(), 2u) << "the README's section across machines has the SSH and the job array recipe";
  const std::string& recipe = recipes[0];
  ASSERT_NE(recipe.find("node1"), std::string::npos);
  ASSERT_NE(recipe.find("node2"), std::string::npos);

  // As root, sshd keeps its unprivileged part in this empty folder, which the server's own start
  // script makes; the test's server needs it too.
  const bool root = ::geteuid() == 0;
  if (root) ::mkdir("/run/sshd", 0755);
  const std::string user = lines(testsupport::runShell("id -un", "/").out).at(0);

  TempDir keys;
  for (const char* key : {"host_key", "user_key"}) {
    const auto r = testsupport::runShell("ssh-keygen -q -t ed25519 -N '' -C test -f " + quote(keys.file(key)), "/");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  testsupport::writeFile(keys.file("authorized_keys"), testsupport::readFile(keys.file("user_key.pub")));

  // Ports: node1's, node2's, node2's when it loses every output it should send back, and one that
  // nothing listens on (a machine that is down). Each served port has a home folder of its own,
  // where the server starts every command with the built chromav on the PATH.
  enum { kNode1, kNode2, kLosing, kDown, kPorts };
  std::vector<int> port;
  while (port.size() < kPorts) {
    const int p = freePort();
    ASSERT_GT(p, 0);
    if (std::find(port.begin(), port.end(), p) == port.end()) port.push_back(p);
  }
  TempDir homes[3];
  std::string config = "HostKey " + keys.file("host_key") + "\nAuthorizedKeysFile " + keys.file("authorized_keys") +
                       "\nPidFile none\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                       "UsePAM no\nStrictModes no\nPermitRootLogin " + std::string(root ? "prohibit-password" : "no") +
                       "\nAllowUsers " + user + "\n";
  for (int i = 0; i < 3; ++i) config += "ListenAddress 127.0.0.1:" + std::to_string(port[static_cast<size_t>(i)]) + "\n";
  for (int i = 0; i < 3; ++i) {
    const std::string home = homes[i].path();
    // Outputs go back by "rsync --server --sender": refused on the losing port, as when the
    // machine drops out between the run and the fetch.
    const std::string refuse = i == kLosing ? "case \"$SSH_ORIGINAL_COMMAND\" in *--sender*) exit 255;; esac; " : "";
    config += "Match LocalPort " + std::to_string(port[static_cast<size_t>(i)]) + "\n  SetEnv HOME=" + home +
              " PATH=" + programFolder() + ":/usr/bin:/bin\n  ForceCommand " + refuse + "cd " + home +
              " && eval \"$SSH_ORIGINAL_COMMAND\"\n";
  }
  testsupport::writeFile(keys.file("sshd_config"), Bytes(config.begin(), config.end()));
  std::string known;
  for (int p : port) known += std::string(known.empty() ? "" : ",") + "[127.0.0.1]:" + std::to_string(p);
  const auto hostKey = lines(text(testsupport::readFile(keys.file("host_key.pub")))).at(0);
  known += " " + hostKey.substr(0, hostKey.rfind(' ')) + "\n";
  testsupport::writeFile(keys.file("known_hosts"), Bytes(known.begin(), known.end()));

  SshServer server(keys.file("sshd_config"), keys.file("sshd.log"), {port[kNode1], port[kNode2], port[kLosing]});
  ASSERT_TRUE(server.ready()) << "sshd did not start:\n" << text(testsupport::readFile(keys.file("sshd.log")));

  const Folder folder;
  const struct {
    const char* what;
    int node2;           // the port node2 is at
    bool outputsLost;    // some of node2's runs succeed but their outputs do not come back
  } cases[] = {
      {"both machines up", port[kNode2], false},
      {"node2 down", port[kDown], false},
      {"node2 drops out before its outputs are fetched", port[kLosing], true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sshConfig = "Host node1\n  HostName 127.0.0.1\n  Port " + std::to_string(port[kNode1]) +
                                  "\nHost node2\n  HostName 127.0.0.1\n  Port " + std::to_string(c.node2) +
                                  "\nHost *\n  User " + user + "\n  IdentityFile " + keys.file("user_key") +
                                  "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + keys.file("known_hosts") +
                                  "\n  StrictHostKeyChecking yes\n  BatchMode yes\n  ConnectTimeout 10\n"
                                  "  LogLevel ERROR\n";
    TempDir dir, home, scripts;
    testsupport::writeFile(scripts.file("ssh_config"), Bytes(sshConfig.begin(), sshConfig.end()));
    testsupport::writeFile(scripts.file("recipe.sh"), Bytes(recipe.begin(), recipe.end()));
    folder.fill(dir);
    const auto r = testsupport::runShell("HOME=" + quote(home.path()) + " PARALLEL_SSH=" +
                                             quote("ssh -F " + scripts.file("ssh_config")) + " PATH=" +
                                             quote(programFolder()) + ":\"$PATH\" sh " + quote(scripts.file("recipe.sh")),
                                         dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = text(testsupport::readFile(dir.file("batch.log")));
    std::cout << "job log (" << c.what << "):\n" << log;

    // The listing: the bad file and every good one whose output is not here.
    const std::set<std::string> missing = folder.notConverted(dir);
    std::set<std::string> listed;
    for (const auto& l : lines(r.out)) listed.insert(l);
    std::set<std::string> expected = missing;
    expected.insert(kBad);
    EXPECT_EQ(listed, expected) << r.out;
    EXPECT_FALSE(testsupport::fileExists(dir.file("photos/p3b.gif")));

    const auto jobs = jobLog(dir.file("batch.log"));
    EXPECT_EQ(jobs.size(), static_cast<size_t>(kGood) + 1) << log;
    std::set<std::string> succeededOn;
    for (const auto& job : jobs) {
      if (job.command.find(kBad) != std::string::npos) {
        EXPECT_EQ(job.status, 255) << "the job log names the bad file as failed";
        continue;
      }
      // Every good job succeeded, even those whose output never came back.
      EXPECT_EQ(job.status, 0) << job.command;
      if (job.status == 0) succeededOn.insert(job.host);
      std::istringstream words(job.command);
      for (std::string word; words >> word;) {
        if (missing.count(word)) {
          EXPECT_EQ(job.host, "node2") << word << ": output lost from " << job.host;
        }
      }
    }
    if (c.outputsLost) {
      EXPECT_FALSE(missing.empty()) << "node2 ran no job whose output it could lose";
    } else {
      EXPECT_TRUE(missing.empty()) << "good files lost although every job was retried elsewhere";
    }
    EXPECT_TRUE(succeededOn.count(":")) << "nothing ran on this machine";
    EXPECT_TRUE(succeededOn.count("node1")) << "nothing ran on node1";
    EXPECT_EQ(succeededOn.count("node2") != 0, c.node2 != port[kDown]);

    // The inputs stay here; the copies on the other machines are gone.
    for (int i = 0; i < kGood; ++i) {
      EXPECT_EQ(testsupport::readFile(dir.file("photos/p" + std::to_string(i) + ".tga")),
                testsupport::readFile(folder.alone.file("p" + std::to_string(i) + ".tga")));
    }
    for (const auto& h : homes) EXPECT_EQ(filesUnder(h.path()), std::set<std::string>{}) << h.path();
  }
}

// The job array's task script run as the scheduler would run it, once per task with its
// number: a stand-in sbatch on the PATH runs the tasks in turn.
TEST(JobArrayRecipe, ConvertsOneFilePerTaskAndNamesTheBadOne) {
  const std::vector<std::string> recipes = acrossMachinesRecipes();
  ASSERT_EQ(recipes.size(), 2u);
  const Folder folder;
  TempDir dir, bin, scripts;
  folder.fill(dir);
  const std::string sbatch =
      "#!/bin/sh\n"
      "# sbatch --array=1-N script: every task of the array in turn, here\n"
      "range=${1#--array=}; i=${range%-*}; n=${range#*-}\n"
      "while [ \"$i\" -le \"$n\" ]; do SLURM_ARRAY_TASK_ID=$i sh \"$2\"; i=$((i + 1)); done\n"
      "echo \"Submitted batch job 1\"\n";
  testsupport::writeFile(bin.file("sbatch"), Bytes(sbatch.begin(), sbatch.end()));
  ASSERT_EQ(::chmod(bin.file("sbatch").c_str(), 0755), 0);
  testsupport::writeFile(scripts.file("recipe.sh"), Bytes(recipes[1].begin(), recipes[1].end()));
  const auto r = testsupport::runShell(
      "PATH=" + quote(bin.path()) + ":" + quote(programFolder()) + ":\"$PATH\" sh " + quote(scripts.file("recipe.sh")),
      dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Submitted batch job 1\n");
  EXPECT_EQ(r.err, "failed: photos/p3b.tga\n");
  EXPECT_EQ(folder.notConverted(dir), std::set<std::string>{});
  EXPECT_FALSE(testsupport::fileExists(dir.file("photos/p3b.gif")));
}

}  // namespace
