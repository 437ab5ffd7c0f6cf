// Reference lists after each header and the reference-archive state that
// outlives the item that set it.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "BackupTestUtil.h"
#include "ClProxySerializer.h"

namespace backuptest {
namespace {

namespace sim = SimBackupProgram;

ClProxyFileHeader Flagged(const std::string& name, uint64_t flags) {
  ClProxyFileHeader header = FileHeader(name, 0);
  header.flags = flags;
  return header;
}

// One item as the client sends it: its header, then what follows it.
struct Item {
  ClProxyFileHeader header;
  std::vector<std::shared_ptr<ClProxyMsg>> after;  // lists or a failed file
};

// What the host sees after recvReferenceList for one item.
struct Seen {
  std::string result;  // "ok", "S<status>" or "X<errno>"
  std::list<std::string> references;
  std::string archive;
  bool referenceBackup;
  bool archiveKnown;
  bool operator==(const Seen& other) const {
    return result == other.result && references == other.references && archive == other.archive &&
           referenceBackup == other.referenceBackup && archiveKnown == other.archiveKnown;
  }
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  out << seen.result << " [";
  for (const std::string& reference : seen.references) out << reference << ",";
  return out << "] archive=" << seen.archive << " reference=" << seen.referenceBackup << " known=" << seen.archiveKnown;
}

std::shared_ptr<ClProxyMsg> List(const std::list<std::string>& references) { return sim::ReferenceList(references); }

// Lists after one archive-data header, and what they must give.
struct BoundCase {
  const char* name;
  std::vector<std::shared_ptr<ClProxyMsg>> lists;
  const char* result;
  size_t kept;
};

class BackupReferencesTest : public BackupTest {
 protected:
  // Each item: its header, what follows, GOOD_EOF; then the statistics.
  // Without `complete` only the headers and what follows them: then silence.
  std::vector<Seen> Run(const std::vector<Item>& items, bool complete = true) {
    SimScript stream;
    for (const Item& item : items) {
      stream.Reply(sim::Header(item.header));
      for (const std::shared_ptr<ClProxyMsg>& message : item.after) stream.Reply(message);
      if (complete) stream.Reply(sim::GoodEof());
    }
    if (complete) stream.Reply(sim::Stats(static_cast<uint32_t>(items.size()), 0, 0));
    SimBackupProgram::Options options;
    options.sendControlPort = false;
    std::unique_ptr<TestBackup> phase = Started(sim::Scripted(stream, options), false);
    std::vector<Seen> seen;
    if (!phase) return seen;
    for (size_t i = 0; i < items.size(); ++i) {
      CWqError result = phase->recvNextFile();
      if (result.IsError()) {
        ADD_FAILURE() << "item " << i << ": " << result.AsString();
        break;
      }
      result = phase->recvReferenceList();
      Seen one{Describe(result), phase->m_references, phase->m_sRefArchiveName, phase->m_bReferenceBackup,
               phase->m_bRefArchiveKnown};
      seen.push_back(one);
      if (StatusOf(result) < 0) break;
      if (StatusOf(result) == 0) {
        EXPECT_EQ("E10", Drain(*phase)) << "item " << i;
      }
    }
    return seen;
  }

  // Each case's lists after one archive-data header: the result, the
  // references kept, and the refusal's line when nothing is kept.
  void ExpectBounds(const std::vector<BoundCase>& cases) {
    for (const BoundCase& c : cases) {
      SCOPED_TRACE(c.name);
      log.Clear();
      const std::vector<Seen> seen = Run({{Flagged("/lib/big", 0x42), c.lists}});
      ASSERT_EQ(1u, seen.size());
      EXPECT_EQ(c.result, seen[0].result);
      EXPECT_EQ(c.kept, seen[0].references.size());
      if (c.kept == 0) {
        EXPECT_TRUE(log.Has("Reference list of [/lib/big] refused"));
      }
    }
  }

  static std::string Describe(const CWqError& result) {
    const int status = StatusOf(result);
    if (status == 0) return "ok";
    if (status > 0) return "S" + std::to_string(status);
    return FXErrorUtil::IsErrNo(result) ? "X" + std::to_string(FXErrorUtil::GetErrNo(result)) : "K";
  }

