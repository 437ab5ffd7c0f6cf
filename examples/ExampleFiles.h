// ExampleFiles: the few file-system chores of the example host: temporary
// folders, whole files written and read, a look at a file's first lines.
// Every failure is an errno error naming the path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <memory>

#include "CWqError.h"
#include "ExampleInterrupt.h"
#include "ScopedSettingsRoot.h"
#include "SimTreeRemoval.h"

// A new folder "<$TMPDIR or /tmp>/<prefix>XXXXXX".
CWqError MakeTempFolder(const std::string& prefix, std::string& path);

// True when `path` does not exist or is an empty folder.
bool IsNewOrEmptyFolder(const std::string& path);

// Makes `path` and its missing parents.
CWqError MakeFolders(const std::string& path);
// The topmost folder that MakeFolders(path) would make, made absolute; ""
// when `path` exists.
std::string FirstMissingFolder(const std::string& path);

// Removes `path` and everything below it (only what is below it with
// `keepTop`) without following a link; folders the run made read-only get
// their owner's write first (SimRemoveTree). A few passes, for what a
// running thread wrote meanwhile. What is left says what could not go.
SimRemoval RemoveTree(const std::string& path, bool keepTop = false);
// The line that says so: "removed PATH WHAT", or what is left of it.
std::string RemovalLine(const std::string& path, bool contentsOnly, const std::string& what,
                        const SimRemoval& removal);

// Files (not folders) below `path` and their bytes; links are not followed.
void CountTree(const std::string& path, uint64_t& files, uint64_t& bytes);

// The folder as an absolute path without a trailing "/".
CWqError AbsoluteFolder(const std::string& path, std::string& absolute);

CWqError WriteWholeFile(const std::string& path, const std::string& text);
// A regular file's bytes; anything else (a FIFO, a device) is EINVAL and
// never waited on.
CWqError ReadWholeFile(const std::string& path, std::string& text);

bool PathExists(const std::string& path);
bool IsFolder(const std::string& path);

// Size and the first `count` lines of a file, plus its number of lines.
struct FileGlance {
  uint64_t bytes = 0;
  uint64_t lineCount = 0;
  std::vector<std::string> firstLines;
};
CWqError GlanceAtFile(const std::string& path, size_t count, FileGlance& glance);

// A removal at the end of a scope, and when the run is interrupted: of a
// folder the run made, or (`contentsOnly`) of what the run put in an empty
// folder it was given.
class ScopedTreeRemoval {
 public:
  explicit ScopedTreeRemoval(std::string path = std::string()) { Reset(path); }
  ~ScopedTreeRemoval() {
    // Once interrupted, the undo removes it, whatever the scope said.
    if (ExampleInterrupt::Interrupted()) {
      m_undo.Release();
      return;
    }
    m_undo.Clear();
    if (!m_sPath.empty() && !m_bKeep) RemoveTree(m_sPath, m_bContentsOnly);
  }
  ScopedTreeRemoval(const ScopedTreeRemoval&) = delete;
  ScopedTreeRemoval& operator=(const ScopedTreeRemoval&) = delete;
  void Reset(const std::string& path, bool contentsOnly = false) {
    m_sPath = path;
    m_bContentsOnly = contentsOnly;
    if (path.empty()) {
      m_undo.Clear();
      return;
    }
    m_undo.Set(contentsOnly ? "what the run wrote in " + path : path, [path, contentsOnly] {
      const SimRemoval removal = RemoveTree(path, contentsOnly);
      std::fprintf(stderr, "example_host: %s\n", RemovalLine(path, contentsOnly, "", removal).c_str());
    });
  }
  // Keeps the folder at the end of the scope; it still goes when the run
  // is interrupted.
  void KeepAtEnd() { m_bKeep = true; }
  // Removes it now (no longer at the end of the scope): what is left.
  SimRemoval RemoveNow() {
    m_undo.Clear();
    m_bKeep = true;
    return m_sPath.empty() ? SimRemoval() : RemoveTree(m_sPath, m_bContentsOnly);
  }

 private:
  std::string m_sPath;
  bool m_bKeep = false;
  bool m_bContentsOnly = false;
  ScopedUndo m_undo;
};

// The run's temporary settings store (ScopedSettingsRoot), which goes when
// the run is interrupted too: then the undo removes it, saying so.
class ExampleSettingsStore {
 public:
  ExampleSettingsStore() : m_root(new ScopedSettingsRoot) {
    const std::string path = m_root->path();
    if (!path.empty())
      m_undo.Set(path + " (the settings store)", [path] {
        const SimRemoval removal = RemoveTree(path);
        std::fprintf(stderr, "example_host: %s\n", RemovalLine(path, false, " (the settings store)", removal).c_str());
      });
  }
  ~ExampleSettingsStore() {
    if (ExampleInterrupt::Interrupted()) {
      // Left to the undo, which runs once the job has stopped: the process
      // ends there, so the object is never destroyed.
      m_undo.Release();
      m_root.release();
      return;
    }
    m_undo.Clear();
  }
  ExampleSettingsStore(const ExampleSettingsStore&) = delete;
  ExampleSettingsStore& operator=(const ExampleSettingsStore&) = delete;
  const std::string& path() const { return m_root->path(); }

 private:
  std::unique_ptr<ScopedSettingsRoot> m_root;
  ScopedUndo m_undo;
};
