// Small pieces every test area may use: a bounded real-time poll, a file's
// whole content, the removal of a folder with what it holds, and a
// temporary folder.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace coretest {

// Polls `done` every millisecond in real time for at most `seconds`; true
// when it came true.
inline bool WaitUntil(const std::function<bool()>& done, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The whole content of the file at `path` ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Removes `path` with what it holds, in this process (links are removed,
// never followed). No shell: a fork of a process with threads can hang the
// child under the emulator that runs the PowerPC suite, and the parent with
// it.
inline void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  nftw(
      path.c_str(), [](const char* entry, const struct stat*, int, struct FTW*) { return ::remove(entry); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// A fresh folder under /tmp, removed with what it holds (RemoveTree).
class ScopedTempFolder {
 public:
  explicit ScopedTempFolder(const std::string& prefix = "proxy-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(&pattern[0])) m_sPath = pattern;
  }
  ~ScopedTempFolder() { RemoveTree(m_sPath); }
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;
  const std::string& path() const { return m_sPath; }
  std::string Path(const std::string& name) const { return m_sPath + "/" + name; }

 private:
  std::string m_sPath;
};

}  // namespace coretest
