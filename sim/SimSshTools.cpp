#include "SimSshTools.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "FXErrorUtil.h"
#include "SimSshd.h"

namespace {

// Records the password and the program's arguments in sshf.<n>, where n is the first unused index,
// before exec. Putting fakebin first on PATH makes the program's "ssh" the fake below. Any
// argument shape other than "-p PASS --" exits 2 and records nothing.
const char kSshf[] = R"SH(#!/bin/sh
# The product's password wrapper, as the tests need it.
here=$(cd "$(dirname "$0")" && pwd)
state="$here/client"
[ "$1" = "-p" ] || { echo "sshf: expected -p" >&2; exit 2; }
pass=$2
shift 2
[ "$1" = "--" ] || { echo "sshf: expected --" >&2; exit 2; }
shift
i=0
while [ -e "$state/sshf.$i" ]; do i=$((i+1)); done
printf '%s\0' "$pass" "$@" > "$state/sshf.$i"
SSHPASS=$pass PATH="$here/fakebin:$PATH" exec "$@"
)SH";

// The call is recorded before the unreachable and password checks, so refused calls still show in
// SshCalls. command.<n> is written only after the password matches, which is why Commands gives ""
// for refused calls. The command is the last argument. The reply falls back to reply.* files, and
// the status defaults to 0 when reply.rc is absent.
const char kSsh[] = R"SH(#!/bin/sh
# The client machine's end of the ssh hop.
state="$(cd "$(dirname "$0")/.." && pwd)/client"
i=0
while [ -e "$state/ssh.$i" ]; do i=$((i+1)); done
printf '%s\0' "${SSHPASS-}" "$@" > "$state/ssh.$i"
if [ -e "$state/unreachable" ]; then
  echo "ssh: connect to host port 22: Connection refused" >&2
  exit 255
fi
if ! printf '%s' "${SSHPASS-}" | cmp -s - "$state/password"; then
  echo "Permission denied, please try again." >&2
  exit 255
