// The local file reader through the phase: what each kind of local entry
// gives the host and what the server hears of it.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DBBackupTestUtil.h"

namespace dbtest {
namespace {

struct ReaderCase {
  const char* name;
  std::function<std::string(ScratchFolder&)> make;  // the path the server names
  std::string expected;                              // Drive's line
  int fileStatusPhase;                               // the phase of the one DBFB_FILE_MSG
  unsigned failed;                                   // getStats
  std::string errorText;                             // part of getFailedFile's text
};

// Each case runs a whole one-file job against its own simulated server and composes one line from
// it. A read entry gives "H:name@offset", then "D<size>" for each data chunk, then "E<status>" for
// the receive that ends the data. A refused entry gives "F8:<errno>". What Drive reports for the
// rest of the job is appended to either. For 5000 bytes the chunks are 2048 + 2048 + 904.
TEST_F(DBBackupTest, LocalEntries) {
  const std::vector<ReaderCase> cases = {
      {"an empty file", [](ScratchFolder& s) { return s.File("empty", 0); }, "H:DB/x@9 E10 S12", 0, 0, ""},
      {"2048 bytes", [](ScratchFolder& s) { return s.File("b2048", 2048); }, "H:DB/x@9 D2048 E10 S12", 0, 0, ""},
      {"5000 bytes", [](ScratchFolder& s) { return s.File("b5000", 5000); }, "H:DB/x@9 D2048 D2048 D904 E10 S12",
       0, 0, ""},
      {"a missing file", [](ScratchFolder& s) { return s.Path("missing"); }, "F8:2 S12", 1, 1, ""},
      {"a directory with a .DIR twin",
       [](ScratchFolder& s) {
         // The twin holds 10 bytes, yet the expected line has no data chunk between the header and
         // E10.
         s.File("dir1.DIR", 10);
         // The server names the directory, not its twin.
         return s.Folder("dir1");
       },
       "H:DB/x@9 E10 S12", 0, 0, ""},
      {"a directory without a twin", [](ScratchFolder& s) { return s.Folder("dir2"); }, "F8:2 S12", 1, 1, ""},
      {"a link to a file",
       [](ScratchFolder& s) {
         // The link is what the server names; the D100 in the expected line is the size of this
         // target.
         const std::string target = s.File("target", 100);
         ::symlink(target.c_str(), s.Path("link").c_str());
         return s.Path("link");
       },
       "H:DB/x@9 D100 E10 S12", 0, 0, ""},
      {"a FIFO",
       [](ScratchFolder& s) {
         ::mkfifo(s.Path("fifo").c_str(), 0600);
         // A FIFO is refused with errno 22 and a text naming its kind.
         return s.Path("fifo");
       },
       "F8:22 S12", 1, 1, "is a FIFO"},
      {"a link to a FIFO",
       [](ScratchFolder& s) {
         ::mkfifo(s.Path("fifo2").c_str(), 0600);
         ::symlink(s.Path("fifo2").c_str(), s.Path("fifolink").c_str());
         // The link is followed: the refusal names the kind of its target, a FIFO.
         return s.Path("fifolink");
       },
       "F8:22 S12", 1, 1, "is a FIFO"},
      {"a directory whose .DIR twin is a FIFO",
       [](ScratchFolder& s) {
         ::mkfifo(s.Path("dir4.DIR").c_str(), 0600);
         // The directory itself exists, but its twin's kind decides the refusal.
         return s.Folder("dir4");
       },
       "F8:22 S12", 1, 1, "is a FIFO"},
      {"a character device", [](ScratchFolder&) { return std::string("/dev/zero"); }, "F8:22 S12", 1, 1,
       "is a character device"},
      {"a link to a directory",
       [](ScratchFolder& s) {
         ::symlink(s.Folder("dir3").c_str(), s.Path("dirlink").c_str());
         // Unlike a directory named directly, a link to one is refused with errno 22 whether or
         // not a twin exists.
         return s.Path("dirlink");
       },
       "F8:22 S12", 1, 1, "is a directory"},
  };
  // A fresh folder, server and phase for each case, so nothing carries over between cases.
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const std::string path = c.make(folder);
    SimDBFileBackupServer one;
    // The file's name and offset here come back through getCxHeader as the "DB/x@9" of the header
    // part.
    one.SetScript({Answer::File(path, "DB/x", 9)});
    ASSERT_FALSE(one.Start().IsError());
    std::unique_ptr<TestDBBackup> phase(new TestDBBackup);
    ASSERT_FALSE(phase->init(kVellicon, kApp, kClient, kJob, 1, -5, "ignored", 0).IsError());
    CWqError first = phase->recvNextFile();
    std::string name, text;
    int error = 0;
    // Called whatever the first status is; its outputs are checked only for a failed file, and
    // error feeds the F8 part.
    phase->getFailedFile(name, error, text);
    if (StatusOf(first) == RECV_STATUS_FAILED_FILE) {
      // The reported name is the path the server sent, so for a link it is the link's own path.
      EXPECT_EQ(path, name);
      EXPECT_NE(std::string::npos, text.find(c.errorText)) << text;
    }
    // Drive the rest of the job from the first answer on.
    std::string line;
    if (StatusOf(first) == RECV_STATUS_FAILED_FILE) {
      // A FIFO gives error 22, so its line starts "F8:22".
      line = "F8:" + std::to_string(error) + " " + Drive(*phase);
    } else {
      // Any error other than a failed file ends this case here.
      ASSERT_FALSE(first.IsError()) << first.AsString();
      std::unique_ptr<CXFileHeader> cx(new CXFileHeader);
      ASSERT_FALSE(phase->getCxHeader(*cx).IsError());
      std::ostringstream out;
      out << "H:" << cx->name << "@" << cx->offset;
      // Each chunk's buffer belongs to the caller and is released with std::free. The first error
      // ends the data, and it must leave no buffer and a zero size.
      for (;;) {
        char* buf = nullptr;
        uint32_t size = 0;
        CWqError result = phase->recvData(buf, size);
        if (!result.IsError()) {
          out << " D" << size;
          std::free(buf);
          continue;
        }
        EXPECT_TRUE(buf == nullptr);
        EXPECT_EQ(0u, size);
        // Status 10 ends the data in every expected line.
        out << " E" << StatusOf(result);
        break;
      }
      line = out.str() + " " + Drive(*phase);
    }
    EXPECT_EQ(c.expected, line);
    unsigned int files = 0, failed = 0;
    unsigned long bytes = 0;
    // A refused entry still counts in files, so files is 1 in every case; failed is 1 only for the
    // refused ones.
    phase->getStats(files, failed, bytes);
    EXPECT_EQ(1u, files);
    EXPECT_EQ(c.failed, failed);
    // The phase is destroyed before the wait, so the server's session can reach its end within
    // WaitForEnd's limit.
    phase.reset();
    EXPECT_TRUE(one.WaitForEnd(10));
    std::vector<std::string> statuses;
    // Only the per-file status messages are kept, each as "fileName:phase".
    for (const Message& m : one.Received())
      if (m.type == DBFB_FILE_MSG) statuses.push_back(m.fileName + ":" + std::to_string(m.phase));
    // One status per file, phase 1 only for a failed file.
    EXPECT_EQ(std::vector<std::string>({path + ":" + std::to_string(c.fileStatusPhase)}), statuses);
  }
}

// What lstat (or, for a link, stat) already shows is not a file to read is
// refused without an open: opening a device can act on it. A FIFO stands
// for them here, as an open of it is seen by inotify. For a directory the
// file read is its .DIR twin, so that is what must never be opened.
TEST_F(DBBackupTest, EntriesNotToReadAreNeverOpened) {
  // A FIFO, a link to it and a directory whose twin is a FIFO: three ways to name an entry that
  // must be refused by its kind.
  const std::string fifo = scratch.Path("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string link = scratch.Path("fifolink");
  ASSERT_EQ(0, ::symlink(fifo.c_str(), link.c_str()));
  const std::string dir = scratch.Folder("dir");
  const std::string twin = dir + ".DIR";
  ASSERT_EQ(0, ::mkfifo(twin.c_str(), 0600));
  // With IN_NONBLOCK, a read with no queued event returns -1 at once instead of blocking.
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  // Only the FIFO and the twin are watched. An open made through the link would open the FIFO and
  // show up on the same watch.
  ASSERT_GE(::inotify_add_watch(watcher, fifo.c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watcher, twin.c_str(), IN_OPEN), 0);
  std::unique_ptr<TestDBBackup> phase = Connected(
      {Answer::File(fifo, "DB/f", 1), Answer::File(link, "DB/l", 2), Answer::File(dir, "DB/d", 3)});
  ASSERT_TRUE(phase);
  // Same order as the script handed to Connected.
  for (const std::string& path : {fifo, link, dir}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(RECV_STATUS_FAILED_FILE, StatusOf(phase->recvNextFile()));
    std::string name, text;
    int error = 0;
    phase->getFailedFile(name, error, text);
    // All three, the link and the directory included, are refused with EINVAL and the FIFO's kind.
    EXPECT_EQ(EINVAL, error);
    EXPECT_NE(std::string::npos, text.find("is a FIFO")) << text;
  }
  char events[4096];
  // -1 means no IN_OPEN event was queued on either watch.
  EXPECT_EQ(-1, ::read(watcher, events, sizeof events)) << "the FIFO was opened";
  ::close(watcher);
}

TEST_F(DBBackupTest, LinkHeaderDescribesTheLinkAndDataComesFromTheTarget) {
  const std::string target = scratch.File("target", 300);
  const std::string link = scratch.Path("link");
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  std::unique_ptr<TestDBBackup> phase = Connected({Answer::File(link, "DB/link", 1)});
  ASSERT_TRUE(phase);
  ASSERT_FALSE(phase->recvNextFile().IsError());
  std::unique_ptr<CXFileHeader> cx(new CXFileHeader);
  ASSERT_FALSE(phase->getCxHeader(*cx).IsError());
  // The mode is the link's own, not the regular file it points to.
  EXPECT_TRUE(S_ISLNK(static_cast<mode_t>(cx->mode)));
  // target is the target's path, so this compares against that path's length. A symlink's size is
  // the length of the path it holds, not the 300 bytes of data.
  EXPECT_EQ(target.size(), cx->size);
  std::string data;
  std::string line;
  for (;;) {
    char* buf = nullptr;
    uint32_t size = 0;
    CWqError result = phase->recvData(buf, size);
    if (result.IsError()) {
      line += "E" + std::to_string(StatusOf(result));
      break;
    }
    data.append(buf, size);
    line += "D" + std::to_string(size) + " ";
    std::free(buf);
  }
  // All 300 bytes of the target arrive in one chunk.
  EXPECT_EQ("D300 E10", line);
  EXPECT_EQ("S12", Drive(*phase));
  ASSERT_EQ(300u, data.size());
  // The bytes must match the pattern (i * 7 + 3) & 0xff; for i = 1 that is 10.
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(static_cast<char>((i * 7 + 3) & 0xff), data[i]) << i;
}

// A name the server sends is logged with its control bytes escaped, and so
// is it in the text of a failure: a line always written shows no more than
// one line.
TEST_F(DBBackupTest, FailedNamesAreLoggedEscaped) {
  // A newline inside the path, for the FIFO and for the missing file.
  const std::string fifo = scratch.Path("fi\nfo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string missing = scratch.Path("mis\nsing");
  std::unique_ptr<TestDBBackup> phase = Connected({Answer::File(fifo, "DB/f", 1), Answer::File(missing, "DB/m", 2)});
  ASSERT_TRUE(phase);
  const struct {
    std::string path;
    std::string shown;
    int error;
  } cases[] = {
      {fifo, scratch.Path("fi\\x0afo"), EINVAL},
      {missing, scratch.Path("mis\\x0asing"), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Cleared for each case, so Has and the line scan below see only this failure.
    log.Clear();
    EXPECT_EQ(RECV_STATUS_FAILED_FILE, StatusOf(phase->recvNextFile()));
    std::string name, text;
    int error = 0;
    phase->getFailedFile(name, error, text);
    EXPECT_EQ(c.path, name);
    EXPECT_EQ(c.error, error);
    // The failure text carries no raw newline either.
    EXPECT_EQ(std::string::npos, text.find('\n')) << text;
    EXPECT_TRUE(log.Has("Failed file, fileName=" + c.shown + ","));
    // No logged line may contain the raw path, newline included.
    for (const std::string& line : log.Lines())
      EXPECT_EQ(std::string::npos, line.find(c.path)) << line;
  }
}

}  // namespace
}  // namespace dbtest
