// What a SimSshd's undo does when not all goes well: lines left in the
// account files without their passwd line go, with the system's account
// tools; what it cannot remove it says and keeps in its record; an account
// tool past its limit is left running with its account kept; a name that
// useradd found taken is never removed. Stand-ins for the account tools
// (Options::toolFolder) make the account tool fail, hang or find the name
// taken.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KxProcess.h"
#include "SimSshTools.h"
#include "SimSshd.h"
#include "SimSshdRecord.h"
#include "core/TestSupport.h"

namespace {

const char* const kAccountFiles[] = {"/etc/passwd", "/etc/group", "/etc/shadow",
                                     "/etc/gshadow", "/etc/subuid", "/etc/subgid"};

// The account files that hold a line of `name`.
std::vector<std::string> FilesNaming(const std::string& name) {
  std::vector<std::string> files;
  for (const char* file : kAccountFiles)
    if (("\n" + coretest::ReadFile(file)).find("\n" + name + ":") != std::string::npos) files.push_back(file);
  return files;
}

int RunTool(const std::vector<std::string>& words) {
  std::string out, err;
  return KxProcess::run(words, KxProcess::Options(), &out, &err);
}

// Accounts a test made itself, written down before they are made and
// removed by that list alone.
struct MadeAccounts {
  std::vector<std::string> users;
  ~MadeAccounts() {
    for (const std::string& user : users)
      if (!FilesNaming(user).empty()) RunTool({"/usr/sbin/userdel", "-f", "--", user});
  }
};

// Starts `sshd`, or says why the test cannot run.
bool Started(SimSshd& sshd, const SimSshd::Options& options = SimSshd::Options()) {
  const CWqError result = sshd.Start(options);
  if (!result.IsError()) return true;
  if (SimSshd::MustRun()) ADD_FAILURE() << "sshd cannot run: " << result.AsString();
  return false;
}

// A folder of stand-in account tools, removed with the test.
class StandIns {
 public:
  StandIns() {
    char pattern[] = "/tmp/sshd-standins.XXXXXX";
    if (::mkdtemp(pattern)) m_folder = pattern;
  }
  ~StandIns() {
    if (!m_folder.empty()) SimSshTools::RemoveTree(m_folder);
  }
  // A script `name` in the folder; "{dir}" in `body` stands for the folder.
  bool Add(const std::string& name, std::string body) {
    const std::string mark = "{dir}";
    for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + m_folder.size()))
      body.replace(at, mark.size(), m_folder);
    return !m_folder.empty() && SimSshTools::WriteFile(m_folder + "/" + name, "#!/bin/sh\n" + body, 0755);
  }
  bool Has(const std::string& file) const { return ::access((m_folder + "/" + file).c_str(), F_OK) == 0; }
  bool Touch(const std::string& file) const { return SimSshTools::WriteFile(m_folder + "/" + file, ""); }
  std::string Read(const std::string& file) const {
    std::string text = coretest::ReadFile(m_folder + "/" + file);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  const std::string& Folder() const { return m_folder; }

 private:
  std::string m_folder;
};

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A name of the runs' form that no account file holds.
std::string FreeName(char letter) {
  const std::string name = "k@" + std::to_string(::getpid()) + letter;
  return FilesNaming(name).empty() ? name : std::string();
}

// The passwd and shadow lines renamed away (usermod -l, with a primary
// group of its own), the group, gshadow, subuid and subgid lines left under
// the old name: what a useradd ended between its files leaves. The undo
// removes them all.
TEST(SshdUndo, AccountLinesWithoutTheirPasswdLineGo) {
  MadeAccounts made;
  const std::string renamed = FreeName('z');
  ASSERT_FALSE(renamed.empty());
  made.users.push_back(renamed);
  SimSshd sshd;
  if (!Started(sshd)) GTEST_SKIP() << "sshd cannot run here";
  const std::string user = sshd.User();
  ASSERT_EQ(RunTool({"/usr/sbin/usermod", "-l", renamed, "-g", "nogroup", "--", user}), 0);
  std::vector<std::string> left = FilesNaming(user);
  ASSERT_NE(left, std::vector<std::string>()) << "usermod -l took every line along";
  EXPECT_EQ(std::find(left.begin(), left.end(), "/etc/passwd"), left.end());

  sshd.Stop();
  EXPECT_EQ(FilesNaming(user), std::vector<std::string>());
  // The renamed account is the test's: the undo never touched it.
  EXPECT_NE(::getpwnam(renamed.c_str()), nullptr);
}

