// Reception of the scan results end to end: the streams the scan program
// may send (status, tagged files, end of stream, notices, a dropped link),
// the files written on the proxy host, the flags and status values, the
// abort check asked every ten seconds whatever arrives, and a stop from
// another thread.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>

#include "CProxyFileSystemSendEvents.h"
#include "ClFileStreamMsgs.h"
#include "FXClock.h"
#include "FXErrorUtil.h"
#include "ScanTestUtil.h"
#include "SimFrames.h"
#include "scan/ScanEventIds.h"
#include "scan/ScanText.h"

using namespace scantest;
using namespace SimScanProgram;

namespace {

enum ErrorKind { kNone, kText, kEvent, kWin32, kErrNo };

// What one recvScanResult call returns and leaves behind.
struct StreamCase {
  const char* name;
  std::function<SimScript(const ScopedTempFolder&)> stream;
  ErrorKind error;
  uint32_t number;   // event id, Win32 or errno number
  const char* text;  // a fragment of the error's text
  bool failed, completed;
  // Files beside the directory-change file "DC.kxf": name and content; an
  // empty content with `absent` means the file must not exist.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> absent;
  std::vector<std::string> logLines;
};

// Test names show the case, not its bytes.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

std::string Big(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

SimScript FileStream(std::initializer_list<std::pair<std::string, std::string>> files) {
  SimScript script;
  for (const auto& file : files) SendFile(script, file.first, file.second);
  return script;
}

const StreamCase kStreamCases[] = {
    {"StatusDone",
     [](const ScopedTempFolder&) { return SimScript().Reply(Status(1, 5)).Reply(Status(3, 1234, {"/a: gone"}, 2, 9)); },
     kNone,
     0,
     "",
     false,
     true,
     {},
     {"DC.kxf"},
     {"jobStatus==3 failCount:1 faileToBackup:2 numCollect:9"}},
    {"StatusFailed",
     [](const ScopedTempFolder&) { return SimScript().Reply(Status(2)); },
     kNone,
     0,
     "",
     true,
     false,
     {},
     {},
     {}},
    {"StatusZeroCountsAsFailed",
     [](const ScopedTempFolder&) { return SimScript().Reply(Status(0)); },
     kNone,
     0,
     "",
     true,
     false,
     {},
     {},
     {"jobStatus==2 "}},
    {"StatusSevenCountsAsFailed",
     [](const ScopedTempFolder&) { return SimScript().Reply(Status(7)); },
     kNone,
     0,
     "",
     true,
     false,
     {},
     {},
     {}},
    {"DirChangeAndSplit",
     [](const ScopedTempFolder&) {
       return FileStream({{"DC", Big(150 * 1024)}, {"SPLIT", "split"}}).Reply(GoodEof());
     },
     kNone,
     0,
     "",
     false,
     false,
     {{"DC.kxf", Big(150 * 1024)}, {"split_config", "split"}},
     {},
     {"will create file [", "split_config]"}},
    {"AllFourFiles",
     [](const ScopedTempFolder&) {
       return FileStream({{"MSPLIT", "merged"}, {"SFAIL", "fail"}, {"DC", "dc"}, {"SPLIT", ""}}).Reply(GoodEof());
     },
     kNone,
     0,
     "",
     false,
     false,
     {{"DC.kxf", "dc"}, {"split_config", ""}, {"Merged_split_config", "merged"}, {"scan_Failures.kxf", "fail"}},
     {},
     {}},
    {"DataWithoutTagIsTheDirChangeFile",
     [](const ScopedTempFolder&) { return SimScript().Reply(Data("ab")).Reply(Data("cd")).Reply(GoodEof()); },
     kNone,
     0,
     "",
     false,
     false,
     {{"DC.kxf", "abcd"}},
     {},
     {"will create file file ["}},
    {"StreamWithoutDirChangeFile",
     [](const ScopedTempFolder&) {
       return FileStream({{"SPLIT", "split"}}).Reply(GoodEof());
     },
     kText,
     0,
     "Client didn't sent dir change file. Failing scan phase.",
     true,
     false,
     {{"split_config", "split"}},
     {"DC.kxf"},
     {}},
    {"TagWithNulIsUnknown",
     [](const ScopedTempFolder&) { return SimScript().Reply(Tag(std::string("DC", 3))).Reply(Data("x")); },
     kText,
     0,
     "Unknown file type [DC]",
     false,
     false,
     {},
     {"DC.kxf"},
     {}},
    {"TagIsCaseSensitive",
     [](const ScopedTempFolder&) {
       return FileStream({{"DC", "dc"}, {"split", "x"}});
     },
     kText,
     0,
     "Unknown file type [split]",
     false,
     false,
     {{"DC.kxf", "dc"}},
     {},
     {}},
    // On purpose not a success: the client failed the transfer.
    {"BadEofDeletesDirChangeFile",
     [](const ScopedTempFolder&) {
       return FileStream({{"DC", "partial"}}).Reply(BadEof("disk gone"));
     },
     kText,
     0,
     "Client reported a failed transfer of [",
     false,
     false,
     {},
     {"DC.kxf"},
     {}},
    {"BadEofDuringCompanionDeletesDirChangeFile",
     [](const ScopedTempFolder&) {
       return FileStream({{"DC", "dc"}, {"SFAIL", "f"}}).Reply(BadEof(""));
     },
     kText,
     0,
     "scan_Failures.kxf]",
     false,
     false,
     {{"scan_Failures.kxf", "f"}},
     {"DC.kxf"},
     {}},
    {"UnexpectedMessageDeletesDirChangeFile",
     [](const ScopedTempFolder&) {
       return FileStream({{"DC", "dc"}}).Reply(std::make_shared<ClFailedFileMsg>("/a", 5, "no"));
     },
     kText,
     0,
     "Unexpected message from client [15]",
     false,
     false,
     {},
     {"DC.kxf"},
     {}},
    // Frames that are no message: the sender is at fault, not the link.
    {"UnknownTypeDeletesDirChangeFile",
     [](const ScopedTempFolder&) {
       return FileStream({{"DC", "dc"}}).SendRaw(SimFrames::Frame(0x7777, {1, 2, 3}));
     },
     kText,
     0,
     "Unexpected message from client [30583]",
     false,
     false,
     {},
     {"DC.kxf"},
     {}},
    {"UndecodablePayloadDeletesDirChangeFile",
     [](const ScopedTempFolder&) {
       return FileStream({{"DC", "dc"}}).SendRaw(SimFrames::Frame(SCAN_RESULT_MSG, {0, 0}));
     },
     kText,
     0,
     "Unexpected message from client [17]",
     false,
     false,
     {},
     {"DC.kxf"},
     {}},
    {"BadEofWithoutDirChangeFile",
     [](const ScopedTempFolder&) { return FileStream({{"SPLIT", "split"}}).Reply(BadEof("disk gone")); },
     kText,
     0,
     "Client didn't sent dir change file. Failing scan phase.",
     true,
     false,
     {{"split_config", "split"}},
     {"DC.kxf"},
     {}},
    {"LinkDroppedMidFile",
     [](const ScopedTempFolder&) {
       return FileStream({{"DC", "part"}}).Reset();
     },
     kEvent,
     EV_CLIENT_SCAN_FAILED,
     "",
     true,
     false,
     {},
     {},
     {"recvMessage failed:"}},
    // What arrived of the directory-change file stays at its path, for the
    // host to read; the failure flag says it is not whole.
    {"LinkClosedMidFile",
     [](const ScopedTempFolder&) {
       return FileStream({{"DC", "part"}}).Close();
     },
     kEvent,
     EV_CLIENT_SCAN_FAILED,
     "",
     true,
     false,
     {{"DC.kxf", "part"}},
     {},
     {"recvMessage failed:"}},
    {"DirChangeFileNotCreatable",
     [](const ScopedTempFolder& output) {
       ::unlink(output.Path("DC.kxf").c_str());
       EXPECT_EQ(0, ::mkdir(output.Path("DC.kxf").c_str(), 0755));
       return FileStream({{"DC", "dc"}});
     },
     kText,
     0,
     "Unable to open the dir change file [",
     false,
     false,
     {},
     {},
     {}},
};

class ScanResultTest : public ScanTest {
 protected:
  // Configure with `stream`, then one call; its result.
  CWqError Receive(const SimScript& stream, CAbortOperationCheckPtr abortCheck = CAbortOperationCheckPtr()) {
    phase = Configure(stream);
    if (!phase) return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "the scan did not start");
    return phase->recvScanResult(dirChange, failed, completed, scanTime, failures, failedToBackup, numCollect,
                                 abortCheck);
  }

  std::unique_ptr<ProxyScan> phase;
  const std::string dirChange = output.Path("DC.kxf");
  bool failed = true, completed = true;
  time_t scanTime = -1;
  std::list<std::string> failures{"untouched"};
  uint32_t failedToBackup = 77, numCollect = 77;
};

class StreamTest : public ScanResultTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, OneCall) {
  const StreamCase& c = GetParam();
  ASSERT_TRUE(WriteFile(dirChange, "from an earlier call"));
  CWqError result = Receive(c.stream(output));
  ASSERT_TRUE(phase);
  switch (c.error) {
    case kNone:
      EXPECT_FALSE(result.IsError()) << result.AsString();
      break;
    case kText:
      EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_TEXT_ONLY)) << result.AsString();
      EXPECT_NE(std::string::npos, coretest::Texts(result).find(c.text)) << result.AsString();
      break;
    case kEvent:
      EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, c.number)) << result.AsString();
      break;
    case kWin32:
      EXPECT_TRUE(FXErrorUtil::IsWin32(result, c.number)) << result.AsString();
      break;
    case kErrNo:
      EXPECT_TRUE(FXErrorUtil::IsErrNo(result, static_cast<int>(c.number))) << result.AsString();
      EXPECT_NE(std::string::npos, coretest::Texts(result).find(c.text)) << result.AsString();
      break;
  }
  EXPECT_EQ(c.failed, failed);
  EXPECT_EQ(c.completed, completed);
  for (const auto& file : c.files) EXPECT_EQ(file.second, ReadFile(output.Path(file.first))) << file.first;
  for (const std::string& name : c.absent) EXPECT_FALSE(Exists(output.Path(name))) << name;
  for (const std::string& line : c.logLines) EXPECT_TRUE(log.Has(line)) << line;
  EXPECT_TRUE(log.Has("removing file [" + dirChange + "]"));
  EXPECT_FALSE(phase->m_bDisableSyncLib);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST_F(ScanResultTest, StatusValuesFollowTheLastStatus) {
  CWqError result = Receive(SimScript()
                                .Reply(Status(1, 100, {"/x: one"}, 1, 1))
                                .Reply(Status(1, 200, {}, 0, 4))
                                .Reply(Status(3, 300, {"/y", "/z"}, 2, 8)));
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(completed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(300, scanTime);
  EXPECT_EQ((std::list<std::string>{"/y", "/z"}), failures);
  EXPECT_EQ(2u, failedToBackup);
  EXPECT_EQ(8u, numCollect);
}

TEST_F(ScanResultTest, StreamWithoutStatusLeavesStatusValuesUntouched) {
  CWqError result = Receive(FileStream({{"DC", "dc"}}).Reply(GoodEof()));
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(-1, scanTime);
  EXPECT_EQ((std::list<std::string>{"untouched"}), failures);
  EXPECT_EQ(77u, failedToBackup);
  EXPECT_EQ(77u, numCollect);
}

TEST_F(ScanResultTest, DisableSyncLibIsRecorded) {
  CWqError result = Receive(SimScript().Reply(DisableSyncLib()).Reply(Status(3)));
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(phase->m_bDisableSyncLib);
  EXPECT_TRUE(log.Has("Scan phase requested to disable SYNCLIB option."));
}

TEST_F(ScanResultTest, ClientEventBecomesPendingCauseAndEvent) {
  ISendEventInterface::SetInstance(
      boost::shared_ptr<ISendEventInterface>(new CProxyFileSystemSendEvents(kJob, nullptr)));
  CWqError result = Receive(FileStream({{"DC", "dc"}}).Reply(Event(0x13000123, 4, 0, {"LIB1", "reason"})));
  EXPECT_TRUE(FXErrorUtil::IsWin32(result, 1627)) << result.AsString();
  EXPECT_NE(std::string::npos, coretest::Texts(result).find("Received pending event from client."));
  EXPECT_TRUE(completed);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(log.Has("Scan has a pending event. Fail now"));
  // No central-server name is configured: the sender raises the event itself.
  std::vector<EventJournalEntry> entries = EventJournal::Instance().Entries();
  ASSERT_EQ(1u, entries.size()) << EventJournal::Instance().FormatAll();
  EXPECT_EQ(0x13000123u, entries[0].eventId);
  EXPECT_EQ(static_cast<long long>(kJob), entries[0].jobId);
  EXPECT_EQ((std::vector<std::string>{"LIB1", "reason"}), entries[0].arguments);
}

TEST_F(ScanResultTest, ClientEventWithoutSenderIsDroppedWithALogLine) {
  CWqError result = Receive(SimScript().Reply(Event(0x13000123, 4, 0, {})));
  EXPECT_TRUE(FXErrorUtil::IsWin32(result, 1627)) << result.AsString();
  EXPECT_TRUE(completed);
  EXPECT_TRUE(EventJournal::Instance().Entries().empty());
  EXPECT_TRUE(log.Has("No event sender installed"));
}

TEST_F(ScanResultTest, LinkFailureNamesTheClient) {
  CWqError result = Receive(SimScript().Reset());
  ASSERT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_SCAN_FAILED)) << result.AsString();
  std::vector<std::string> arguments;
  for (const boost::any& parameter : result.GetParameters())
    arguments.push_back(boost::any_cast<std::string>(parameter));
  EXPECT_EQ((std::vector<std::string>{"CLIENTSCAN", "127.0.0.1", "127.0.0.1", "127.0.0.1"}), arguments);
  EXPECT_TRUE(failed);
}

