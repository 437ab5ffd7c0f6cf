#!/usr/bin/env bash
# The release step's install check:
#   install-smoke.sh BUILD_DIR CXX SOURCE TMP
# installs BUILD_DIR into TMP/prefix (TMP emptied first, removed at the end),
# compiles and links the host program SOURCE against the installed headers
# and libraries with CXX, and runs it. Fails when a step fails.
set -euo pipefail
build=$1 cxx=$2 source=$3 tmp=$4

rm -rf "$tmp" && mkdir -p "$tmp"
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
ls "$prefix/lib/libproxyagent.so" "$prefix/lib/libproxyplatform.so" "$prefix/include/proxyagent/Proxy.h"
"$cxx" -std=c++17 -I"$prefix/include/proxyagent" "$source" -o "$tmp/host" \
  -L"$prefix/lib" -lproxyagent -lproxyplatform -Wl,-rpath,"$prefix/lib"
# Its own settings store, so that loading the library reads no user's.
mkdir "$tmp/settings"
PROXY_SETTINGS_ROOT=$tmp/settings "$tmp/host"