// What it cannot remove Stop() says, with why, and keeps in its record; it
// says each thing it removed. Once the account tool works, a second Stop()
// removes the rest.
TEST(SshdUndo, StopSaysWhatItRemovedAndWhatItLeft) {
  StandIns standIns;
  ASSERT_TRUE(standIns.Touch("refuse"));
  ASSERT_TRUE(standIns.Add("userdel",
                           "if [ -e {dir}/refuse ]; then echo 'userdel: refused by the test' >&2; exit 12; fi\n"
                           "exec /usr/sbin/userdel \"$@\"\n"));
  SimSshd sshd;
  SimSshd::Options options;
  options.homeFolder = true;
  options.toolFolder = standIns.Folder();
  if (!Started(sshd, options)) GTEST_SKIP() << "sshd cannot run here";
  const std::string user = sshd.User(), folder = sshd.Folder(), home = sshd.HomeFolder();

  std::vector<std::string> said;
  const auto report = [&said](const std::string& line) { said.push_back(line); };
  const CWqError left = sshd.Stop(report);
  ASSERT_TRUE(left.IsError());
  EXPECT_TRUE(Holds(left.AsString(), "Left on this machine")) << left.AsString();
  EXPECT_TRUE(Holds(left.AsString(), "the user " + user + ": ")) << left.AsString();
  EXPECT_TRUE(Holds(left.AsString(), "refused by the test")) << left.AsString();
  EXPECT_TRUE(Holds(left.AsString(), SimSshdRecord::kFolder)) << left.AsString();
  const std::string first = Lines(said);
  EXPECT_TRUE(Holds(first, "removed sshd (pid ")) << first;
  EXPECT_TRUE(Holds(first, "removed " + home + " (the throwaway user's home)")) << first;
  EXPECT_TRUE(Holds(first, "removed " + folder + " (sshd's folder)")) << first;
  EXPECT_FALSE(Holds(first, "removed the throwaway user")) << first;
  EXPECT_NE(FilesNaming(user), std::vector<std::string>());

  ASSERT_EQ(::unlink((standIns.Folder() + "/refuse").c_str()), 0);
  said.clear();
  const CWqError second = sshd.Stop(report);
  EXPECT_FALSE(second.IsError()) << second.AsString();
  EXPECT_EQ(Lines(said), "removed the throwaway user " + user + "\n");
  EXPECT_EQ(FilesNaming(user), std::vector<std::string>());
}