// A write that fails part way (the file size limit stands in for a full
// disk): the partial directory-change file must not pass for a whole one.
TEST_F(ScanResultTest, FailedWriteDeletesDirChangeFile) {
  struct ScopedFileSizeLimit {
    explicit ScopedFileSizeLimit(rlim_t bytes) {
      previousHandler = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
      ::getrlimit(RLIMIT_FSIZE, &previous);
      rlimit limit = previous;
      limit.rlim_cur = bytes;
      set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~ScopedFileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &previous);
      ::signal(SIGXFSZ, previousHandler);
    }
    rlimit previous;
    sighandler_t previousHandler;
    bool set = false;
  };
  phase = Configure(FileStream({{"DC", "dc"}, {"SPLIT", "no room"}}));
  ASSERT_TRUE(phase);
  CWqError result;
  {
    ScopedFileSizeLimit limit(4);
    ASSERT_TRUE(limit.set);
    result = phase->recvScanResult(dirChange, failed, completed, scanTime, failures, failedToBackup, numCollect,
                                   CAbortOperationCheckPtr());
  }
  EXPECT_TRUE(FXErrorUtil::IsErrNo(result, EFBIG)) << result.AsString();
  EXPECT_NE(std::string::npos, coretest::Texts(result).find("split_config]")) << result.AsString();
  EXPECT_FALSE(failed);
  EXPECT_FALSE(completed);
  EXPECT_FALSE(Exists(dirChange));
}

