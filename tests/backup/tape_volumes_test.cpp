// Tape information in and out, the client's volume list, component GUIDs and
// the case-insensitive prefix comparison.
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "BackupTestUtil.h"
#include "ClProxySerializer.h"
#include "ClTapeMsgs.h"
#include "SimFrames.h"
#include "FXString.h"
#include "GetObjectGuid.h"

namespace backuptest {
namespace {

namespace sim = SimBackupProgram;

std::string Guid(const std::string& path) {
  std::string guid;
  GetObjectGuid(path, 0, '/', guid);
  return guid;
}

std::string Argument(const ClProxyMsg& message, const char* name) {
  std::string value = "<none>";
  const ClTapeInfoMsg* tape = dynamic_cast<const ClTapeInfoMsg*>(&message);
  if (tape) tape->getArgument(name, value);
  return value;
}

class BackupTapeVolumesTest : public BackupTest {
 protected:
  // Turns off the control port and the volume list options, so the scripted messages are what each
  // test drives.
  std::unique_ptr<TestBackup> StartStream(const SimScript& stream) {
    SimBackupProgram::Options options;
    options.sendControlPort = false;
    options.sendVolumeList = false;
    return Started(sim::Scripted(stream, options), false);
  }
  // The TAPE_INFO_MSG answers the program received, in order.
  std::vector<std::shared_ptr<ClProxyMsg>> TapeAnswers(std::unique_ptr<TestBackup>& phase) {
    std::vector<std::shared_ptr<ClProxyMsg>> answers;
    for (const std::shared_ptr<ClProxyMsg>& message : Finish(phase).received)
      if (message->getMsgType() == TAPE_INFO_MSG) answers.push_back(message);
    return answers;
  }
};

TEST_F(BackupTapeVolumesTest, TapeAnswerBeforeAnyReportSendsEmptyClientValues) {
  std::unique_ptr<TestBackup> phase = StartStream(SimScript().Expect(TAPE_INFO_MSG).Expect(TAPE_INFO_MSG));
  ASSERT_TRUE(phase);
  // barcode and serial start non-empty, so the expected empty strings show that getTapeInfo wrote
  // them before any report.
  std::string barcode = "x", serial = "y";
  EXPECT_FALSE(phase->getTapeInfo(barcode, serial).IsError());
  EXPECT_EQ("", barcode);
  EXPECT_EQ("", serial);
  ASSERT_FALSE(phase->sendTapeInfo("BC0001", "SER1", false).IsError());
  ASSERT_FALSE(phase->sendTapeInfo("BC0002", "SER2", true).IsError());
  const std::vector<std::shared_ptr<ClProxyMsg>> answers = TapeAnswers(phase);
  ASSERT_EQ(2u, answers.size());
  const ClTapeInfoMsg& first = dynamic_cast<const ClTapeInfoMsg&>(*answers[0]);
  EXPECT_EQ("BC0001", first.currentTapeBarCode());
  EXPECT_EQ("SER1", first.currentDriveSerial());
  // With no report received, the answer's message key and queue name are empty. The third argument
  // of sendTapeInfo becomes InitTape as 0 or 1.
  EXPECT_EQ("", Argument(first, ClTapeInfoMsg::keyMessage_Key));
  EXPECT_EQ("", Argument(first, ClTapeInfoMsg::keyMSGQName));
  EXPECT_EQ("0", Argument(first, ClTapeInfoMsg::keyInitTape));
  EXPECT_EQ("1", Argument(*answers[1], ClTapeInfoMsg::keyInitTape));
}

// Each report replaces all four fields (a missing argument empties its
// field), a full tape only the barcode, and the answer hands the client's
// values back.
TEST_F(BackupTapeVolumesTest, ReportsFullTapesAndAnswers) {
  coretest::SetTimeout("TIMEOUT_NEXT_FILE", 5);
  // The script holds a report, the host's answer, a report without a message key, another answer,
  // a full tape, and then statistics that end the collect.
  SimScript stream = SimScript()
                         .Reply(sim::TapeInfo("BC0001", "SER1", "KEY1", "QSYSOPR"))
                         .Expect(TAPE_INFO_MSG)
                         .Reply(sim::TapeInfo("BC0002", "SER2", nullptr, "QUEUE2"))
                         .Expect(TAPE_INFO_MSG)
                         .Reply(sim::TapeFull("BC0003"))
                         .Reply(sim::Stats(0, 0, 0));
  std::unique_ptr<TestBackup> phase = StartStream(stream);
  ASSERT_TRUE(phase);
  std::string barcode, serial;

  ASSERT_EQ(RECV_STATUS_TAPE_INFO, StatusOf(phase->recvNextFile()));
  phase->getTapeInfo(barcode, serial);
  EXPECT_EQ("BC0001", barcode);
  EXPECT_EQ("SER1", serial);
  // The host answers with its own serial SER7 and InitTape true, which shows up in answers[0] as
  // 1.
  ASSERT_FALSE(phase->sendTapeInfo("BC0001", "SER7", true).IsError());

  ASSERT_EQ(RECV_STATUS_TAPE_INFO, StatusOf(phase->recvNextFile()));
  EXPECT_EQ("", phase->m_sMessageKey);  // the second report has none
  EXPECT_EQ("QUEUE2", phase->m_sMSGQName);
  ASSERT_FALSE(phase->sendTapeInfo("BC0002", "SER8", false).IsError());

  // The full-tape report replaces just the barcode; the serial is left as the host's answer set
  // it.
  ASSERT_EQ(RECV_STATUS_TAPE_FULL, StatusOf(phase->recvNextFile()));
  phase->getTapeInfo(barcode, serial);
  EXPECT_EQ("BC0003", barcode);
  EXPECT_EQ("SER8", serial);  // of the last answer
  ASSERT_EQ(RECV_STATUS_COLLECT_DONE, StatusOf(phase->recvNextFile()));

  const std::vector<std::shared_ptr<ClProxyMsg>> answers = TapeAnswers(phase);
  ASSERT_EQ(2u, answers.size());
  // Each answer hands back the key and queue of the report before it: KEY1 and QSYSOPR first, then
  // an empty key and QUEUE2.
  EXPECT_EQ("KEY1", Argument(*answers[0], ClTapeInfoMsg::keyMessage_Key));
  EXPECT_EQ("QSYSOPR", Argument(*answers[0], ClTapeInfoMsg::keyMSGQName));
  EXPECT_EQ("1", Argument(*answers[0], ClTapeInfoMsg::keyInitTape));
  EXPECT_EQ("", Argument(*answers[1], ClTapeInfoMsg::keyMessage_Key));
  EXPECT_EQ("QUEUE2", Argument(*answers[1], ClTapeInfoMsg::keyMSGQName));
  EXPECT_EQ("0", Argument(*answers[1], ClTapeInfoMsg::keyInitTape));
}

// A report giving one argument twice says two things: it is refused,
// naming the argument, and nothing of it is taken; the next report is.
TEST_F(BackupTapeVolumesTest, AReportGivingAnArgumentTwiceIsRefused) {
  coretest::SetTimeout("TIMEOUT_NEXT_FILE", 5);
  // The TAPE_INFO_MSG payload is built by hand: barcode, serial, an argument count of 2, then
  // MSGQName twice with different values. used advances with each serialize call, and the buffer
  // is cut to it afterwards.
  std::vector<uint8_t> payload(1 << 10);
  uint32_t used = 0;
  const uint32_t room = static_cast<uint32_t>(payload.size());
  ClProxySerializer::serialize(std::string("BC0001"), payload.data(), room, used);
  ClProxySerializer::serialize(std::string("SER1"), payload.data(), room, used);
  ClProxySerializer::serialize(uint32_t{2}, payload.data(), room, used);
  for (const char* queue : {"QUEUE1", "QUEUE9"}) {
    ClProxySerializer::serialize(std::string(ClTapeInfoMsg::keyMSGQName), payload.data(), room, used);
    ClProxySerializer::serialize(std::string(queue), payload.data(), room, used);
  }
  payload.resize(used);
  SimScript stream = SimScript()
                         .SendRaw(SimFrames::Frame(TAPE_INFO_MSG, payload))
                         .Reply(sim::TapeInfo("BC0002", "SER2", "KEY2", "QUEUE2"));
  std::unique_ptr<TestBackup> phase = StartStream(stream);
  ASSERT_TRUE(phase);
  const CWqError refused = phase->recvNextFile();
  EXPECT_TRUE(FXErrorUtil::IsErrNo(refused, EPROTO)) << refused.AsString();
  EXPECT_NE(std::string::npos, refused.AsString().find("argument [MSGQName] given twice")) << refused.AsString();
  std::string barcode, serial;
  // The barcode comes first in the refused payload yet is still empty here, so none of that report
  // was kept.
  phase->getTapeInfo(barcode, serial);
  EXPECT_EQ("", barcode);
  // The report after the refused one is taken in full, so the refusal leaves the stream usable.
  ASSERT_EQ(RECV_STATUS_TAPE_INFO, StatusOf(phase->recvNextFile()));
  phase->getTapeInfo(barcode, serial);
  EXPECT_EQ("BC0002", barcode);
  EXPECT_EQ("QUEUE2", phase->m_sMSGQName);
}

TEST_F(BackupTapeVolumesTest, FailedAnswerKeepsTheNewTape) {
  std::unique_ptr<TestBackup> phase = StartStream(SimScript().Reset());
  ASSERT_TRUE(phase);
  ASSERT_TRUE(daemon.WaitForProgram(0, 20));  // its reset has reached this side on loopback
  // The answer fails because the program has reset, yet the barcode and serial just sent are kept
  // as the current tape.
  EXPECT_TRUE(phase->sendTapeInfo("BC0009", "SER9", false).IsError());
  std::string barcode, serial;
  phase->getTapeInfo(barcode, serial);
  EXPECT_EQ("BC0009", barcode);
  EXPECT_EQ("SER9", serial);
}

TEST_F(BackupTapeVolumesTest, VolumeListsAndComponentGuids) {
  const struct {
    const char* name;
    std::string list;
    // order holds m_mountGUIDs' keys as walked: longer paths first and, at equal length,
    // descending bytes. So rel comes before /a/, because r sorts above /. owners maps a file to
    // the mount whose GUID it must get, or to empty for none.
    std::vector<std::string> order;  // the map's keys, walked first to last
    std::map<std::string, std::string> owners;  // file -> mount path whose GUID it gets
  } cases[] = {
      {"longest first", "/;/data;/data2", {"/data2", "/data", "/"}, {{"/data2/x", "/data2"}}},
      {"deeper mount wins", "/db;/db/arch", {"/db/arch", "/db"}, {{"/db/arch/f", "/db/arch"}}},
      {"equal lengths descending", "/aa;/ab", {"/ab", "/aa"}, {{"/ab/f", "/ab"}}},
      {"whole components only", "/data;/", {"/data", "/"}, {{"/data2/x", "/"}}},
      {"empty pieces dropped, duplicates once", ";/a;;/b;/a;", {"/b", "/a"}, {{"/a/f", "/a"}}},
      {"nothing matches", "/x", {"/x"}, {{"/y/f", ""}}},
      {"trailing slashes count in the order", "/a//////;/a/b", {"/a//////", "/a/b"}, {{"/a/b/c", "/a//////"}}},
      {"the mount itself and a relative mount", "/a/;rel", {"rel", "/a/"}, {{"/a", "/a/"}}},
      {"a relative file under a relative mount", "rel;/", {"rel", "/"}, {{"rel/x", "rel"}}},
      {"a double slash", "/a", {"/a"}, {{"/a//b", "/a"}}},
  };
  // Traced: under the list /data;/ the file /data2/x gets the GUID of /, since /data matches its
  // bytes but not a whole component.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestBackup> phase = StartStream(SimScript().Reply(sim::VolumeList(c.list)));
    ASSERT_TRUE(phase);
    EXPECT_EQ("", phase->getComponentGUID("/data/x"));  // no list yet
    ASSERT_FALSE(phase->getClientVolumeList().IsError());
    std::vector<std::string> order;
    for (const auto& entry : phase->m_mountGUIDs) {
      order.push_back(entry.first);
      // Each mount's GUID is the one GetObjectGuid gives for its path with '/' as separator.
      EXPECT_EQ(Guid(entry.first), entry.second);
    }
    EXPECT_EQ(c.order, order);
    for (const auto& owner : c.owners)
      EXPECT_EQ(owner.second.empty() ? "" : Guid(owner.second), phase->getComponentGUID(owner.first)) << owner.first;
  }
}

// A list of more mount paths than one job holds is refused whole, before a
// GUID is made; at the bound it is taken.
TEST_F(BackupTapeVolumesTest, MountCountBound) {
  for (const size_t count : {ProxyBackup::kMaxMounts, ProxyBackup::kMaxMounts + 1}) {
    SCOPED_TRACE(count);
    std::string list = "/keep";
    // The list is /keep plus count - 1 more paths. The trailing ;; adds only empty pieces, which
    // are dropped, so the list holds exactly count mounts.
    for (size_t i = 1; i < count; ++i) list += ";/m" + std::to_string(i);
    std::unique_ptr<TestBackup> phase =
        StartStream(SimScript().Reply(sim::VolumeList("/keep")).Reply(sim::VolumeList(list + ";;")));
    ASSERT_TRUE(phase);
    ASSERT_FALSE(phase->getClientVolumeList().IsError());
    CWqError result = phase->getClientVolumeList();
    if (count == ProxyBackup::kMaxMounts) {
      ASSERT_FALSE(result.IsError()) << result.AsString();
      EXPECT_EQ(count, phase->m_mountGUIDs.size());
      EXPECT_EQ("", phase->getComponentGUID("/nowhere/f"));
      // /m77 is among the paths at the bound, so its files resolve to its GUID.
      EXPECT_EQ(Guid("/m77"), phase->getComponentGUID("/m77/f"));
    } else {
      EXPECT_TRUE(FXErrorUtil::IsErrNo(result, EPROTO)) << result.AsString();
      // The refusal names the bound of 65536, and the map still holds only /keep.
      EXPECT_NE(std::string::npos, result.AsString().find("volume list holds more than 65536"));
      EXPECT_EQ(1u, phase->m_mountGUIDs.size());
      EXPECT_EQ(Guid("/keep"), phase->getComponentGUID("/keep/f"));
    }
  }
}

// Looking a file's mount up costs what its name's length costs, whatever
// mount paths the client listed: a name of many short components against
// a mount that shares all but its last one with it. Four times the name,
// four times the CPU time of the host's thread; the ratio is generous, as
// a walk that copies or compares each prefix whole costs sixteen times.
TEST_F(BackupTapeVolumesTest, MountLookupCostsWhatTheNameCosts) {
  // components(n) is n copies of /a, which is 2n bytes.
  auto components = [](size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) path += "/a";
    return path;
  };
  const size_t small = 8192, repeats = 8;
  std::unique_ptr<TestBackup> phase =
      StartStream(SimScript().Reply(sim::VolumeList("/b;" + components(4 * small) + "/x")));
  ASSERT_TRUE(phase);
  ASSERT_FALSE(phase->getClientVolumeList().IsError());
  auto seconds = [&](size_t count) {
    const std::string file = components(count) + "/f";
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    // Eight lookups per size make the time measurable; none matches a mount, so each returns an
    // empty GUID.
    for (size_t i = 0; i < repeats; ++i) EXPECT_EQ("", phase->getComponentGUID(file));
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  };
  const double shorter = seconds(small);
  const double longer = seconds(4 * small);
  // Allowing eight times plus 10 ms leaves room for noise above the expected four times.
  EXPECT_LT(longer, 8 * shorter + 0.01) << "names of " << 2 * small << " bytes: " << shorter << " s, four times as long: "
                                        << longer << " s";
  // After the timed runs, a short name under /b still resolves to its mount.
  EXPECT_EQ(Guid("/b"), phase->getComponentGUID("/b/f"));
}