fi
for last; do :; done
printf '%s' "$last" > "$state/command.$i"
[ -e "$state/hang" ] && sleep 30
# Replies by command: the first rule whose text is in the command answers.
for rule in "$state"/rules/*; do
  [ -e "$rule/pattern" ] || continue
  pattern=$(cat "$rule/pattern")
  case "$last" in
    *"$pattern"*)
      cat "$rule/out"
      cat "$rule/err" >&2
      exit 0;;
  esac
done
[ -e "$state/reply.out" ] && cat "$state/reply.out"
[ -e "$state/reply.err" ] && cat "$state/reply.err" >&2
exit "$(cat "$state/reply.rc" 2>/dev/null || echo 0)"
)SH";

// Both password variables are recorded, with "<unset>" marking an absent one, and SSHPASS is
// preferred when checking. The first shift drops -q. dest keeps the text after the first colon, so
// "u@h:/tmp/a.pkg" is copied to Base/client/files/tmp/a.pkg.
const char kCopy[] = R"SH(#!/bin/sh
# The product's copy tool: -q [--] LOCAL USER@HOST:PATH
here=$(cd "$(dirname "$0")" && pwd)
state="$here/client"
i=0
while [ -e "$state/scp.$i" ]; do i=$((i+1)); done
printf '%s\0' "${KX_PUTTY_PASS-<unset>}" "${SSHPASS-<unset>}" "$@" > "$state/scp.$i"
[ -e "$state/unreachable" ] && { echo "lost connection" >&2; exit 255; }
pass=${SSHPASS-${KX_PUTTY_PASS-}}
printf '%s' "$pass" | cmp -s - "$state/password" || { echo "Permission denied" >&2; exit 255; }
shift
[ "$1" = "--" ] && shift
dest=${2#*:}
mkdir -p "$state/files$(dirname "$dest")" && cp -- "$1" "$state/files$dest"
)SH";

// The CRC comes from the first four bytes of gzip's eight-byte trailer, printed in decimal by od.
// Names that are not regular files are skipped, and the status stays 0.
const char kPkgcrc[] = R"SH(#!/bin/sh
# CRC-32 (zlib's) and name of each regular file named.
state="$(cd "$(dirname "$0")" && pwd)/client"
[ -e "$state/pkgcrc32.fail" ] && { echo "pkgcrc32: cannot read" >&2; exit 3; }
end='\n'
[ -e "$state/pkgcrc32.crlf" ] && end='\r\n'
for f in "$@"; do
  [ -f "$f" ] || continue
  crc=$(gzip -c < "$f" | tail -c 8 | od -An -tu4 -N4 | tr -d ' ')
  printf "%s %s$end" "$crc" "$f"
done
exit 0
)SH";

// The real hop's tools. @BIN@ is the SimSshd's wrapper folder.
const char kRealSshf[] = R"SH(#!/bin/sh
# The product's password wrapper: sshf -p PASSWORD -- PROGRAM ARGS runs
# PROGRAM under sshpass with the password in its environment.
here=$(cd "$(dirname "$0")" && pwd)
state="$here/client"
[ "$1" = "-p" ] || { echo "sshf: expected -p" >&2; exit 2; }
pass=$2
shift 2
[ "$1" = "--" ] || { echo "sshf: expected --" >&2; exit 2; }
shift
i=0
while [ -e "$state/sshf.$i" ]; do i=$((i+1)); done
printf '%s\0' "$pass" "$@" > "$state/sshf.$i"
hop="$state/hop.$$"
rm -f "$hop"
SSHPASS=$pass SIM_SSH_STATUS=$hop SIM_SSH_RECORDS=$state PATH="@BIN@:$PATH" sshpass -e "$@"
rc=$?
ssh_rc=$(cat "$hop" 2>/dev/null)
rm -f "$hop"
# ssh never ran or ended with 255: the hop failed, whatever sshpass said.
if [ -z "$ssh_rc" ] || [ "$ssh_rc" = 255 ]; then exit 255; fi
exit $rc
)SH";

// Under sshf, SIM_SSH_STATUS is already set, so the wrapper's status file is shared and left for
// sshf to read. Run alone, the script makes its own copy.$$ file and removes it afterwards.
// KX_PUTTY_PASS is moved into SSHPASS and unset so that sshpass -e supplies it. An empty or 255
// status means the hop failed, and the script exits 255.
const char kRealCopy[] = R"SH(#!/bin/sh
# The product's copy tool: -q [--] LOCAL USER@HOST:PATH with scp's legacy
# protocol. Run alone it takes the password from KX_PUTTY_PASS; under sshf
# the password prompt is already sshpass's.
here=$(cd "$(dirname "$0")" && pwd)
state="$here/client"
i=0
while [ -e "$state/scp.$i" ]; do i=$((i+1)); done
printf '%s\0' "${KX_PUTTY_PASS-<unset>}" "${SSHPASS-<unset>}" "$@" > "$state/scp.$i"
own=
if [ -z "${SIM_SSH_STATUS-}" ]; then
  SIM_SSH_STATUS="$state/copy.$$"
  own=1
fi
rm -f "$SIM_SSH_STATUS"
SIM_SSH_RECORDS=$state
PATH="@BIN@:$PATH"
export SIM_SSH_STATUS SIM_SSH_RECORDS PATH
if [ -n "${KX_PUTTY_PASS+set}" ]; then
  SSHPASS=$KX_PUTTY_PASS
  export SSHPASS
  unset KX_PUTTY_PASS
  sshpass -e scp -O "$@"
else
  scp -O "$@"
fi
rc=$?
ssh_rc=$(cat "$SIM_SSH_STATUS" 2>/dev/null)
[ -n "$own" ] && rm -f "$SIM_SSH_STATUS"
if [ -z "$ssh_rc" ] || [ "$ssh_rc" = 255 ]; then exit 255; fi
exit $rc
)SH";

// An existing path counts as success, so a partly built tree does not fail the install.
bool MakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// The host-built tool where there is one.
bool InstallPkgcrc(const std::string& path) {
  const std::string built = SimSshd::HostToolsFolder() + "/pkgcrc32";
  // The host-built binary is copied byte for byte only when it exists and is executable; otherwise
  // the script is written.
  if (!SimSshd::HostToolsFolder().empty() && ::access(built.c_str(), X_OK) == 0)
    return SimSshTools::WriteFile(path, SimSshTools::ReadFile(built), 0755);
  return SimSshTools::WriteFile(path, kPkgcrc, 0755);
}

}  // namespace

SimRemoval SimSshTools::RemoveTree(const std::string& path) { return SimRemoveTree(path); }

SimSshTools::SimSshTools() {}

// A root is set only by a successful mkdtemp, so an object that never installed removes nothing.
SimSshTools::~SimSshTools() {
  if (!m_sRoot.empty()) RemoveTree(m_sRoot);
}

// A file that cannot be opened inserts nothing, which yields an empty string.
std::string SimSshTools::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool SimSshTools::WriteFile(const std::string& path, const std::string& content, int mode) {
  {
    // The inner scope closes the stream, flushing the content before chmod. chmod then sets the
    // mode exactly, whatever the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    if (!out) return false;
  }
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

CWqError SimSshTools::Install() {
  // The old tree is removed and the root cleared first. If mkdtemp then fails, the destructor has
  // no stale root to remove.
  if (!m_sRoot.empty()) RemoveTree(m_sRoot);
  m_sRoot.clear();
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sim-ssh-XXXXXX";
  // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern becomes the folder's name.
  if (!mkdtemp(&pattern[0])) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot make a scratch folder");
  m_sRoot = pattern;
  const std::string base = BaseHome();
  // Parents are made before their children, and && stops at the first failure.
  bool ok = MakeDir(base) && MakeDir(base + "/fakebin") && MakeDir(base + "/client") &&
            MakeDir(base + "/client/files") && MakeDir(HomeDirectory()) &&
            MakeDir(HomeDirectory() + "/ProxyPackage") && MakeDir(PackageFolder("OpenVMS")) &&
            MakeDir(PackageFolder("iSeries"));
  ok = ok && WriteFile(base + "/sshf", kSshf, 0755) && WriteFile(base + "/fakebin/ssh", kSsh, 0755) &&
       WriteFile(base + "/kxpscp.exe", kCopy, 0755) && InstallPkgcrc(base + "/pkgcrc32") &&
       WriteFile(base + "/client/password", "");
  if (!ok) return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot write the tools under [%s]", m_sRoot.c_str());
  return CWqError::Success();
}

CWqError SimSshTools::InstallThrough(const SimSshd& sshd) {
  // The real-hop tree is the plain tree with two scripts replaced.
  CWqError result = Install();
  if (result.IsError()) return result.Push(FX_HERE);
  const std::string base = BaseHome();
  std::string sshf = kRealSshf, copy = kRealCopy;
  for (std::string* text : {&sshf, &copy}) {
    const size_t at = text->find("@BIN@");
    // The length 5 is that of "@BIN@", and only the first occurrence in each script is replaced.
    text->replace(at, 5, sshd.BinFolder());
  }
  // Without fakebin, the "ssh" that sshpass finds on PATH is the one in the SimSshd's bin folder.
  RemoveTree(base + "/fakebin");
  if (!WriteFile(base + "/sshf", sshf, 0755) || !WriteFile(base + "/kxpscp.exe", copy, 0755))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot write the tools under [%s]", m_sRoot.c_str());
  return CWqError::Success();
}

std::string SimSshTools::PackageFolder(const std::string& platform) const {
  return HomeDirectory() + "/ProxyPackage/" + platform;
}

void SimSshTools::Flag(const std::string& name, bool on) const {
  // The scripts test these flags with -e, so the file's presence is the switch and its content
  // does not matter.
  const std::string path = BaseHome() + "/client/" + name;
  if (on)
    WriteFile(path, "");
  else
    ::unlink(path.c_str());
}

void SimSshTools::SetPassword(const std::string& password) { WriteFile(BaseHome() + "/client/password", password); }
void SimSshTools::SetUnreachable(bool unreachable) { Flag("unreachable", unreachable); }
void SimSshTools::SetPkgcrcFailure(bool fail) { Flag("pkgcrc32.fail", fail); }
void SimSshTools::SetPkgcrcCrlf(bool crlf) { Flag("pkgcrc32.crlf", crlf); }
void SimSshTools::SetHang(bool hang) { Flag("hang", hang); }

void SimSshTools::AddCommandReply(const std::string& pattern, const std::string& out, const std::string& err) {
  const std::string rules = BaseHome() + "/client/rules";
  MakeDir(rules);
  // Numbering starts at 100000 so that every name has six digits. The shell's sorted glob then
  // tries rules in the order they were added; the third rule is 100002.
  int index = 0;
  while (::access((rules + "/" + std::to_string(100000 + index)).c_str(), F_OK) == 0) ++index;
  const std::string rule = rules + "/" + std::to_string(100000 + index);
  MakeDir(rule);
  WriteFile(rule + "/pattern", pattern);
  WriteFile(rule + "/out", out);
  WriteFile(rule + "/err", err);
}

// Removing the folder makes the ssh script's glob match nothing, leaving only the reply.*
// fallback.
void SimSshTools::ClearCommandReplies() { RemoveTree(BaseHome() + "/client/rules"); }

void SimSshTools::SetReply(const std::string& out, const std::string& err, int status) {
  const std::string state = BaseHome() + "/client/";
  WriteFile(state + "reply.out", out);
  WriteFile(state + "reply.err", err);
  // Written as decimal text, because the ssh script exits with the file's content.
  WriteFile(state + "reply.rc", std::to_string(status));
}

std::vector<std::vector<std::string>> SimSshTools::Records(const std::string& prefix) const {
  std::vector<std::vector<std::string>> calls;
  for (int i = 0;; ++i) {
    const std::string path = BaseHome() + "/client/" + prefix + "." + std::to_string(i);
    // Scripts take the first unused index, so records are contiguous and the first missing index
    // ends the list.
    if (::access(path.c_str(), F_OK) != 0) break;
    const std::string text = SimSshTools::ReadFile(path);
    std::vector<std::string> fields;
    size_t start = 0;
    // Every field ends with a NUL, so "pw\0ssh\0host\0" yields {"pw", "ssh", "host"}. Text after
    // the last NUL is dropped.
    for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', start)) {
      fields.push_back(text.substr(start, at - start));
      start = at + 1;
    }
    calls.push_back(fields);
  }
  return calls;
}

std::vector<std::vector<std::string>> SimSshTools::SshfCalls() const { return Records("sshf"); }
std::vector<std::vector<std::string>> SimSshTools::SshCalls() const { return Records("ssh"); }
std::vector<std::vector<std::string>> SimSshTools::CopyCalls() const { return Records("scp"); }

std::vector<std::string> SimSshTools::Commands() const {
  std::vector<std::string> commands;
  // Entries follow the ssh records one to one, so a refused call appears as "".
  const size_t calls = SshCalls().size();
  for (size_t i = 0; i < calls; ++i) {
    const std::string path = BaseHome() + "/client/command." + std::to_string(i);
    commands.push_back(::access(path.c_str(), F_OK) == 0 ? SimSshTools::ReadFile(path) : std::string());
  }
  return commands;
}

std::string SimSshTools::CopiedFile(const std::string& remotePath) const {
  // remotePath is the part after the colon in the copy's destination, starting with "/".
  return SimSshTools::ReadFile(BaseHome() + "/client/files" + remotePath);
}
