#!/usr/bin/env bash
# A --deploy smoke run (example-smoke.sh's arguments) beside an account that
# is not the run's, named as the runs' own once were (kx99999backup), with a
# file in its home: the run must leave both as they were.
#
# This script makes the account, so it writes that down first (in TMP.account)
# and removes the account by that record alone: an account of that name that
# was there before is refused, never touched.
set -uo pipefail

tmp=$3
user=kx99999backup
record=$tmp.account
if getent passwd "$user" >/dev/null || getent group "$user" >/dev/null; then
  echo "SMOKE FAILED: an account $user is already there; this row will not touch it"
  exit 1
fi
remove_recorded() {
  [[ -f $record ]] || return 0
  if [[ $(cat "$record") == "$user" ]]; then
    userdel -r "$user" 2>/dev/null
    getent group "$user" >/dev/null && groupdel "$user"
  fi
  rm -f "$record"
}
mkdir -p "$(dirname "$record")" && printf '%s' "$user" >"$record" || exit 1
trap remove_recorded EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
useradd -m -s /bin/sh "$user"
made=$?
if [[ $made == 9 ]]; then
  rm -f "$record"  # someone else's after all
  echo "SMOKE FAILED: $user appeared meanwhile; this row will not touch it"
  exit 1
fi
[[ $made == 0 ]] || { echo "SMOKE FAILED: useradd $user: status $made"; exit 1; }
printf 'not the example host'"'"'s\n' >"/home/$user/keep.txt" || exit 1

bash "$(dirname "$0")/example-smoke.sh" "$@" || exit 1
getent passwd "$user" >/dev/null || { echo "SMOKE FAILED: the run removed the account $user"; exit 1; }
[[ $(cat "/home/$user/keep.txt" 2>/dev/null) == "not the example host's" ]] ||
  { echo "SMOKE FAILED: the run removed $user's home or its file"; exit 1; }
echo "SMOKE PASSED: $user and its home are as they were"