// A useradd that does not end within the limit is left running: Stop()
// says so and keeps the user in the record, and so does the failed start.
// Once it has ended, Stop() removes the account it made.
TEST(SshdUndo, AnAccountToolPastItsLimitIsLeftRunning) {
  StandIns standIns;
  // Waits for the test's word (10 s at most), then adds the account.
  ASSERT_TRUE(standIns.Add("useradd", "i=0\n"
                                      "while [ ! -e {dir}/go ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n"
                                      "/usr/sbin/useradd \"$@\"\nstatus=$?\n: > {dir}/ended\nexit $status\n"));
  SimSshd sshd;
  SimSshd::Options options;
  options.toolSeconds = 1;
  options.toolFolder = standIns.Folder();
  std::string user;
  CWqError stopped;
  options.onStep = [&](const std::string& step) {
    if (step != "adding the user") return;
    user = sshd.User();
    std::thread([&] { stopped = sshd.Stop(); }).join();
  };
  std::vector<std::string> said;
  options.onReport = [&said](const std::string& line) { said.push_back(line); };
  const CWqError started = sshd.Start(options);
  if (user.empty()) {
    if (SimSshd::MustRun()) FAIL() << started.AsString();
    GTEST_SKIP() << "sshd cannot run here: " << started.AsString();
  }
  ASSERT_TRUE(started.IsError());
  for (const CWqError& error : {stopped, started}) {
    EXPECT_TRUE(Holds(error.AsString(), "is still running after 1 s: the user " + user + " stays")) << error.AsString();
    EXPECT_TRUE(Holds(error.AsString(), SimSshdRecord::kFolder)) << error.AsString();
  }
  EXPECT_TRUE(Holds(started.AsString(), "did not end within 1 s")) << started.AsString();

  ASSERT_TRUE(standIns.Touch("go"));
  for (int waited = 0; waited < 30000 && !standIns.Has("ended"); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(standIns.Has("ended"));
  said.clear();
  const CWqError last = sshd.Stop([&said](const std::string& line) { said.push_back(line); });
  EXPECT_FALSE(last.IsError()) << last.AsString();
  EXPECT_EQ(Lines(said), "removed the throwaway user " + user + "\n");
  EXPECT_EQ(FilesNaming(user), std::vector<std::string>());
}

// The name the run picked is taken by someone else before its useradd runs
// (the stand-in makes that account, then fails as useradd does): the
// account is never removed, whether Stop() waits for that useradd or the
// start goes on to the next name.
TEST(SshdUndo, ANameTakenMeanwhileIsNeverRemoved) {
  for (const bool stopDuringUseradd : {true, false}) {
    SCOPED_TRACE(stopDuringUseradd ? "stopped while useradd runs" : "started");
    StandIns standIns;
    // The first call writes the name down, makes it someone else's and
    // exits 9; later calls are useradd's own.
    ASSERT_TRUE(standIns.Add("useradd", "for user; do :; done\n"
                                        "if [ ! -e {dir}/taken ]; then\n"
                                        "  printf '%s' \"$user\" > {dir}/taken || exit 1\n"
                                        "  /usr/sbin/useradd --badname -M -s /bin/sh -- \"$user\" || exit 1\n"
                                        "  exit 9\n"
                                        "fi\n"
                                        "exec /usr/sbin/useradd \"$@\"\n"));
    MadeAccounts made;
    struct TakenAccount {
      const StandIns& standIns;
      MadeAccounts& made;
      ~TakenAccount() {
        if (standIns.Has("taken")) made.users.push_back(standIns.Read("taken"));
      }
    } taken{standIns, made};
    SimSshd sshd;
    SimSshd::Options options;
    options.toolFolder = standIns.Folder();
    std::vector<std::string> said;
    const auto report = [&said](const std::string& line) { said.push_back(line); };
    options.onReport = report;
    CWqError stopped;
    bool stepped = false;
    if (stopDuringUseradd)
      options.onStep = [&](const std::string& step) {
        if (step != "adding the user" || stepped) return;
        stepped = true;
        std::thread([&] { stopped = sshd.Stop(report); }).join();
      };
    const CWqError started = sshd.Start(options);
    if (!standIns.Has("taken")) {
      if (SimSshd::MustRun()) FAIL() << started.AsString();
      GTEST_SKIP() << "sshd cannot run here: " << started.AsString();
    }
    const std::string name = standIns.Read("taken");
    EXPECT_NE(::getpwnam(name.c_str()), nullptr) << name << " was removed";
    if (stopDuringUseradd) {
      EXPECT_TRUE(started.IsError());
      EXPECT_FALSE(stopped.IsError()) << stopped.AsString();
      EXPECT_TRUE(Holds(Lines(said), "the name " + name + " was taken by someone else meanwhile: left as it is"))
          << Lines(said);
    } else {
      ASSERT_FALSE(started.IsError()) << started.AsString();
      EXPECT_NE(sshd.User(), name);
      const std::string other = sshd.User();
      EXPECT_FALSE(sshd.Stop(report).IsError());
      EXPECT_EQ(FilesNaming(other), std::vector<std::string>());
    }
    EXPECT_NE(::getpwnam(name.c_str()), nullptr) << name << " was removed";
  }
}

}  // namespace
