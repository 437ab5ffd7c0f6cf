// A whole backup job against the unscripted BKP.EXE, which backs up a local
// folder: the archive the host builds from the stream matches the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "BackupTestUtil.h"
#include "GetObjectGuid.h"
#include "SimScanContent.h"

namespace backuptest {
namespace {

// Creates a fresh directory under /tmp when constructed and removes the whole tree when destroyed.
// Each file written is also recorded in m_files under its path below the root, so a test can
// compare that map with what the backup delivers.
class ContentFolder {
 public:
  ContentFolder() {
    char pattern[] = "/tmp/proxy-backup-content-XXXXXX";
    if (mkdtemp(pattern)) m_sRoot = pattern;
  }
  ~ContentFolder() {
    coretest::RemoveTree(m_sRoot);
  }
  const std::string& root() const { return m_sRoot; }
  // The parent must already exist, which is why SetUp makes /data before /data/sub. ASSERT_EQ here
  // returns only from this method and leaves a fatal failure recorded for the test.
  void Folder(const std::string& clientPath) { ASSERT_EQ(0, ::mkdir((m_sRoot + clientPath).c_str(), 0755)); }
  void File(const std::string& clientPath, const std::string& bytes) {
    std::ofstream out(m_sRoot + clientPath, std::ios::binary);
    out << bytes;
    // Only regular files are recorded, never folders, so files() lines up with Archive::files,
    // which also leaves folders out.
    m_files[clientPath] = bytes;
  }
  const std::map<std::string, std::string>& files() const { return m_files; }

 private:
  std::string m_sRoot;
  std::map<std::string, std::string> m_files;
};

// Holds what the host received over one collect file. Regular files' data and each item's GUID are
// keyed by name, folders and failed names are kept in arrival order, and the program's totals come
// from getStats.
struct Archive {
  std::map<std::string, std::string> files;  // regular files' bytes
  std::map<std::string, std::string> guids;
  std::vector<std::string> folders;
  std::vector<std::string> failed;
  unsigned int statsFiles = 0, statsFailed = 0;
  unsigned long statsBytes = 0;
};

// The host's loop over one collect file.
void Receive(TestBackup& phase, Archive& archive) {
  char* buf = nullptr;
  unsigned int size = 0;
  // The bound of 100 items ends the loop even if COLLECT_DONE never arrives. This content brings
  // six items plus one failed file.
  for (int item = 0; item < 100; ++item) {
    CWqError result = phase.recvNextFile();
    const int status = StatusOf(result);
    if (status == RECV_STATUS_COLLECT_DONE) break;
    // For a failed item the loop reads neither a header nor data; it takes the failed file's name
    // and moves on.
    if (status == RECV_STATUS_FAILED_FILE) {
      std::string name, text;
      int error = 0;
      phase.getFailedFile(name, error, text);
      archive.failed.push_back(name);
      continue;
    }
    ASSERT_EQ(0, status) << result.AsString();
    std::unique_ptr<CXFileHeader> cx(new CXFileHeader);
    ASSERT_FALSE(phase.getCxHeader(*cx).IsError());
    ASSERT_FALSE(phase.recvReferenceList().IsError());
    archive.guids[cx->name] = phase.getComponentGUID(cx->name);
    std::string data;
    // While its status is 0, recvData hands back a block in buf and size. The same buf is passed
    // in again on each call and freed once after all items.
    for (;;) {
      result = phase.recvData(buf, size, nullptr, nullptr);
      if (StatusOf(result) != 0) break;
      data.append(buf, size);
    }
    ASSERT_EQ(RECV_STATUS_GOOD_EOF, StatusOf(result)) << result.AsString();
    // 0x4000 under the 0xF000 type mask is the directory type of a stat mode, so folders are
    // listed by name and their data is dropped.
    if ((cx->mode & 0xF000) == 0x4000) archive.folders.push_back(cx->name);
    else archive.files[cx->name] = data;
  }
  std::free(buf);
  phase.getStats(archive.statsFiles, archive.statsFailed, archive.statsBytes);
}

std::string Guid(const std::string& path) {
  std::string guid;
  GetObjectGuid(path, 0, '/', guid);
  return guid;
}

// The collect file lies beside the content (inside, it would count as
// content); it goes however the test ends.
struct ScopedCollectFile {
  std::string path;
  ~ScopedCollectFile() { ::unlink(path.c_str()); }
};

// SetUp builds three folders and three files of 3, 200000 and 1 bytes. That gives the six items
// and the 200004 bytes the first test expects in the statistics.
class BackupFolderTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    content.Folder("/data");
    content.Folder("/data/sub");
    content.Folder("/data2");
    content.File("/data/a.txt", "abc");
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 3);
    content.File("/data/sub/big.bin", big);
    content.File("/data2/x", "x");
  }
  ContentFolder content;
};

