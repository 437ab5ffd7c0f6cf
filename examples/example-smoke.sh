#!/usr/bin/env bash
# One smoke run of the example host, as CTest runs it (examples/CMakeLists.txt):
#
#   example-smoke.sh STATUS REGEX TMP [--files N] [--unprivileged]
#                    [--interrupt STAGE[:ITEM] SIGNAL] -- COMMAND...
#
# Runs COMMAND in TMP (emptied first; a relative path the run makes lands
# there) with TMPDIR set to TMP. Passes when it exits
# with STATUS, its output (stdout and stderr together) matches REGEX
# (extended, across lines) and holds no sanitizer report, and TMP holds
# nothing but the folders the run said it kept ("kept: PATH" lines).
#
# --files N: a folder of N small files in 100 folders is made for the row
# in TMP.content (for COMMAND's --content) and removed after it; its folder
# d0 has mode 0550 (no write for its owner), as a user's folder may.
#
# --unprivileged: run as root, COMMAND runs as user and group 65534 (TMP
# and the content handed to them), as a user without root would run it.
#
# --interrupt: the run pauses where STAGE starts (PROXY_EXAMPLE_PAUSE_AT)
# and its process group is sent SIGNAL there, as a terminal's Ctrl-C; with
# ":ITEM" (digits) after STAGE it sends itself SIGNAL once STAGE has handled
# ITEM items and runs on meanwhile (PROXY_EXAMPLE_SIGNAL_AT), as after a
# Ctrl-C in the middle of the stage. Then nothing at all may be
# left in TMP, nor the --deploy run's throwaway user (in any of the account
# files), its home, sshd or sshd's folder, and after the signal's line only
# the undo's lines ("example_host: ...") may be printed. No run may say that
# its job did not stop.
set -uo pipefail

status=$1 regex=$2 tmp=$3
shift 3
files="" stage="" signal="" unprivileged=""
if [[ ${1:-} == --files ]]; then
  files=$2
  shift 2
fi
if [[ ${1:-} == --unprivileged ]]; then
  unprivileged=yes
  shift
fi
if [[ ${1:-} == --interrupt ]]; then
  stage=$2 signal=$3
  shift 3
fi
[[ ${1:-} == -- ]] && shift

# A folder a run made read-only (its content's 0550 folder restored) goes
# whole, as its owner's.
remove() {
  [[ ! -e $1 ]] || chmod -R u+rwx "$1" 2>/dev/null
  rm -rf "$1"
}
remove "$tmp" && mkdir -p "$tmp" || exit 1
out=$tmp.out
content=""
running=""
fail() {
  # A run not yet waited for goes with its whole process group (sshd under
  # --deploy included), so that no failed smoke leaves it behind.
  if [[ -n $running ]]; then
    kill -KILL -- -"$running" 2>/dev/null
    wait "$running" 2>/dev/null
  fi
  [[ -z $content ]] || remove "$content"
  echo "SMOKE FAILED: $*"
  echo "--- output of: $*"
  cat "$out"
  exit 1
}

