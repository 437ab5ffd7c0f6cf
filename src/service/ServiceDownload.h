// The receiving side of the service downloads, on any connection: the
// client's file-transfer sequence into `destination` (a folder for log
// files, the file's own path for the directory-change file). `cut` is called
// when the transfer ends early (a receive failure, a refused name, a local
// failure) so that the caller can close the link.
//
// Each message restarts the wait for the next (TIMEOUT_DOWNLOAD; 0: no
// limit). An interruptWaits of the link made after interruptCount() gave
// `interruptsSeen` ends the download with ECANCELED (125) at its next wait,
// also one made while a message was being handled; what has already arrived
// is still taken. The first form takes the count when it is called.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "CWqError.h"

class ClProxyConnection;

CWqError ReceiveDownload(ClProxyConnection& link, bool logFiles, const std::string& destination,
                         const std::function<void()>& cut);
CWqError ReceiveDownload(ClProxyConnection& link, bool logFiles, const std::string& destination,
                         const std::function<void()>& cut, uint64_t interruptsSeen);