// Whatever stands at a file's name beside the directory-change file (a link
// to a file elsewhere, a hard link, a FIFO) is replaced by a new file of the
// phase's own; what it pointed at stays as it was.
TEST_F(ScanResultTest, PlantedNamesAreReplacedNotFollowed) {
  ScopedTempFolder elsewhere;
  const std::string victim = elsewhere.Path("victim");
  ASSERT_TRUE(WriteFile(victim, "keep"));
  ASSERT_EQ(0, ::symlink(victim.c_str(), output.Path("split_config").c_str()));
  ASSERT_EQ(0, ::link(victim.c_str(), output.Path("Merged_split_config").c_str()));
  ASSERT_EQ(0, ::mkfifo(output.Path("scan_Failures.kxf").c_str(), 0600));
  CWqError result = Receive(
      FileStream({{"DC", "dc"}, {"SPLIT", "split"}, {"MSPLIT", "merged"}, {"SFAIL", "fail"}}).Reply(GoodEof()));
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ("keep", ReadFile(victim));
  const std::pair<const char*, const char*> files[] = {
      {"DC.kxf", "dc"}, {"split_config", "split"}, {"Merged_split_config", "merged"}, {"scan_Failures.kxf", "fail"}};
  for (const auto& file : files) {
    struct stat info;
    ASSERT_EQ(0, ::lstat(output.Path(file.first).c_str(), &info)) << file.first;
    ASSERT_TRUE(S_ISREG(info.st_mode)) << file.first;
    EXPECT_EQ(1u, info.st_nlink) << file.first;
    EXPECT_EQ(file.second, ReadFile(output.Path(file.first))) << file.first;
  }
}