# A build in a folder user 65534 cannot enter (a checkout under /root, say)
# cannot be run as that user: the row is skipped (77), not failed.
if [[ -n $unprivileged && $(id -u) == 0 ]]; then
  for arg in "$@" "$tmp"; do
    [[ $arg == /* && -e $arg ]] || continue
    if ! setpriv --reuid=65534 --regid=65534 --clear-groups -- test -r "$(dirname "$arg")" -a -x "$(dirname "$arg")"; then
      echo "example-smoke: user 65534 cannot reach $arg; the row is skipped"
      remove "$tmp"
      exit 77
    fi
  done
fi

if [[ -n $files ]]; then
  content=$tmp.content
  remove "$content" && mkdir "$content" || fail "cannot make $content"
  for ((folder = 0; folder < 100; ++folder)); do
    mkdir "$content/d$folder" || fail "cannot make $content/d$folder"
    for ((file = folder; file < files; file += 100)); do
      echo "$file" >"$content/d$folder/f$file"
    done
  done
  chmod 0550 "$content/d0" || fail "cannot seal $content/d0"
fi
if [[ -n $unprivileged && $(id -u) == 0 ]]; then
  chown -R 65534:65534 "$tmp" ${content:+"$content"} || fail "cannot hand $tmp to user 65534"
  set -- setpriv --reuid=65534 --regid=65534 --clear-groups -- env HOME=/nonexistent "$@"
fi

cd "$tmp" || exit 1
if [[ -z $stage ]]; then
  TMPDIR=$tmp "$@" >"$out" 2>&1
  got=$?
else
  # Job control: the run gets its own process group, and SIGINT is not
  # ignored in it as in a plain background job.
  set -m
  if [[ $stage =~ :[0-9]+$ ]]; then
    TMPDIR=$tmp PROXY_EXAMPLE_SIGNAL_AT=$stage:$signal "$@" >"$out" 2>&1 &
    pid=$!
    running=$pid
  else
    TMPDIR=$tmp PROXY_EXAMPLE_PAUSE_AT=$stage "$@" >"$out" 2>&1 &
    pid=$!
    running=$pid
    for _ in $(seq 1 600); do
      grep -q "paused at $stage" "$out" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q "paused at $stage" "$out" || fail "the run never paused at $stage"
    # To the whole process group, as the terminal's Ctrl-C.
    kill -s "$signal" -- -"$pid"
  fi
  wait "$pid"
  got=$?
  running=""
  if [[ $stage =~ :[0-9]+$ ]] && ! grep -q "sending itself SIG$signal at ${stage%:*} item ${stage##*:}" "$out"; then
    fail "the run never reached $stage"
  fi
fi
cat "$out"
[[ $got == "$status" ]] || fail "exit status $got, expected $status"
grep -Ezq -- "$regex" "$out" || fail "no match for: $regex"
if grep -Eq 'ERROR: [A-Za-z]+Sanitizer|runtime error:' "$out"; then fail "a sanitizer report"; fi
if grep -q 'did not stop within' "$out"; then fail "the job did not stop"; fi

# What is left must be what the run said it keeps.
kept=$(sed -n 's/^kept: \([^ ]*\) .*/\1/p' "$out")
while IFS= read -r -d '' left; do
  grep -qxF -- "$left" <<<"$kept" || fail "left behind without a word: $left"
done < <(find "$tmp" -mindepth 1 -maxdepth 1 -print0)
if [[ -n $stage ]]; then
  [[ -z $(ls -A "$tmp") ]] || fail "left after the interrupt: $(ls -A "$tmp")"
  after=$(sed -n '/stopping the run and removing what it made/,$p' "$out" | tail -n +2 | grep -v '^example_host: ')
  [[ -z $after ]] || fail "printed after the signal: $after"
  # The --deploy run's user is k@<pid><letter>: no line of it in any file
  # useradd writes, and no home.
  for file in /etc/passwd /etc/group /etc/shadow /etc/gshadow /etc/subuid /etc/subgid; do
    ! grep -Eqs "^k@${pid}[a-z]:" "$file" || fail "the throwaway user is left in $file"
  done
  ! compgen -G "/home/k@${pid}[a-z]" >/dev/null || fail "the throwaway user's home is left"
  ! compgen -G "/tmp/simsshd.${pid}.*" >/dev/null || fail "sshd's folder is left: /tmp/simsshd.${pid}.*"
  ! pgrep -f "simsshd\.${pid}\." >/dev/null || fail "sshd is still running"
  ! compgen -G "/var/lib/proxy-simsshd/${pid}.*" >/dev/null || fail "the run's record of what it made is left"
fi
cd / && remove "$tmp" && rm -f "$out"
[[ -z $content ]] || remove "$content"
echo "SMOKE PASSED"
