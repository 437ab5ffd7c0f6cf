#!/bin/sh
# Makes a small content folder of awkward names in $1 (emptied first), as a
# new user's own folder may hold them: blanks, quotes, a tab, a newline, a
# backslash, a comma, bytes that are not UTF-8, a 255-byte name, an empty
# file, a symbolic link, a FIFO, a deep tree, and folders with a mode of
# their own and an old time (one without its owner's write, not empty).
set -eu
root=$1
[ ! -d "$root" ] || chmod -R u+rwx "$root"
rm -rf "$root"
mkdir -p "$root/top"
cd "$root/top"
printf 'blank\n' > 'with blanks in it'
printf 'quotes\n' > "it's \"quoted\""
printf 'tab\n' > "$(printf 'tab\there')"
nl=$(printf 'x\nq'); nl=${nl%q}
mkdir "$nl"
printf 'newline\n' > "$nl/other"
printf 'newline\n' > "${nl}line"
printf 'backslash\n' > 'back\slash'
printf 'comma\n' > 'a,b,c'
printf 'latin1\n' > "$(printf 'caf\351-\377')"
printf 'long\n' > "$(printf '%0255d' 0)"
: > empty
ln -s 'with blanks in it' link-to-blanks
ln -s /nonexistent/target dangling-link
mkfifo a-fifo
deep=.
for level in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  deep="$deep/level$level"
done
mkdir -p "$deep"
printf 'deep\n' > "$deep/bottom"
mkdir sealed
printf 'sealed\n' > sealed/inside
chmod 0550 sealed
chmod 0750 "$nl"
# Folder times last: what is made in a folder changes its time.
touch -h -d '2001-02-03 04:05:06' sealed "$nl" level1 level1/level2 .