// A stop from another thread (here the scan program's, once the phase has
// written what came of the directory-change file) ends the call wherever it
// finds it: waiting for a client gone quiet, or between two messages of one
// that keeps sending. It is reported as a stop, with the failure flag (the
// result is incomplete); the partial directory-change file stays, as after
// a link failure.
TEST_F(ScanResultTest, StopFromAnotherThreadEndsTheCall) {
  struct Case {
    const char* name;
    std::function<void(SimScript&)> after;  // what the client does after the stop
  } cases[] = {
      {"client gone quiet", [](SimScript& script) { script.Silent(-1); }},
      {"client that keeps sending",
       [](SimScript& script) {
         for (int i = 0; i < 50; ++i) script.Reply(Data("more"));
         script.Reply(GoodEof()).Reply(Status(3));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<ProxyScan*> target{nullptr};
    std::atomic<bool> stopMade{false};  // the phase may go only once the stop returned
    SimScript script = FileStream({{"DC", "part"}});
    script.Call([&](SimPeer&) {
      if (!coretest::WaitUntil([&] { return target.load() && ReadFile(dirChange) == "part"; }, 20))
        return FXErrorUtil::ErrorErrNo(FX_HERE, ETIME, "the phase did not write the data");
      target.load()->interruptWaits();
      stopMade = true;
      return CWqError::Success();
    });
    c.after(script);
    ::unlink(dirChange.c_str());  // the row before left one
    phase = Configure(script);
    ASSERT_TRUE(phase);
    target = phase.get();
    std::future<CWqError> receiving = std::async(std::launch::async, [this] {
      return phase->recvScanResult(dirChange, failed, completed, scanTime, failures, failedToBackup, numCollect,
                                   CAbortOperationCheckPtr());
    });
    if (receiving.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the stop did not end the call";
      daemon.Stop();  // the program's end closes: the call returns
    }
    CWqError result = receiving.get();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(result, ECANCELED)) << result.AsString();
    EXPECT_NE(std::string::npos, coretest::Texts(result).find("stopped")) << result.AsString();
    EXPECT_TRUE(failed);
    EXPECT_FALSE(completed);
    EXPECT_EQ(0u, ReadFile(dirChange).rfind("part", 0)) << "the partial file stays at its path";
    EXPECT_TRUE(coretest::WaitUntil([&] { return stopMade.load(); }, 20));
    phase.reset();
  }
}

// Each call starts afresh: the file of the call before is deleted.
TEST_F(ScanResultTest, SecondCallDeletesTheDirChangeFileOfTheFirst) {
  CWqError result = Receive(FileStream({{"DC", "dc"}}).Reply(GoodEof()).Reply(Status(3)));
  ASSERT_FALSE(result.IsError()) << result.AsString();
  ASSERT_EQ("dc", ReadFile(dirChange));
  result = phase->recvScanResult(dirChange, failed, completed, scanTime, failures, failedToBackup, numCollect,
                                 CAbortOperationCheckPtr());
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(completed);
  EXPECT_FALSE(Exists(dirChange));
}

TEST(ScanTextTest, CompanionFolder) {
  EXPECT_EQ("/", ScanText::FolderOf("DC.kxf"));
  EXPECT_EQ("/", ScanText::FolderOf("/DC.kxf"));
  EXPECT_EQ("/out/job 1/", ScanText::FolderOf("/out/job 1/DC.kxf"));
  EXPECT_EQ("out/", ScanText::FolderOf("out/DC"));
}

// The host's abort check, recording the platform clock when it is asked and
// giving the answers it was made with (then "abort").
class RecordingAbortCheck : public CAbortOperationCheck {
 public:
  explicit RecordingAbortCheck(std::vector<bool> answers) : m_answers(std::move(answers)) {}
  bool isAbortRequested() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_asked.push_back(FXGetClock().MonotonicMs());
    return m_asked.size() > m_answers.size() || m_answers[m_asked.size() - 1];
  }
  std::vector<int64_t> Asked() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_asked;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<bool> m_answers;
  std::vector<int64_t> m_asked;
};