TEST_F(BackupFolderTest, SyntheticFullOfTheScannedItems) {
  SimScanResult scan = SimScanContent(content.root(), {"/data", "/data2"});
  ASSERT_TRUE(scan.failures.empty());
  // An item that vanished between the scan and the backup.
  const std::string dirChange = scan.dirChange + "F\t1\t1767225600\t/data/missing\n";
  const ScopedCollectFile dc{content.root() + ".dc"};
  const std::string& dcPath = dc.path;
  { std::ofstream(dcPath, std::ios::binary) << dirChange; }

  std::unique_ptr<TestBackup> phase = Started(SimBackupProgram::Unscripted(content.root()));
  ASSERT_TRUE(phase);
  // The volume list is taken before the collect file, so the items get mount GUIDs; the third test
  // turns the list off and sees empty GUIDs.
  ASSERT_FALSE(phase->getClientVolumeList().IsError());
  ASSERT_FALSE(phase->sendSyntheticFullCollectFile(dcPath, 1).IsError());
  Archive archive;
  ASSERT_NO_FATAL_FAILURE(Receive(*phase, archive));
  ASSERT_FALSE(phase->sendJobComplete().IsError());

  std::map<std::string, std::string> expected = content.files();
  EXPECT_TRUE(expected == archive.files) << "the archive differs from the content";
  EXPECT_EQ((std::vector<std::string>{"/data", "/data/sub", "/data2"}), archive.folders);
  EXPECT_EQ((std::vector<std::string>{"/data/missing"}), archive.failed);
  EXPECT_EQ(6u, archive.statsFiles);
  EXPECT_EQ(1u, archive.statsFailed);
  EXPECT_EQ(200004u, archive.statsBytes);
  // The first file's mount path answers the whole collect file.
  EXPECT_EQ(Guid("/data"), archive.guids["/data/a.txt"]);
  // Traced: /data2/x gets the GUID of /data, not /data2, because the GUID found for /data/a.txt is
  // reused for the rest of the collect file.
  EXPECT_EQ(Guid("/data"), archive.guids["/data2/x"]);
  phase.reset();
}

// A file whose read fails part-way ends with BAD_EOF_MSG after the data
// read so far, and counts as failed in the program's statistics.
TEST_F(BackupFolderTest, FileEndedByBadEofCountsAsFailed) {
  const ScopedCollectFile dc{content.root() + ".dc"};
  const std::string& dcPath = dc.path;
  { std::ofstream(dcPath, std::ios::binary) << "F\t0\t1767225600\t/data/sub/big.bin\n"; }
  SimBackupProgram::Options options;
  options.sendVolumeList = false;
  options.readFailsAt = "/data/sub/big.bin";
  // The read of big.bin fails after one block, so the expected stream below carries 65536 data
  // bytes before the bad end.
  options.readFailsAfter = SimBackupProgram::kBlockBytes;
  std::unique_ptr<TestBackup> phase = Started(SimBackupProgram::Unscripted(content.root(), options));
  ASSERT_TRUE(phase);
  ASSERT_FALSE(phase->sendSyntheticFullCollectFile(dcPath, 1).IsError());
  EXPECT_EQ("H:/data/sub/big.bin D65536 E11 S7", Drive(*phase));
  // files starts at 9 so that the expected 0 shows getStats wrote it; the file that ended badly is
  // counted only as failed.
  unsigned int files = 9, failed = 0;
  unsigned long bytes = 0;
  phase->getStats(files, failed, bytes);
  EXPECT_EQ(0u, files);
  EXPECT_EQ(1u, failed);
  ASSERT_FALSE(phase->sendJobComplete().IsError());
}

TEST_F(BackupFolderTest, NumberedCollectFilesBackUpTheWholeFolder) {
  SimBackupProgram::Options options;
  options.sendVolumeList = false;
  std::unique_ptr<TestBackup> phase = Started(SimBackupProgram::Unscripted(content.root(), options));
  ASSERT_TRUE(phase);
  for (unsigned int collect = 1; collect <= 2; ++collect) {
    SCOPED_TRACE(collect);
    ASSERT_FALSE(phase->sendCollectFile(collect, 0).IsError());
    Archive archive;
    ASSERT_NO_FATAL_FAILURE(Receive(*phase, archive));
    EXPECT_TRUE(content.files() == archive.files);
    EXPECT_TRUE(archive.failed.empty());
    EXPECT_EQ("", archive.guids["/data/a.txt"]);  // no volume list: no GUID
  }
  ASSERT_FALSE(phase->sendJobComplete().IsError());
}

}  // namespace
}  // namespace backuptest
