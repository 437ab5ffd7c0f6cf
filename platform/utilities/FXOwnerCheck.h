// FXOwnerCheck: whether a file or folder could have been planted or changed
// by another user. It is safe when it belongs to this user (or, where the
// caller allows it, to root) and neither its group nor others may write it.
//
// FXCheckOwner only says what is wrong. The openers below apply it to what
// they opened (the descriptor, never the name again), and a folder's
// entries are reached from its descriptor without following a link, so a
// link or folder swapped in after the check changes nothing. Their errors
// are errno errors naming `what` and the path: EPERM for a fault of owner
// or mode or a file that is not regular, ELOOP for a link where a name
// should be, the system's errno otherwise.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "CWqError.h"

enum class FXOwnerFault {
  kNone,
  kOtherOwner,        // belongs to another user
  kWritableByOthers,  // its group or others may write it
};

FXOwnerFault FXCheckOwner(const struct stat& info, bool rootMayOwn);

// The refusal of what FXCheckOwner faults ("The <what> [<path>] belongs to
// user N, not to this user (M)", "... is writable by group or others (mode
// 0777)"); success when it is sound. Only this user may own it.
CWqError FXOwnerError(const struct stat& info, const std::string& what, const std::string& path);

// Opens the folder `path` for use as the parent of further opens and checks
// it. Links on the way are followed (the name comes from this host's own
// configuration); with `create`, the folders of the path that are missing
// are made first (mode 0700). `fd` gets the descriptor (close it).
CWqError FXOpenOwnFolder(const std::string& path, bool create, const std::string& what, int* fd);

// Opens the folder `name` (one plain name) in the folder open as `parent`
// without following a link and checks it; with `create` a missing one is
// made (mode 0700). `path` is how messages name it.
CWqError FXOpenOwnSubfolder(int parent, const std::string& name, const std::string& path, bool create,
                            const std::string& what, int* fd);

// Opens the file `name` in the folder open as `parent` with `flags` (add
// O_CREAT to make it, of `mode`), without following a link and without
// waiting on a FIFO or a device, and checks that it is a regular file of
// this user that nobody else may change. The descriptor is left blocking.
// ENOENT comes back as the error's errno when it is absent and not made.
CWqError FXOpenOwnFile(int parent, const std::string& name, const std::string& path, int flags, mode_t mode,
                       const std::string& what, int* fd);