  static std::string Drain(TestBackup& phase) {
    char* buf = nullptr;
    unsigned int size = 0;
    CWqError result = phase.recvData(buf, size, nullptr, nullptr);
    std::free(buf);
    return "E" + std::to_string(StatusOf(result));
  }
};

TEST_F(BackupReferencesTest, ListsAndState) {
  const std::list<std::string> none;
  const struct {
    const char* name;
    std::vector<Item> items;
    std::vector<Seen> expected;
  } cases[] = {
      {"archive data without a reference archive: lists taken, state untouched",
       {{Flagged("/a", 0x42), {List({"a", "c"}), List({"b"}), List({})}}},
       {{"ok", {"a", "b", "c"}, "", false, false}}},
      {"a reference archive, then a reference into it, then a plain item",
       {{Flagged("/arch", 0x8042), {List({})}}, {Flagged("/r1", 0x8001), {}}, {Flagged("/p", 0x10), {}}},
       {{"ok", none, "/arch", false, true}, {"ok", none, "/arch", true, true}, {"ok", none, "/arch", true, true}}},
      {"0x8000 without a reference kind changes nothing",
       {{Flagged("/x", 0x8010), {}}},
       {{"ok", none, "", false, false}}},
      {"a new reference archive clears the reference state",
       {{Flagged("/a1", 0x8042), {List({})}}, {Flagged("/r", 0x8002), {}}, {Flagged("/a2", 0x8042), {List({"z"}), List({})}}},
       {{"ok", none, "/a1", false, true}, {"ok", none, "/a1", true, true}, {"ok", {"z"}, "/a2", false, true}}},
      {"an empty list first",
       {{Flagged("/a", 0x42), {List({})}}},
       {{"ok", none, "", false, false}}},
      {"unsorted lists end sorted, equal names kept",
       {{Flagged("/a", 0x42), {List({"m", "b", "x"}), List({"b", "a"}), List({})}}},
       {{"ok", {"a", "b", "b", "m", "x"}, "", false, false}}},
      // The client abandoned the item: status 8, the references so far stay.
      {"failed file in place of a list",
       {{Flagged("/a", 0x42), {List({"k"}), sim::FailedFile("/a", 5, "I/O error")}}},
       {{"S8", {"k"}, "", false, false}}},
  };
  coretest::SetTimeout("TIMEOUT_NEXT_FILE", 1);
  coretest::SetTimeout("TIMEOUT_FILE_DATA", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Run(c.items));
  }
}

TEST_F(BackupReferencesTest, FailuresOfTheListExchange) {
  coretest::SetTimeout("TIMEOUT_NEXT_FILE", 1);
  coretest::SetTimeout("TIMEOUT_FILE_DATA", 1);
  const struct {
    const char* name;
    std::shared_ptr<ClProxyMsg> after;
    std::string result;
    const char* line;
  } cases[] = {
      {"undecodable list", sim::Blob(REFOPTHDR2_MSG, {0, 0, 0, 9, 'a'}), "X14", "Failed deserialize message"},
      {"silence", nullptr, "X62", "Failed to receive message"},
      {"end of file where a list belongs", sim::GoodEof(), "X71", "Failed to receive message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    Item item{Flagged("/a", 0x42), {}};
    if (c.after) item.after.push_back(c.after);
    const std::vector<Seen> seen = Run({item}, false);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(c.result, seen[0].result);
    EXPECT_TRUE(log.Has(c.line));
  }
}

// What one item may hold is bounded, in references and in their bytes: at
// a bound the lists are taken, one over is EPROTO with nothing kept.
TEST_F(BackupReferencesTest, ReferenceCountBound) {
  const size_t bound = ProxyBackup::kMaxReferences;
  const std::list<std::string> most(bound - 1, std::string());
  const std::list<std::string> one(1, "r");
  ExpectBounds({
      {"at the bound over two lists", {List(most), List(one), List({})}, "ok", bound},
      {"one over in a third list", {List(most), List(one), List(one), List({})}, "X71", 0},
      {"one over in a single list", {List(std::list<std::string>(bound + 1))}, "X71", 0},
  });
}

// Apart from the count: each case moves the whole byte bound over loopback.
TEST_F(BackupReferencesTest, ReferenceByteBound) {
  // A quarter of the byte bound in one reference: four lists reach it.
  const std::shared_ptr<ClProxyMsg> quarter = List({std::string(ProxyBackup::kMaxReferenceBytes / 4, 'q')});
  ExpectBounds({
      {"at the byte bound over four lists", {quarter, quarter, quarter, quarter, List({})}, "ok", 4},
      {"one byte over in a fifth list", {quarter, quarter, quarter, quarter, List({"r"}), List({})}, "X71", 0},
  });
}

// A list within both bounds may still hold more in memory than the channel
// decodes for one list (many strings each too long for a string's inline
// room): it is the item's refusal as the bounds are, nothing kept of the
// lists before it.
TEST_F(BackupReferencesTest, ReferenceListMemoryBound) {
  const uint32_t length = 16;
  const size_t over = ClProxySerializer::kMaxListMemory / ClProxySerializer::listItemMemory(length) + 1;
  ASSERT_LE(over, ProxyBackup::kMaxReferences);
  ASSERT_LE(over * length, ProxyBackup::kMaxReferenceBytes);
  const std::shared_ptr<ClProxyMsg> costly = List(std::list<std::string>(over, std::string(length, 'm')));
  ExpectBounds({
      {"one list over a list's memory", {costly}, "X71", 0},
      {"one list over a list's memory after a small one", {List({"a"}), costly}, "X71", 0},
  });
}

// A refusal's lines show the item's name as the failed-file line does: in a
// form that prints whole (control bytes escaped), and a name longer than
// the host can use by its first bytes and its length, whatever the client
// sent.
TEST_F(BackupReferencesTest, RefusalLinesShowTheNameShort) {
  const std::string overlong = "/lib/" + std::string(size_t{1} << 20, '\n');
  std::string overlongShown = "/lib/";
  for (int i = 0; i < 195; ++i) overlongShown += "\\x0a";
  overlongShown += "... (1048581 characters)";
  const std::shared_ptr<ClProxyMsg> quarter = List({std::string(ProxyBackup::kMaxReferenceBytes / 4, 'q')});
  const struct {
    const char* name;
    std::string header;
    std::string shown;
    std::vector<std::shared_ptr<ClProxyMsg>> lists;
  } cases[] = {
      {"a newline, count over", "/lib/a\nb", "/lib/a\\x0ab",
       {List(std::list<std::string>(ProxyBackup::kMaxReferences + 1))}},
      {"a megabyte name, count over", overlong, overlongShown,
       {List(std::list<std::string>(ProxyBackup::kMaxReferences + 1))}},
      {"a megabyte name, bytes over", overlong, overlongShown, {quarter, quarter, quarter, quarter, List({"r"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    const std::vector<Seen> seen = Run({{Flagged(c.header, 0x8042), c.lists}}, false);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("X71", seen[0].result);
    EXPECT_TRUE(log.Has("Reference list of [" + c.shown + "] refused"));
    for (const std::string& line : log.Lines()) {
      EXPECT_LT(line.size(), 4000u);
      EXPECT_EQ(std::string::npos, line.find("/lib/a\n")) << line;
      EXPECT_EQ(std::string::npos, line.find("/lib/\n")) << line.substr(0, 100);
    }
  }
}

// The merge of the lists as it always was: each list sorted, then merged
// into what is held, one after the other.
std::list<std::string> MergedOneByOne(const std::vector<std::list<std::string>>& lists) {
  std::list<std::string> merged;
  for (std::list<std::string> list : lists) {
    list.sort();
    merged.merge(list);
  }
  return merged;
}

// The references an item ends with do not depend on how the lists are
// merged: sorted or not, equal names in one list or across lists, bytes
// above 0x7F, a failed file after some lists.
TEST_F(BackupReferencesTest, MergeAgreesWithOneByOneMerge) {
  coretest::SetTimeout("TIMEOUT_NEXT_FILE", 1);
  coretest::SetTimeout("TIMEOUT_FILE_DATA", 1);
  using Lists = std::vector<std::list<std::string>>;
  const struct {
    const char* name;
    Lists lists;
    bool failedAfter;  // a failed file in place of the empty list
  } cases[] = {
      {"sorted lists", {{"a", "c"}, {"b"}, {"d", "e"}}, false},
      {"unsorted lists", {{"m", "b", "x"}, {"b", "a"}, {"z", "a"}}, false},
      {"descending singles", {{"e"}, {"d"}, {"c"}, {"b"}, {"a"}}, false},
      {"equal names within and across lists", {{"k", "k"}, {"k"}, {"j", "k", "j"}}, false},
      {"empty names, case and high bytes", {{"b", "", "B"}, {"\xe9t\xe9", "Z", ""}, {"\x7f", "a"}}, false},
      {"long common prefixes", {{"/lib/a/b/c2", "/lib/a/b/c10"}, {"/lib/a/b", "/lib/a/b/c1"}}, false},
      {"a failed file after unsorted lists", {{"q", "p"}, {"o"}}, true},
      {"a failed file first", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item item{Flagged("/arch", 0x42), {}};
    for (const std::list<std::string>& list : c.lists) item.after.push_back(List(list));
    item.after.push_back(c.failedAfter ? sim::FailedFile("/arch", 5, "I/O error") : List({}));
    const std::vector<Seen> seen = Run({item});
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(c.failedAfter ? "S8" : "ok", seen[0].result);
    EXPECT_EQ(MergedOneByOne(c.lists), seen[0].references);
  }
}

// Many lists of one reference cost what as many references in one list do,
// whatever their order: the host's CPU time for lists that each sort after
// all that is held (the worst order for a merge list by list) stays near
// its time for lists that each sort first. The ratio is generous: a merge
// that walks what is held for each list is hundreds of times slower here.
TEST_F(BackupReferencesTest, ManySmallListsCostWhatOneListCosts) {
  coretest::SetTimeout("TIMEOUT_NEXT_FILE", 20);
  const size_t lists = 32768;
  auto hostSeconds = [&](bool ascending) {
    SimScript stream;
    stream.Reply(sim::Header(Flagged("/arch", 0x42)));
    for (size_t i = 0; i < lists; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "r%08zu", ascending ? i : lists - i);
      stream.Reply(List({name}));
    }
    stream.Reply(List({}));
    SimBackupProgram::Options options;
    options.sendControlPort = false;
    std::unique_ptr<TestBackup> phase = Started(sim::Scripted(stream, options), false);
    if (!phase) return -1.0;
    EXPECT_FALSE(phase->recvNextFile().IsError());
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    const CWqError result = phase->recvReferenceList();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    EXPECT_FALSE(result.IsError()) << result.AsString();
    EXPECT_EQ(lists, phase->m_references.size());
    EXPECT_TRUE(std::is_sorted(phase->m_references.begin(), phase->m_references.end()));
    return static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  };
  const double first = hostSeconds(false);
  const double last = hostSeconds(true);
  ASSERT_GT(first, 0);
  EXPECT_LT(last, 4 * first + 0.05) << "each list sorting first: " << first << " s, last: " << last << " s";
}

// A failed file ends the item: the phase keeps the failed file's details and
// a header holding only its name. The client's own report keeps the name it
// gives, whatever its length; the line always written shows it with its
// control bytes escaped, and a name longer than any the host can use by its
// first bytes and its length.
TEST_F(BackupReferencesTest, FailedFileDetails) {
  coretest::SetTimeout("TIMEOUT_NEXT_FILE", 1);
  const std::string overlong = "/" + std::string(size_t{1} << 20, 'n');
  const struct {
    std::string name;
    int error;
    const char* text;
    std::string line;
  } cases[] = {
      {"/lib/a", 13, "denied", "Failed file, fileName=/lib/a, OS errno=13 (denied)"},
      {"/lib/a\nb", 13, "de\nnied", "Failed file, fileName=/lib/a\\x0ab, OS errno=13 (de\\x0anied)"},
      {overlong, 5, "gone",
       "Failed file, fileName=" + overlong.substr(0, 200) + "... (1048577 characters), OS errno=5 (gone)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    log.Clear();
    SimScript stream =
        SimScript().Reply(sim::Header(Flagged("/lib/a", 0x42))).Reply(sim::FailedFile(c.name, c.error, c.text));
    SimBackupProgram::Options options;
    options.sendControlPort = false;
    std::unique_ptr<TestBackup> phase = Started(sim::Scripted(stream, options), false);
    ASSERT_TRUE(phase);
    ASSERT_FALSE(phase->recvNextFile().IsError());
    EXPECT_EQ(RECV_STATUS_FAILED_FILE, StatusOf(phase->recvReferenceList()));
    std::string name, text;
    int error = 0;
    phase->getFailedFile(name, error, text);
    EXPECT_TRUE(c.name == name) << name.size();
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.text, text);
    EXPECT_TRUE(c.name == phase->getFileName());
    CXFileHeader cx;
    const CWqError converted = phase->getCxHeader(cx);
    if (c.name.size() < CXFileHeader::kNameCapacity) {
      ASSERT_FALSE(converted.IsError());
      EXPECT_EQ(0u, cx.size);
      EXPECT_EQ(0u, cx.mode);
    }
    EXPECT_TRUE(log.Has(c.line));
    for (const std::string& line : log.Lines()) EXPECT_LT(line.size(), 4000u);
  }
}

}  // namespace
}  // namespace backuptest
