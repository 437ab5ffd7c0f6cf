// CWqLibrary: a shared library loaded at run time and the addresses of its
// entry points. The file is looked for in the library folder: the one the
// environment names ("PROXY_LIBRARY_DIR"), else the string value
// "sLibraryDirectory" of the settings section "ProductPaths", else
// "/opt/proxyagent/lib". A library once loaded is never unloaded: callers
// keep its entry points after the loader object is gone.
#pragma once

#include <functional>
#include <string>

#include "CWqError.h"

class CWqLibrary {
 public:
  // `unload` is kept for the platform's signature; libraries stay loaded.
  explicit CWqLibrary(bool unload);
  ~CWqLibrary();
  CWqLibrary(const CWqLibrary&) = delete;
  CWqLibrary& operator=(const CWqLibrary&) = delete;

  // "<library folder>/lib<base>.so".
  std::string GetLibraryNameForName(const std::string& base) const;
  // Refuses to load code others could have placed: EINVAL for a file not
  // named by an absolute path, EACCES when the file (a regular file) or its
  // folder is not owned by root or this user or is writable by group or
  // others, ELOOP or ENOTDIR when either is a link, the system's errno when
  // either cannot be opened. Both are opened without following a link and
  // checked through their descriptors, and the file is loaded through its
  // descriptor: what runs is what was checked (each file loaded keeps that
  // descriptor open, as it stays loaded). ENOENT with the loader's text
  // when the file cannot be loaded.
  CWqError Load(const std::string& file, bool now);
  // Test seam: runs with the file's name after the checks, just before the
  // load (a test swaps the folder there); an empty function clears it.
  static void SetCheckedHookForTest(std::function<void(const std::string&)> hook);
  // EINVAL before a successful Load; ENOENT when the symbol is missing.
  CWqError GetAddress(const std::string& symbol, void*& address);

 private:
  void* m_pHandle;
  std::string m_sFile;
};
