// The client's named lock around the installation check: held by another
// process, the check waits, and goes on once that process dies; two holders
// in one process exclude each other too.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "DeployTestUtil.h"
#include "FXThread.h"
#include "KxNamedMutex.h"

namespace {

using namespace deploytest;

class LockTest : public DeployTest {};

TEST_F(LockTest, CheckWaitsForAnotherProcessAndGoesOnWhenItDies) {
  // A check that is not due: it makes no remote call once it has the lock.
  KXPlatformInfo().setNumber("ProxyClients/vms1", "checkBinary", static_cast<unsigned long>(FXTime() + 3600));
  std::unique_ptr<ClClientManager> manager = Loaded(kVmsClient, "127.0.0.1");

  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  KxNamedMutex held("vms1_versionCheckLock");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = held.lock() == 0 ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  // Whatever happens below, the child goes with the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reaper{child};
  ::close(ready[1]);
  // A child that never answers (stuck, as a fork of a process with threads
  // can be under an emulator) fails the test instead of holding it.
  pollfd answer = {ready[0], POLLIN, 0};
  const int answered = ::poll(&answer, 1, 20000);
  char byte = 0;
  const ssize_t got = answered == 1 ? ::read(ready[0], &byte, 1) : -1;
  ::close(ready[0]);
  ASSERT_EQ(1, got) << "the child never said whether it holds the lock";
  ASSERT_EQ('y', byte);

  std::atomic<bool> done{false};
  std::thread check([&] {
    EXPECT_FALSE(manager->isClientInstalledAndUptodate(nullptr, 0).IsError());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  reaper.pid = 0;
  check.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(tools.SshCalls().empty());
}

TEST_F(LockTest, ThreadsExcludeEachOther) {
  KxNamedMutex first("ibmi1_versionCheckLock");
  ASSERT_EQ(0, first.lock());
  std::atomic<bool> taken{false};
  std::thread other([&] {
    KxNamedMutex second("ibmi1_versionCheckLock");
    EXPECT_EQ(0, second.lock());
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken.load());
  first.unlock();
  other.join();
  EXPECT_TRUE(taken.load());

  // Names that differ only in characters a file name cannot hold stay apart.
  EXPECT_NE(KxNamedMutex("a/b").path(), KxNamedMutex("a_b").path());
}

// Long names that differ only far back keep locks of their own, each a file
// name the file system takes.
TEST_F(LockTest, LongNamesStayApart) {
  const std::string letters(250, 'c');
  const std::string escaped(120, '/');  // three characters each once escaped
  const struct {
    std::string first, second;
  } cases[] = {
      {letters + "1_versionCheckLock", letters + "2_versionCheckLock"},
      {escaped + "a", escaped + "b"},
      {letters, letters + "c"},
      {std::string(200, 'c'), std::string(201, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.size());
    KxNamedMutex first(c.first), second(c.second);
    EXPECT_NE(first.path(), second.path());
    ASSERT_EQ(0, first.lock());
    std::future<int> other = std::async(std::launch::async, [&] { return second.lock(); });
    // A shared file would keep the second waiting for the first.
    const bool apart = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    first.unlock();
    EXPECT_TRUE(apart);
    EXPECT_EQ(0, other.get());
    EXPECT_EQ(first.path(), KxNamedMutex(c.first).path());
  }
}

// What another user could plant at the lock's root, folder or file is
// refused (the lock is not taken, nothing is made through a link, a FIFO
// does not block); missing folders are made, however deep.
TEST_F(LockTest, PlantedLockPlacesAreRefused) {
  const uid_t other = 4242;
  const struct {
    const char* what;
    std::function<void(const std::string& root, const std::string& lockFile)> plant;
    int error;  // 0: the lock is taken
    bool needsRoot;         // only a superuser can give a file away
  } cases[] = {
      {"root of another user", [&](const std::string& r, const std::string&) { ASSERT_EQ(0, ::chown(r.c_str(), other, other)); },
       EPERM, true},
      {"locks folder of another user",
       [&](const std::string& r, const std::string&) {
         ASSERT_EQ(0, ::mkdir((r + "/locks").c_str(), 0700));
         ASSERT_EQ(0, ::chown((r + "/locks").c_str(), other, other));
       },
       EPERM, true},
      {"locks folder others can write",
       [](const std::string& r, const std::string&) {
         ASSERT_EQ(0, ::mkdir((r + "/locks").c_str(), 0700));
         ASSERT_EQ(0, ::chmod((r + "/locks").c_str(), 0777));
       },
       EPERM, false},
      {"locks folder a link",
       [](const std::string& r, const std::string&) {
         ASSERT_EQ(0, ::mkdir((r + "/elsewhere").c_str(), 0700));
         ASSERT_EQ(0, ::symlink((r + "/elsewhere").c_str(), (r + "/locks").c_str()));
       },
       ELOOP, false},
      {"lock file a link",
       [](const std::string& r, const std::string& f) {
         ASSERT_EQ(0, ::mkdir((r + "/locks").c_str(), 0700));
         ASSERT_EQ(0, ::symlink((r + "/victim").c_str(), f.c_str()));
       },
       ELOOP, false},
      {"lock file of another user",
       [&](const std::string& r, const std::string& f) {
         ASSERT_EQ(0, ::mkdir((r + "/locks").c_str(), 0700));
         ASSERT_TRUE(SimSshTools::WriteFile(f, ""));
         ASSERT_EQ(0, ::chown(f.c_str(), other, other));
       },
       EPERM, true},
      {"lock file a FIFO",
       [](const std::string& r, const std::string& f) {
         ASSERT_EQ(0, ::mkdir((r + "/locks").c_str(), 0700));
         ASSERT_EQ(0, ::mkfifo(f.c_str(), 0600));
       },
       EPERM, false},
      {"nothing made yet, three folders deep",
       [](const std::string& r, const std::string&) {
         ASSERT_EQ(0, ::setenv("PROXY_SETTINGS_ROOT", (r + "/a/b/c").c_str(), 1));
       },
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    ScopedSettingsRoot root;  // its folder and all below go with it
    ASSERT_FALSE(root.path().empty());
    c.plant(root.path(), root.path() + "/locks/vms1_versionCheckLock.lock");
    KxNamedMutex mutex("vms1_versionCheckLock");
    std::future<int> taken = std::async(std::launch::async, [&] { return mutex.lock(); });
    ASSERT_EQ(std::future_status::ready, taken.wait_for(std::chrono::seconds(10))) << "lock() blocked";
    EXPECT_EQ(c.error, taken.get());
    EXPECT_EQ(c.error == 0, mutex.isLocked());
    if (c.error == 0) {
      EXPECT_EQ(0, ::access(mutex.path().c_str(), F_OK));
      continue;
    }
    EXPECT_NE(0, ::access((root.path() + "/victim").c_str(), F_OK));
    EXPECT_NE(0, ::access((root.path() + "/elsewhere/vms1_versionCheckLock.lock").c_str(), F_OK));
  }
}

// A lock that cannot be had does not stop the check: it says so at level -1
// and goes on.
TEST_F(LockTest, CheckGoesOnWithoutALockItCannotHave) {
  KXPlatformInfo().setNumber("ProxyClients/vms1", "checkBinary", static_cast<unsigned long>(FXTime() + 3600));
  const std::string locks = KXPlatformInfo::RootDirectory() + "/locks";
  ASSERT_EQ(0, ::mkdir(locks.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(locks.c_str(), 0777));
  std::unique_ptr<ClClientManager> manager = Loaded(kVmsClient, "127.0.0.1");
  ScopedCapture capture(-1);
  EXPECT_FALSE(manager->isClientInstalledAndUptodate(nullptr, 0).IsError());
  EXPECT_TRUE(capture.Has("The installation check of client vms1 runs without its lock")) << locks;
  EXPECT_TRUE(capture.Has("writable by group or others"));
}

}  // namespace
