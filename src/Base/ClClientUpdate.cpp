// The IBM i update through the daemon: the package over a "SERVICE"
// connection, the services going down, and two connects in a row once the
// daemon is back. Every sleep and time read is the platform clock's.
#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

#include "ClBasicMsgs.h"
#include "ClClientManager.h"
#include "ClFileStreamMsgs.h"
#include "ClLaunchMsgs.h"
#include "ClProxyClientConnection.h"
#include "ClProxyTimeouts.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "FXPath.h"
#include "FXThread.h"
#include "ProxyEventIds.h"

namespace {

// Each FILE_DATA_MSG carries up to this many bytes of the package.
const size_t kBlockSize = 65536;
const int kProbePauseMs = 3000;
const int kDownPauseMs = 60000;
const int kPassPauseMs = 5000;
// Pauses after a refused reconnect: kRetryMs at first, then kSlowRetryMs once the time since the
// acknowledgement has passed kSlowRetryAfterSeconds.
const int kRetryMs = 15000;
const int kSlowRetryMs = 30000;
const int64_t kSlowRetryAfterSeconds = 600;

}  // namespace

// Runs the update in order: announce, send the package, wait for its acknowledgement, probe until
// the services stop, then wait until two connects in a row succeed. Failures of the connect and
// the launch are passed up as they are. Later failures return an EV_CLIENT_OPERATION_FAILED event
// error, or stoppedError where the cause was a stop.
CWqError ClClientManager::updateIBMI(long long jobId) {
  raiseInfoEvent(EV_CLIENT_OUT_OF_DATE, jobId);
  FX_LOG(0, "Remote client '%s' is not up-to-date. Will request update.", host.c_str());
  // A stop from the call's start on ends the update: its sends and the wait
  // for the acknowledgement (no limit with a setting of 0) at once, its
  // pauses at their end.
  const Operation operation(*this);
  const uint64_t interruptsSeen = operation.since();

  ClProxyClientConnectionPtr link = newDaemonLink();
  link->setDisconnectOnDelete(true);
  CWqError result = link->connectToClient(host, port, velliconId, appId, clientId, true, interruptsSeen);
  if (result.IsError()) return result.Push(FX_HERE);
  ClLaunchCmdMsg launch(0, "SERVICE");
  result = link->sendMessage(&launch, interruptsSeen);
  if (result.IsError()) return result.Push(FX_HERE);

  ClEmptyMsg announce(CLIENT_UPDATE_MSG);
  result = link->sendMessage(&announce, interruptsSeen);
  if (result.IsError()) {
    FX_LOG(-1, "%s", result.AsString().c_str());
    if (FXErrorUtil::IsErrNo(result, ECANCELED)) return stoppedError(FX_HERE, "The update");
    return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_CLIENT_OPERATION_FAILED, "message send failed");
  }
  raiseInfoEvent(EV_CLIENT_INSTALL_STARTED, jobId);

  // Transfer.
  const std::string package = FXPath::Append(localPackageFolder, "KXINSTPKG.savf", 0);
  // A package that cannot be opened skips the read loop, and the daemon gets a bad EOF for it
  // below.
  std::ifstream file(package, std::ios::binary);
  std::unique_ptr<char[]> block(new char[kBlockSize]);
  // Shared by every send failure of the transfer: it closes the file and raises
  // EV_CLIENT_INSTALL_FAILED before choosing the error.
  auto sendFailed = [&](const CWqError& error) {
    file.close();
    FX_LOG(-1, "%s", error.AsString().c_str());
    raiseInfoEvent(EV_CLIENT_INSTALL_FAILED, jobId);
    if (FXErrorUtil::IsErrNo(error, ECANCELED)) return stoppedError(FX_HERE, "The update's transfer");
    return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_CLIENT_OPERATION_FAILED, "message send failed");
  };
  // Example: a 150000-byte package goes out as 65536, 65536 and 18928 bytes; the short read sets
  // eof, which ends the loop at its next test. A size that is a multiple of the block size ends
  // instead on a read of 0 bytes.
  while (file.is_open() && file.good()) {
    file.read(block.get(), static_cast<std::streamsize>(kBlockSize));
    const std::streamsize got = file.gcount();
    if (got <= 0) break;
    // The message is built over the block's own bytes, which the next read overwrites only after
    // this send has returned.
    ClBlobMsg data(FILE_DATA_MSG, ClBlobMsg::Borrow, block.get(), static_cast<uint32_t>(got));
    result = link->sendMessage(&data, interruptsSeen);
    if (result.IsError()) return sendFailed(result);
  }
  // Only a read that reached eof without a stream error counts as a complete transfer; otherwise
  // the daemon gets a bad EOF. The acknowledgement is awaited in both cases.
  if (file.is_open() && file.eof() && !file.bad()) {
    FX_LOG(0, "package has been transfered to client");
    ClEmptyMsg end(GOOD_EOF_MSG);
    result = link->sendMessage(&end, interruptsSeen);
  } else {
    FX_LOG(0, "failure while transferring file eof:%d good:%d", file.eof() ? 1 : 0, file.good() ? 1 : 0);
    ClBadEofMsg end("failed to send package file");
    result = link->sendMessage(&end, interruptsSeen);
  }
  file.close();
  if (result.IsError()) return sendFailed(result);

  // Acknowledgement.
  ClProxyMsg* received = nullptr;
  result = link->recvMessage(received, {CLIENT_VERSION_MSG, GOOD_EOF_MSG, BAD_EOF_MSG},
                             getTimeOutValue(TIMEOUT_UPDATE_ACK), interruptsSeen);
  std::unique_ptr<ClProxyMsg> ack(received);
  if (result.IsError() || !ack) {
    raiseInfoEvent(EV_CLIENT_INSTALL_FAILED, jobId);
    if (FXErrorUtil::IsErrNo(result, ECANCELED))
      return stoppedError(FX_HERE, "The wait for the update's acknowledgement");
    return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_CLIENT_OPERATION_FAILED, "message receive failed");
  }
  // Either of the other listed types, a version message or a bad EOF, fails the update.
  if (ack->getMsgType() != GOOD_EOF_MSG) {
    raiseInfoEvent(EV_CLIENT_INSTALL_FAILED, jobId);
    return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_CLIENT_OPERATION_FAILED, "can't copy package to remote machine");
  }
  ack.reset();
  FX_LOG(0, "Client accepted package and starting update");
  // The later limits are all counted from this time, so the stop wait and the 60 s pause use up
  // part of the reconnect limit.
  const int64_t acknowledged = FXTime();

  // Services stop: a probe that can no longer be sent means they are down.
  const int64_t stopLimit = getTimeOutValue(TIMEOUT_UPDATE_SERVICES_STOP);
  for (;;) {
    ClEmptyMsg probe(SERVICE_CHECK_MSG);
    const CWqError probed = link->sendMessage(&probe, interruptsSeen);
    // A probe the host stopped says nothing about the services.
    if (FXErrorUtil::IsErrNo(probed, ECANCELED) || stopped(interruptsSeen))
      return stoppedError(FX_HERE, "The wait for the services to stop for the update");
    if (probed.IsError()) break;
    if (FXTime() - acknowledged > stopLimit) {
      link.reset();
      FX_LOG(-1, "Client services didn't stop as part of the update installation.");
      return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_CLIENT_OPERATION_FAILED,
                                            "Client services didn't stop as part of the update installation.");
    }
    FXThread::Sleep(kProbePauseMs);
  }

  FX_LOG(1, "Closing connection and will re-connect soon...");
  link.reset();
  // This pause is not interrupted; a stop is seen at the top of the next loop.
  FXThread::Sleep(kDownPauseMs);
  const char* const kBackWait = "The wait for the services to come back after the update";
  // The setting is scaled by 60 before it is compared with FXTime differences. Example: a setting
  // of 20 gives 1200, so refusals are retried every 15 s until 600 after the acknowledgement, then
  // every 30 s until 1200.
  const int64_t reconnectLimit = static_cast<int64_t>(getTimeOutValue(TIMEOUT_UPDATE_RECONNECT)) * 60;
  // count is the number of connects in a row that succeeded; two of them end the update with
  // success.
  int count = 0;
  bool slowRetry = false;

  for (;;) {
    if (stopped(interruptsSeen)) return stoppedError(FX_HERE, kBackWait);
    if (count > 1) return CWqError::Success();
    FXThread::Sleep(kPassPauseMs);
    // Each pass uses a fresh link. The inner loop reuses it, since a failed connect leaves it
    // without a socket.
    ClProxyClientConnectionPtr again = newDaemonLink();
    for (;;) {
      if (stopped(interruptsSeen)) return stoppedError(FX_HERE, kBackWait);
      result = again->connectToClient(host, port, velliconId, appId, clientId, true, interruptsSeen);
      FX_LOG(1, "Re-connecting to client (firstEvent=%d)  --> %s", slowRetry ? 1 : 0,
             result.IsError() ? result.AsString().c_str() : "success");
      if (!result.IsError()) break;
      const std::string text = result.AsString();
      // Only a refusal is taken to mean the services are still down; any other error fails the
      // update at once.
      if (!FXErrorUtil::IsErrNo(result, ECONNREFUSED)) {
        FX_LOG(-1, "%s", text.c_str());
        return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_CLIENT_OPERATION_FAILED,
                                              "Can't connect to the remote client using host name '%s' and port "
                                              "'%d'. Services down or network error. %s",
                                              host.c_str(), static_cast<int>(port), text.c_str());
      }
      if (count != 0) FX_LOG(-1, "Failed to connect on second attempt.");
      // A refusal resets the run, so a success followed by a refusal needs two more successes.
      count = 0;
      const int64_t elapsed = FXTime() - acknowledged;
      // The first time past kSlowRetryAfterSeconds only switches to the slow pause; the limit is
      // checked from the next refusal on.
      if (!slowRetry && elapsed > kSlowRetryAfterSeconds)
        slowRetry = true;
      else if (slowRetry && elapsed > reconnectLimit)
        return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_CLIENT_OPERATION_FAILED,
                                              "Can't connect to the remote client using host name '%s' and port "
                                              "'%d'. Services down or network error. %s",
                                              host.c_str(), static_cast<int>(port), text.c_str());
      FXThread::Sleep(slowRetry ? kSlowRetryMs : kRetryMs);
    }
    FX_LOG(1, "Re-connected to client...");
    ClEmptyMsg disconnect(DISCONNECT_MSG);
    again->sendMessage(&disconnect, interruptsSeen);  // the link closes anyway
    again.reset();
    ++count;
  }
}