// The first answer is kept until the next announcement, whatever the file.
TEST_F(BackupTapeVolumesTest, GuidIsCachedUntilTheNextAnnouncement) {
  // The script sends a two-mount list, then a collect request that the host answers with
  // COLLECT_FILE_MSG; sendCollectFile below is that announcement.
  SimScript stream = SimScript()
                         .Reply(sim::VolumeList("/a;/b"))
                         .Reply(sim::CollectRequest())
                         .Expect(COLLECT_FILE_MSG);
  std::unique_ptr<TestBackup> phase = StartStream(stream);
  ASSERT_TRUE(phase);
  ASSERT_FALSE(phase->getClientVolumeList().IsError());
  EXPECT_EQ(Guid("/a"), phase->getComponentGUID("/a/1"));
  // /b/1 gets the GUID of /a because the first answer is reused, and the log line below records
  // it.
  EXPECT_EQ(Guid("/a"), phase->getComponentGUID("/b/1"));
  EXPECT_TRUE(log.Has("will use cached GUID"));
  ASSERT_FALSE(phase->sendCollectFile(1, 0).IsError());
  // Once the next collect file is sent, the lookup is made afresh and /b/1 gets its own mount's
  // GUID.
  EXPECT_EQ(Guid("/b"), phase->getComponentGUID("/b/1"));
}

