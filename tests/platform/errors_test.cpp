/*
 * Tests the error values built by FXErrorUtil and the FXLogWriter that prints lines. A CWqError
 * carries a kind, a number and a negative code, plus a chain of frames and parameters that its
 * copies share and that AsString renders as text. The writer filters lines by level and category
 * mask and formats a line only when it will keep it. It writes level, function and line to a file
 * opened close-on-exec, and refuses a destination that another user could have planted. The test
 * that swaps the global g_ptrLogWriter puts the saved one back at its end.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/any.hpp>

#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "core/TestSupport.h"

// A default-made CWqError is the success value: code 0, not an error, shown as "Success".
TEST(CWqErrorTest, SuccessAndCodes) {
  CWqError ok;
  EXPECT_FALSE(ok.IsError());
  EXPECT_EQ(0, CWqError::Success().GetCode());
  EXPECT_EQ("Success", ok.AsString());
}

// Each maker gives a failure whatever its number, even 0, and the typed accessors answer only for
// their own kind.
TEST(CWqErrorTest, MakersGiveFailuresOfTheirKindWhateverTheNumber) {
  struct Case {
    CWqError error;
    FXErrorKind kind;
    int64_t number;
  } cases[] = {
      {FXErrorUtil::ErrorInt(FX_HERE, 0), FX_ERROR_INT, 0},
      {FXErrorUtil::ErrorInt(FX_HERE, 5, "status %d", 5), FX_ERROR_INT, 5},
      {FXErrorUtil::ErrorInt(FX_HERE, -3), FX_ERROR_INT, -3},
      {FXErrorUtil::ErrorErrNo(FX_HERE, 62, "timed out"), FX_ERROR_ERRNO, 62},
      {FXErrorUtil::ErrorWin32(FX_HERE, 1627), FX_ERROR_WIN32, 1627},
      {FXErrorUtil::ErrorEventMessage(FX_HERE, 0x060000AF, "launch"), FX_ERROR_EVENT_MESSAGE,
       0x060000AF},
      {FXErrorUtil::ErrorKXResult(FX_HERE, 7), FX_ERROR_KX_RESULT, 7},
  };
  // The code is negative for every row, including the ErrorInt row whose number is 0, so IsError
  // does not depend on the number.
  for (const Case& c : cases) {
    EXPECT_TRUE(c.error.IsError());
    EXPECT_LT(c.error.GetCode(), 0);
    EXPECT_EQ(c.kind, c.error.GetKind());
    EXPECT_EQ(c.number, c.error.GetNumber());
  }
  EXPECT_TRUE(FXErrorUtil::IsInt(cases[1].error, 5));
  EXPECT_EQ(5, FXErrorUtil::GetInt(cases[1].error));
  EXPECT_TRUE(FXErrorUtil::IsErrNo(cases[3].error, 62));
  EXPECT_FALSE(FXErrorUtil::IsNotErrNo(cases[3].error, 62));
  EXPECT_TRUE(FXErrorUtil::IsNotErrNo(cases[3].error, 111));
  EXPECT_EQ(62, FXErrorUtil::GetErrNo(cases[3].error));
  EXPECT_EQ(0, FXErrorUtil::GetErrNo(cases[1].error));  // another kind
  // The Win32 error has number 1627, yet IsErrNo is false for it: a match needs both the kind and
  // the number.
  EXPECT_FALSE(FXErrorUtil::IsErrNo(cases[4].error, 1627));
  EXPECT_TRUE(FXErrorUtil::IsWin32(cases[4].error, 1627));
  EXPECT_EQ(0x060000AFu, FXErrorUtil::GetEventMessage(cases[5].error));
  EXPECT_TRUE(FXErrorUtil::IsNotEventMessage(cases[5].error, 0x060000A5));
  // Success matches no kind, not even with number 0.
  EXPECT_FALSE(FXErrorUtil::IsErrNo(CWqError::Success(), 0));
  EXPECT_FALSE(FXErrorUtil::IsInt(CWqError::Success(), 0));
}

// Push and operator<< on the copy change the original too, so the copy and the original share one
// chain.
TEST(CWqErrorTest, CopiesShareTheChainAndKeepTheKind) {
  CWqError original = FXErrorUtil::ErrorErrNo(FX_HERE, 111, "refused");
  CWqError copy = original;
  copy.Push(FX_HERE, "Failed to connect to server");
  copy << "first" << static_cast<const char*>(nullptr);
  // Two frames: the one ErrorErrNo made and the one pushed on the copy.
  EXPECT_EQ(2u, original.GetFrames().size());
  EXPECT_TRUE(FXErrorUtil::IsErrNo(copy, 111));
  ASSERT_EQ(2u, original.GetParameters().size());
  // A null const char* parameter is stored as an empty std::string, not skipped, so the count is
  // still 2.
  EXPECT_EQ("", boost::any_cast<std::string>(original.GetParameters()[1]));
  std::string text = original.AsString();
  // Newest frame first, then the one that made the error.
  size_t pushed = text.find("Failed to connect to server");
  size_t made = text.find("refused");
  ASSERT_NE(std::string::npos, pushed);
  ASSERT_NE(std::string::npos, made);
  EXPECT_LT(pushed, made);
  EXPECT_NE(std::string::npos, text.find("errno 111"));
  EXPECT_NE(std::string::npos, text.find("first"));
}

// Error texts and event arguments show a parameter the same way, whatever
// integer or string type it was given as.
TEST(CWqErrorTest, ParametersOfEveryStringAndIntegerTypeShowAsText) {
  char name[] = "lib";
  CWqError error = FXErrorUtil::ErrorInt(FX_HERE, 1);
  // Every integer width prints in decimal, signed or not; the unsigned long long maximum keeps all
  // its digits. The double, being neither a string nor an integer, shows as "?".
  error << "a" << boost::any(std::string("b")) << boost::any(static_cast<char*>(name))
        << boost::any(-3) << boost::any(4u) << boost::any(5L) << boost::any(6UL) << boost::any(7LL)
        << boost::any(18446744073709551615ULL) << boost::any(2.5);
  EXPECT_NE(std::string::npos,
            error.AsString().find("[a, b, lib, -3, 4, 5, 6, 7, 18446744073709551615, ?]"))
      << error.AsString();
}

// With level 2 and only the connection category in the mask, level -1 passes for any category,
// while a category outside the mask is off even at level 0.
TEST(FXLogWriterTest, LevelsAndCategories) {
  FXLogWriter writer;
  writer.SetLevel(2);
  writer.SetCategoryMask(FX_LOG_CATEGORY_CONNECTION);
  EXPECT_TRUE(writer.IsEnabled(-1, FX_LOG_CATEGORY_FILE_RECORD));
  EXPECT_TRUE(writer.IsEnabled(2));
  EXPECT_FALSE(writer.IsEnabled(3));
  EXPECT_TRUE(writer.IsEnabled(2, FX_LOG_CATEGORY_CONNECTION));
  EXPECT_FALSE(writer.IsEnabled(0, FX_LOG_CATEGORY_FILE_RECORD));
  EXPECT_FALSE(writer.IsEnabled(3, FX_LOG_CATEGORY_CONNECTION));
}

namespace {
// Counts the calls of CountingArgument, to show whether a disabled log line evaluated its
// arguments.
int g_formatted = 0;
const char* CountingArgument() {
  ++g_formatted;
  return "x";
}
}  // namespace

TEST(FXLogWriterTest, WritesOnlyEnabledLinesAndFormatsNothingElse) {
  // Quiet keeps the lines off stderr; capture keeps them in memory for CapturedLines.
  boost::shared_ptr<FXLogWriter> saved = g_ptrLogWriter;
  g_ptrLogWriter.reset(new FXLogWriter);
  g_ptrLogWriter->SetQuiet(true);
  g_ptrLogWriter->SetCapture(true);
  g_ptrLogWriter->SetLevel(1);
  g_formatted = 0;
  FX_LOG(2, "hidden %s", CountingArgument());
  FX_LOG_CAT(0, FX_LOG_CATEGORY_FILE_RECORD, "hidden too %s", CountingArgument());
  // Zero calls means FX_LOG checks the level and category before it evaluates its arguments.
  EXPECT_EQ(0, g_formatted);
  FX_LOG(1, "shown %d", 7);
  FX_LOG(-1, "always %s", "there");
  int value = 3;
  // A failed FX_ASSUME writes the text of its condition as a line of its own.
  FX_ASSUME(value == 4);
  EXPECT_EQ((std::vector<std::string>{"shown 7", "always there", "value == 4"}),
            g_ptrLogWriter->CapturedLines());
  g_ptrLogWriter = saved;
}

TEST(FXLogWriterTest, LinesCarryLevelFunctionAndLine) {
  coretest::ScopedTempFolder folder("proxylog");
  ASSERT_FALSE(folder.path().empty());
  const std::string path = folder.Path("proxy.log");
  FXLogWriter writer;
  ASSERT_TRUE(writer.SetDestination(path));
  // The expected line has the level (-1), the function signature, a colon, the line (42), then the
  // formatted text.
  writer.Write(-1, FXCodeLocation("file.cpp", "int f(int)", 42), "text %d", 1);
  // The writer lets go of the file before it is read back.
  writer.SetDestination("");
  FILE* in = fopen(path.c_str(), "r");
  ASSERT_NE(nullptr, in);
  char line[512] = {0};
  ASSERT_NE(nullptr, fgets(line, sizeof line, in));
  fclose(in);
  std::string text(line);
  EXPECT_NE(std::string::npos, text.find(" -1 int f(int):42 text 1\n")) << text;
  // A destination in a folder that does not exist makes SetDestination return false.
  EXPECT_FALSE(writer.SetDestination("/nonexistent-dir/x.log"));
}

namespace {

// The descriptor flags of this process's open descriptor of `path`; -1 when
// it has none.
int DescriptorFlagsOf(const std::string& path) {
  char wanted[PATH_MAX];
  // The links in /proc/self/fd name resolved paths, so the wanted path is resolved the same way
  // before comparing.
  if (!realpath(path.c_str(), wanted)) return -1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int flags = -1;
  while (dirent* entry = readdir(dir)) {
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[PATH_MAX];
    // readlink does not end the text with a null; one byte is held back for the null set below.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target) == wanted) {
      // The entry's name is the descriptor number, and F_GETFD reads its descriptor flags.
      flags = fcntl(std::atoi(entry->d_name), F_GETFD);
      break;
    }
  }
  closedir(dir);
  return flags;
}

}  // namespace

// The host runs local programs (ssh wrapper, copy tool): they must not
// inherit the log file.
TEST(FXLogWriterTest, LogFileIsClosedOnExec) {
  coretest::ScopedTempFolder folder("proxylog");
  ASSERT_FALSE(folder.path().empty());
  const std::string path = folder.Path("proxy.log");
  FXLogWriter writer;
  ASSERT_TRUE(writer.SetDestination(path));
  // The flags are read while the writer still holds the file; after the empty destination there
  // would be no descriptor to find.
  int flags = DescriptorFlagsOf(path);
  writer.SetDestination("");
  ASSERT_NE(-1, flags) << "no open descriptor of the log file";
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

namespace {

}  // namespace

// The log may be configured into a folder others can write: what another
// user could plant there (a link, a FIFO, a file or folder of theirs) is
// refused before anything is written, the writer says why once and keeps
// its old destination. A file of this user alone is appended to.
TEST(FXLogWriterTest, PlantedLogPlacesAreRefused) {
  // The uid of a user other than this one, so that the refusal reads "belongs to user 4242".
  const uid_t other = 4242;
  const struct {
    const char* what;
    std::function<void(const std::string& folder, const std::string& log)> plant;
    const char* said;  // nullptr: the log is taken
    bool needsRoot;    // only a superuser can give a file away
  } cases[] = {
      {"log file a link to a file",
       [](const std::string& d, const std::string& f) {
         // The victim exists and is empty, so a line written through the link would leave it
         // non-empty.
         ASSERT_EQ(0, ::close(::open((d + "/victim").c_str(), O_CREAT | O_WRONLY, 0600)));
         ASSERT_EQ(0, ::symlink((d + "/victim").c_str(), f.c_str()));
       },
       "symbolic link", false},
      {"log file a link to nothing yet",
       [](const std::string& d, const std::string& f) { ASSERT_EQ(0, ::symlink((d + "/victim").c_str(), f.c_str())); },
       "symbolic link", false},
      {"log folder others can write", [](const std::string& d, const std::string&) { ASSERT_EQ(0, ::chmod(d.c_str(), 0777)); },
       "writable by group or others", false},
      {"log folder of another user",
       [&](const std::string& d, const std::string&) { ASSERT_EQ(0, ::chown(d.c_str(), other, other)); },
       "belongs to user 4242", true},
      {"log file others can write",
       [](const std::string&, const std::string& f) {
         ASSERT_EQ(0, ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600)));
         ASSERT_EQ(0, ::chmod(f.c_str(), 0666));
       },
       "writable by group or others", false},
      {"log file of another user",
       [&](const std::string&, const std::string& f) {
         ASSERT_EQ(0, ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600)));
         ASSERT_EQ(0, ::chown(f.c_str(), other, other));
       },
       "belongs to user 4242", true},
      {"log file a FIFO", [](const std::string&, const std::string& f) { ASSERT_EQ(0, ::mkfifo(f.c_str(), 0600)); },
       "not a regular file", false},
      {"nothing there yet", [](const std::string&, const std::string&) {}, nullptr, false},
      {"a file of this user alone",
       [](const std::string&, const std::string& f) {
         std::ofstream(f) << "kept\n";
         ASSERT_EQ(0, ::chmod(f.c_str(), 0600));
       },
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only a superuser can chown a file to another user, so those cases run only as root.
    if (c.needsRoot && ::geteuid() != 0) continue;
    coretest::ScopedTempFolder top("proxylog");
    ASSERT_FALSE(top.path().empty());
    const std::string folder = top.Path("logs"), log = folder + "/proxy.log";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    c.plant(folder, log);
    // Records whether the plant made the victim, so the check at the end shows whether the writer
    // created it through a dangling link.
    const bool victimThere = ::access((folder + "/victim").c_str(), F_OK) == 0;
    // For an accepted destination, the earlier content is kept so that the appended file can be
    // shown to start with it.
    const std::string planted = c.said == nullptr ? coretest::ReadFile(log) : std::string();
    // A reader on a planted FIFO, so that a writer that opened it anyway
    // would go on rather than wait for one.
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    FXLogWriter writer;
    writer.SetCapture(true);
    writer.SetQuiet(c.said != nullptr);  // stderr stays off the test's output
    // SetDestination returns true only when the destination is taken.
    EXPECT_EQ(c.said == nullptr, writer.SetDestination(log));
    writer.SetDestination(log);  // said once, not again
    // The line is captured whether or not a file was taken.
    writer.Write(-1, FX_HERE, "a line");
    writer.SetQuiet(false);
    writer.SetDestination("");
    if (reader >= 0) ::close(reader);
    const std::vector<std::string> lines = writer.CapturedLines();
    if (c.said == nullptr) {
      EXPECT_EQ(std::vector<std::string>{"a line"}, lines);
      const std::string written = coretest::ReadFile(log);
      // Position 0 means the old content is still at the start: the file was appended to, not
      // truncated.
      EXPECT_EQ(0u, written.find(planted)) << written;
      EXPECT_NE(std::string::npos, written.find(" a line\n")) << written;
      struct stat info;
      ASSERT_EQ(0, ::lstat(log.c_str(), &info));
      // Even a log file the writer made itself has no write bit for group or others.
      EXPECT_EQ(0u, info.st_mode & (S_IWGRP | S_IWOTH));
      continue;
    }
    // Two lines: the reason for the refusal, given once, and the line written afterwards; the
    // second SetDestination added nothing.
    EXPECT_EQ(2u, lines.size()) << ::testing::PrintToString(lines);
    if (lines.size() == 2) {
      EXPECT_NE(std::string::npos, lines[0].find(log)) << lines[0];
      EXPECT_NE(std::string::npos, lines[0].find(c.said)) << lines[0];
      EXPECT_EQ("a line", lines[1]);
    }
    // Nothing was made or written through the plant.
    EXPECT_EQ(victimThere, ::access((folder + "/victim").c_str(), F_OK) == 0);
    // The victim stays empty, so nothing went through a link to it.
    EXPECT_EQ("", coretest::ReadFile(folder + "/victim"));
  }
}
