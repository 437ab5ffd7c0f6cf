// SimAccountTools: the programs SimSshd starts, and the removal of the
// account one of its records names.
//
// Every program starts with no shell, in a process group of its own (a
// Ctrl-C at the terminal does not stop it half-way), with default signals.
// A wait for one has a limit: a tool past it is left running, never killed
// in the middle of writing an account file, and the caller keeps the account
// in its record. An account tool that finds the account files locked by
// another (status 1 or 10) is tried again for up to 30 s.
//
// RemoveAccount removes an account a record names with the system's own
// tools, and only one the record's tag shows is its own: the passwd line's
// comment field must be the one useradd was given. Lines left without
// their passwd line (a useradd that ended half-way) are the record's own,
// since the name was free in every account file when it was recorded and a
// useradd that found it taken is dropped from the record at once: groupdel
// removes a group line with its gshadow line; shadow, gshadow, subuid and
// subgid lines go by adding the account again with the record's comment
// and removing it with userdel, which removes every line of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "CWqError.h"

struct SimAccountTools {
  std::string useradd, userdel, groupdel, chpasswd;
  int seconds = 60;  // the limit of one run of a tool

  // Finds the tools in `folder` (when given) and then on PATH and in the
  // system's folders; ENOENT naming the one that is missing.
  CWqError Find(const std::string& folder);
};

namespace SimAccounts {

// The files useradd writes an account into.
extern const char* const kAccountFiles[6];
// useradd's status for a name (or a group of that name) in use.
const int kNameInUse = 9;
// What Collect returns for a program still running at its deadline.
const int kStillRunning = -2;

// `name` in `folder` (when given), else on PATH or in the system's folders;
// empty when missing.
std::string FindProgram(const std::string& name, const std::string& folder = std::string());

// Starts `words`: stdin from `input` (a path, or /dev/null) or, when
// `stdinFd` >= 0, that descriptor; stdout and stderr into `*outFd` (a pipe)
// or, when `log` is given, that file. The pid, or -1 with errno.
pid_t Spawn(const std::vector<std::string>& words, const std::string& input, int stdinFd, const std::string& log,
            int* outFd);
// Reads a started program's output to its end and waits for it to end,
// until `deadline`: its exit status (128 + the signal that ended it), or
// kStillRunning. It is reaped when `reap`, else left for the caller to.
int Collect(pid_t pid, int outFd, std::string* output, std::chrono::steady_clock::time_point deadline,
            bool reap = true);
// Whether a tool that ended with `status` is to be tried again (the account
// files were locked) before `deadline`, after a pause.
bool TryAgain(int status, std::chrono::steady_clock::time_point deadline);

// The account files that hold a line of `name`.
std::vector<std::string> FilesNaming(const std::string& name);
// A name no account file, account or home uses yet.
bool NameFree(const std::string& name);
// The comment field of `name`'s passwd line; false when it has none.
bool PasswdComment(const std::string& name, std::string* comment);

// An error's texts on one line, the cause last.
std::string Text(const CWqError& error);

enum class Removal {
  kGone,    // no line of it is left (or there was none)
  kNotOurs, // an account of that name is someone else's: left as it is
  kLeft,    // some of it is left; `why` says what
};
Removal RemoveAccount(const std::string& user, const std::string& tag, const SimAccountTools& tools, std::string* why);

}  // namespace SimAccounts
