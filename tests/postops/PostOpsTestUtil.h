// Shared pieces of the post-operations tests: the phase with its links
// readable, a folder for the backed-up files list, a stand-in for the
// phase's reads of it, and the fixture that runs the phase against the
// simulated daemon and its "PST.EXE".
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PostOps/ProxyPostOps.h"
#include "ScopedSettingsRoot.h"
#include "SimClientDaemon.h"
#include "SimPostOpsProgram.h"
#include "core/CoreTestUtil.h"

namespace postopstest {

const uint64_t kJobId = 77;

class TestPostOps : public ProxyPostOps {
 public:
  ClProxySrvConnection* ProgramLink() { return m_pSrvConnection.get(); }
  const std::string& ClientProgram() const { return m_sClientProgram; }

  CWqError Init(int32_t appId = coretest::kApp) {
    return init(coretest::kVellicon, appId, coretest::kClient, kJobId, 1, -5, "127.0.0.1", 1234);
  }
};

// A fresh folder that may hold "BackedUpFiles.kxf"; removed with what it
// holds.
class ListFolder {
 public:
  ListFolder() {
    char pattern[] = "/tmp/proxy-postops-XXXXXX";
    if (mkdtemp(pattern)) m_sPath = pattern;
  }
  ~ListFolder() {
    if (m_sPath.empty()) return;
    ::unlink(ListPath().c_str());
    ::rmdir(m_sPath.c_str());
  }
  ListFolder(const ListFolder&) = delete;
  ListFolder& operator=(const ListFolder&) = delete;

  const std::string& path() const { return m_sPath; }
  std::string ListPath() const { return m_sPath + "/BackedUpFiles.kxf"; }

  bool Write(const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(ListPath().c_str(), "wb");
    if (!file) return false;
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
  }

 private:
  std::string m_sPath;
};

// Stands in for the phase's reads of the list for a scope: read number n
// (from 0) is handed to `hook`, which may pace it, shorten it or fail it.
class ScopedListReads {
 public:
  typedef std::function<ssize_t(int call, int descriptor, uint8_t* buffer, size_t size)> Hook;
  explicit ScopedListReads(Hook hook) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    ProxyPostOps::SetListReadForTest([hook, calls](int descriptor, uint8_t* buffer, size_t size) {
      return hook((*calls)++, descriptor, buffer, size);
    });
  }
  ~ScopedListReads() { ProxyPostOps::SetListReadForTest(nullptr); }
  ScopedListReads(const ScopedListReads&) = delete;
  ScopedListReads& operator=(const ScopedListReads&) = delete;
};

// Bytes of every value, so that a byte taken for a signed char or a text
// ending at a NUL shows.
inline std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = 0x9e3779b9u;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

inline std::vector<ClProxyMsgType> Types(const SimConnectionRecord& record) {
  std::vector<ClProxyMsgType> types;
  for (const std::shared_ptr<ClProxyMsg>& message : record.received) types.push_back(message->getMsgType());
  return types;
}

class PostOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(settingsRoot.path().empty());
    ASSERT_FALSE(hookFolder.path().empty());
    ASSERT_FALSE(list.path().empty());
    for (const char* kind : {"TIMEOUT_DAEMON_REPLY", "TIMEOUT_CLIENT_CONNECT", "TIMEOUT_JOB_START_REPLY"})
      coretest::SetTimeout(kind, 20);
    program = SimPostOpsProgram::Create();
    daemon.SetProgram("PST.EXE", program->Script());
    ASSERT_FALSE(daemon.Start().IsError());
    coretest::FillRecords(daemon.GetPort());
  }
  void TearDown() override { RecordRegistry::Instance().Reset(); }

  // init, launch, accept and job start, each of which must succeed.
  void Start(TestPostOps& phase) {
    CWqError result = phase.Init();
    ASSERT_FALSE(result.IsError()) << result.AsString();
    result = phase.launchClientProcess();
    ASSERT_FALSE(result.IsError()) << result.AsString();
    result = phase.acceptClientProcessConnection();
    ASSERT_FALSE(result.IsError()) << result.AsString();
    result = phase.sendJobStart();
    ASSERT_FALSE(result.IsError()) << result.AsString();
  }

  // Destroys the phase (closing its links) and returns what "PST.EXE" took.
  SimPostOpsProgram::Result Finish(std::unique_ptr<TestPostOps>& phase, SimConnectionRecord* record = nullptr) {
    phase.reset();
    EXPECT_TRUE(daemon.WaitForProgram(0, 20));
    if (record) *record = daemon.GetProgramRecord(0);
    return program->GetResult();
  }

  ScopedSettingsRoot settingsRoot;
  coretest::ScopedHookFolder hookFolder;
  coretest::ScopedLogCapture log;
  coretest::ScopedManagerHooks managers;
  ListFolder list;
  std::shared_ptr<SimPostOpsProgram> program;
  SimClientDaemon daemon;  // last: stops before the rest goes
};

}  // namespace postopstest