TEST_F(BackupTapeVolumesTest, VolumeListFailuresKeepThePreviousMap) {
  // A one-second data timeout keeps the silence case short.
  coretest::SetTimeout("TIMEOUT_FILE_DATA", 1);
  const struct {
    const char* name;
    std::shared_ptr<ClProxyMsg> after;  // null: silence
    std::string text;
  } cases[] = {
      {"empty list", sim::VolumeList(""), "Couldn't get volume list from client"},
      {"a header", sim::Header(FileHeader("/f")), "Expected CLIENT_VOLUME_LIST message. Got 16393 instead"},
      {"silence", nullptr, "Couldn't get volume list message from client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimScript stream = SimScript().Reply(sim::VolumeList("/keep"));
    if (c.after) stream.Reply(c.after);
    std::unique_ptr<TestBackup> phase = StartStream(stream);
    ASSERT_TRUE(phase);
    ASSERT_FALSE(phase->getClientVolumeList().IsError());
    CWqError result = phase->getClientVolumeList();
    // Each failure is the Win32 error 774 with a text naming the cause, and the map from the first
    // list is kept whole.
    EXPECT_TRUE(FXErrorUtil::IsWin32(result, 774)) << result.AsString();
    EXPECT_NE(std::string::npos, coretest::Texts(result).find(c.text)) << coretest::Texts(result);
    ASSERT_EQ(1u, phase->m_mountGUIDs.size());
    EXPECT_EQ("/keep", phase->m_mountGUIDs.begin()->first);
  }
}

// CompareLeftNoCase gives 0 when the second string starts the first, ignoring case, and 0 for an
// empty second string. Otherwise it gives a sign that orders the two ignoring case, as /Abc before
// /b shows.
TEST(FXStringTest, CompareLeftNoCase) {
  EXPECT_EQ(0, FXString::CompareLeftNoCase("/Data/file", "/data"));
  EXPECT_EQ(0, FXString::CompareLeftNoCase("/data", ""));
  EXPECT_NE(0, FXString::CompareLeftNoCase("/da", "/data"));
  EXPECT_LT(FXString::CompareLeftNoCase("/Abc", "/b"), 0);
  EXPECT_GT(FXString::CompareLeftNoCase("/c", "/B"), 0);
}

}  // namespace
}  // namespace backuptest