// The abort check is asked at least every 10 seconds, counted from the last
// ask (or the start of the call), whether status messages arrive or not.
// Time passes on a virtual clock, moved by the scan program only once the
// phase has taken the status before and waits again.
TEST_F(ScanResultTest, AbortCheckIsAskedEveryTenSecondsWhateverArrives) {
  struct Case {
    const char* name;
    int statuses;     // status messages, `gapMs` apart
    int64_t gapMs;
    std::vector<bool> answers;
    std::vector<int64_t> askedAtMs;  // after the first status
  } cases[] = {
      {"a status every 2.5 s", 9, 2500, {false, true}, {10000, 20000}},
      {"quiet after one status", 1, 0, {true}, {10000}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    log.Clear();
    FXScopedVirtualClock scoped;
    FXVirtualClock& clock = scoped.clock();
    boost::shared_ptr<RecordingAbortCheck> check(new RecordingAbortCheck(c.answers));
    auto allAsked = [&] { return check->Asked().size() >= c.answers.size(); };
    // Status `n` is taken and the phase waits for what comes next.
    auto taken = [&](int n) {
      return log.Has("numCollect:" + std::to_string(n)) && clock.DescriptorWaitsUnderWay() > 0;
    };
    std::atomic<int64_t> firstMs{-1};
    SimScript script;
    for (int n = 1; n <= c.statuses; ++n) {
      script.Reply(Status(1, 10 * n, {"/" + std::to_string(n)}, n, n));
      const bool last = n == c.statuses;
      script.Call([&, n, last](SimPeer&) {
        if (!coretest::WaitUntil([&] { return taken(n) || (last && allAsked()); }))
          return FXErrorUtil::ErrorErrNo(FX_HERE, ETIME, "status %d was not taken", n);
        if (n == 1) firstMs = clock.MonotonicMs();
        if (!last) {
          clock.Advance(c.gapMs);
          return CWqError::Success();
        }
        if (!allAsked()) {
          // Quiet from here: an ask a millisecond early would be seen at its time.
          clock.Advance(9999);
          clock.Advance(1);
        }
        if (!coretest::WaitUntil(allAsked)) return FXErrorUtil::ErrorErrNo(FX_HERE, ETIME, "not asked in time");
        return CWqError::Success();
      });
    }
    CWqError result = Receive(script.Expect(DISCONNECT_MSG), check);
    EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_OPERATION_ABORTED)) << result.AsString();
    EXPECT_FALSE(failed);
    EXPECT_FALSE(completed);
    EXPECT_EQ(10 * c.statuses, scanTime);
    EXPECT_EQ((std::list<std::string>{"/" + std::to_string(c.statuses)}), failures);
    EXPECT_TRUE(log.Has("Sent job suspend message"));
    phase.reset();
    ASSERT_TRUE(daemon.WaitForProgram(i, 20));
    SimConnectionRecord program = daemon.GetProgramRecord(i);
    EXPECT_FALSE(program.failure.IsError()) << "the suspend reached the client: " << program.failure.AsString();
    std::vector<int64_t> asked = check->Asked();
    for (int64_t& at : asked) at -= firstMs.load();
    EXPECT_EQ(c.askedAtMs, asked);
  }
}

}  // namespace
