// SimRemoveTree, which removes sshd's folder, the throwaway user's home and
// the example host's folders: never through a link, read-only folders of
// its own user emptied, and what it cannot remove counted and named. Run as
// root, the removal runs as an unprivileged user in a child process, over a
// tree handed to that user: root's own removal would never meet a folder's
// mode.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "SimSshTools.h"
#include "SimTreeRemoval.h"

namespace {

const uid_t kUnprivileged = 65534;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool Write(const std::string& path) { return static_cast<bool>(std::ofstream(path) << "x\n"); }

uid_t g_handTo = 0;

int HandOne(const char* path, const struct stat*, int, struct FTW*) {
  return ::lchown(path, g_handTo, g_handTo) == 0 ? 0 : -1;
}

// Hands `path` and everything below it to `uid` (links themselves; root
// reads folders of any mode).
void HandOver(const std::string& path, uid_t uid) {
  g_handTo = uid;
  ASSERT_EQ(::nftw(path.c_str(), HandOne, 16, FTW_PHYS), 0) << path;
}

// The removal as this process's user, or as kUnprivileged (in a child) when
// this process is root: what it left, and the first of it.
SimRemoval RemoveAsOwner(const std::string& path, const SimRemoveOptions& options = SimRemoveOptions()) {
  if (::geteuid() != 0) return SimRemoveTree(path, options);
  int result[2];
  if (::pipe(result) != 0) return SimRemoval{1, "no pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    if (::setgid(kUnprivileged) != 0 || ::setuid(kUnprivileged) != 0) ::_exit(2);
    const SimRemoval removal = SimRemoveTree(path, options);
    const std::string text = std::to_string(removal.left) + "\n" + removal.firstLeft;
    const bool written = ::write(result[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(result[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(result[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  ::close(result[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return SimRemoval{1, "the child failed"};
  const size_t newline = text.find('\n');
  return SimRemoval{std::stoull(text.substr(0, newline)), text.substr(newline + 1)};
}

class TreeRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tree-removal.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_scratch = pattern;
    ASSERT_EQ(::chmod(m_scratch.c_str(), 0755), 0);
    // The remover takes the top out of it.
    ASSERT_EQ(::chown(m_scratch.c_str(), Owner(), Owner()), 0);
    m_top = m_scratch + "/top";
    m_outside = m_scratch + "/outside";
    ASSERT_EQ(::mkdir(m_top.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(m_outside.c_str(), 0755), 0);
    ASSERT_TRUE(Write(m_outside + "/keep"));
  }
  void TearDown() override {
    // The test's own scratch folder, as root or as its user.
    SimRemoveTree(m_scratch);
  }
  uid_t Owner() const { return ::geteuid() == 0 ? kUnprivileged : ::geteuid(); }

  std::string m_scratch, m_top, m_outside;
};

// Trees the removal empties and removes whole: links inside are removed as
// links (what they point at stays), folders without their owner's read,
// write or entry are opened up first.
TEST_F(TreeRemoval, RemovesWholeTreesWithoutFollowingLinks) {
  const struct {
    const char* name;
    std::function<void(const std::string& top, const std::string& outside)> make;
  } cases[] = {
      {"a link to a folder outside",
       [](const std::string& top, const std::string& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), (top + "/link").c_str()), 0);
       }},
      {"a link to a file outside",
       [](const std::string& top, const std::string& outside) {
         ASSERT_EQ(::symlink((outside + "/keep").c_str(), (top + "/link").c_str()), 0);
       }},
      {"a folder 0550 holding a file and a folder",
       [](const std::string& top, const std::string&) {
         ASSERT_EQ(::mkdir((top + "/sealed").c_str(), 0755), 0);
         ASSERT_TRUE(Write(top + "/sealed/a"));
         ASSERT_EQ(::mkdir((top + "/sealed/b").c_str(), 0500), 0);
         ASSERT_EQ(::chmod((top + "/sealed").c_str(), 0550), 0);
       }},
      {"a folder 0000 holding a file",
       [](const std::string& top, const std::string&) {
         ASSERT_EQ(::mkdir((top + "/locked").c_str(), 0755), 0);
         ASSERT_TRUE(Write(top + "/locked/c"));
         ASSERT_EQ(::chmod((top + "/locked").c_str(), 0), 0);
       }},
      {"a top folder 0500 holding a file",
       [](const std::string& top, const std::string&) {
         ASSERT_TRUE(Write(top + "/d"));
         ASSERT_EQ(::chmod(top.c_str(), 0500), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Exists(m_top) || ::mkdir(m_top.c_str(), 0755) == 0);
    c.make(m_top, m_outside);
    // Modes are set before the hand-over: lchown keeps them.
    HandOver(m_top, Owner());
    const SimRemoval removal = RemoveAsOwner(m_top);
    EXPECT_TRUE(removal.Done()) << removal.Describe();
    EXPECT_EQ(removal.Describe(), "");
    EXPECT_FALSE(Exists(m_top));
    EXPECT_TRUE(Exists(m_outside + "/keep"));
  }
}

// A top that is a link is never followed: refused as the top the caller
// accepts (a home must be a folder), else removed as the link it is.
TEST_F(TreeRemoval, ATopThatIsALinkIsNeverFollowed) {
  ASSERT_EQ(::rmdir(m_top.c_str()), 0);
  ASSERT_EQ(::symlink(m_outside.c_str(), m_top.c_str()), 0);
  SimRemoveOptions folderOnly;
  folderOnly.acceptTop = [](const struct stat& st) { return S_ISDIR(st.st_mode); };
  const SimRemoval refused = SimRemoveTree(m_top, folderOnly);
  EXPECT_EQ(refused.left, 1u);
  EXPECT_EQ(refused.Describe(), "left " + m_top + ": not a folder");
  EXPECT_TRUE(Exists(m_top));
  EXPECT_TRUE(SimRemoveTree(m_top).Done());
  EXPECT_FALSE(Exists(m_top));
  EXPECT_TRUE(Exists(m_outside + "/keep"));
}

// With keepTop the top stays with its mode, also one its owner could not
// read; only what is below goes.
TEST_F(TreeRemoval, KeepTopEmptiesAndKeepsTheMode) {
  for (const mode_t mode : {0550u, 0000u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(m_top.c_str(), 0755), 0);
    ASSERT_TRUE(Write(m_top + "/e"));
    ASSERT_EQ(::mkdir((m_top + "/kept").c_str(), 0500), 0);
    ASSERT_EQ(::chmod(m_top.c_str(), mode), 0);
    HandOver(m_top, Owner());
    SimRemoveOptions options;
    options.keepTop = true;
    const SimRemoval removal = RemoveAsOwner(m_top, options);
    EXPECT_TRUE(removal.Done()) << removal.Describe();
    struct stat st;
    ASSERT_EQ(::lstat(m_top.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    ASSERT_EQ(::chmod(m_top.c_str(), 0755), 0);
    EXPECT_FALSE(Exists(m_top + "/e"));
    EXPECT_FALSE(Exists(m_top + "/kept"));
  }
}

// What the removal cannot remove (a folder of someone else's it may not
// write) is counted and named, with the folders above it.
TEST_F(TreeRemoval, SaysWhatItLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a folder of another user's: root makes it";
  ASSERT_EQ(::mkdir((m_top + "/inside").c_str(), 0755), 0);
  ASSERT_TRUE(Write(m_top + "/inside/a"));
  HandOver(m_top, kUnprivileged);
  // Root's, and not writable by the remover: its file stays, and so do the
  // folders that hold it.
  ASSERT_EQ(::chown((m_top + "/inside").c_str(), 0, 0), 0);
  const SimRemoval removal = RemoveAsOwner(m_top);
  EXPECT_EQ(removal.left, 3u);
  EXPECT_EQ(removal.Describe(), "3 entries left, among them " + m_top + "/inside/a: Permission denied");
  EXPECT_TRUE(Exists(m_top + "/inside/a"));
}

}  // namespace
