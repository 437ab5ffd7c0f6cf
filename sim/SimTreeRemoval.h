// SimRemoveTree: removes a folder and everything below it without ever
// following a link, and says what it could not remove.
//
// The top is opened from its parent folder with O_NOFOLLOW, and every entry
// below from its own folder's descriptor, so a link swapped in anywhere (in
// a folder another user may write, such as a throwaway user's home) is
// removed as a link and never entered. A folder owned by this process's user
// that it may not read, write or enter (a restore gives folders the modes
// they had, 0550 among them) first gets that permission for this user:
// everything below a removed top was made by the caller. Anything else is
// left, and counted.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

struct SimRemoveOptions {
  // Only what is below the top goes; the top keeps its mode.
  bool keepTop = false;
  // Asked about the top (its fstat, once opened without following a link):
  // false leaves the top and all below it, counted as left.
  std::function<bool(const struct stat&)> acceptTop;
};

struct SimRemoval {
  uint64_t left = 0;      // entries that could not be removed (the top among them)
  std::string firstLeft;  // the first of them, with why

  bool Done() const { return left == 0; }
  // "" when done, else "N entries left, among them PATH: why".
  std::string Describe() const;
};

// A path that does not exist is done at once.
SimRemoval SimRemoveTree(const std::string& path, const SimRemoveOptions& options = SimRemoveOptions());
