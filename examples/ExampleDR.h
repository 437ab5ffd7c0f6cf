// What the dr mode's two runs share: the client's status answers, and the
// VTL run (ExampleDRVTL.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CWqError.h"
#include "ClProxyMsg.h"
#include "ExampleOptions.h"
#include "FXClock.h"
#include "SimScript.h"
#include "SimServiceDaemon.h"

// A DR_JOB_STATUS_MSG blob: `first`, then the exit code and text when given.
std::shared_ptr<ClProxyMsg> DRStatusBlob(const std::string& first, const uint32_t* code, const std::string* text);
// The client's answer to the DR start: it schedules its going down (30 s on)
// and its coming back as `back` (`backAfterMs` on) on the virtual clock, then
// answers with its job number. Scheduled before the answer, so the driver,
// whose waits move the clock once the answer is in, cannot outrun it. While
// the client is down `back` holds its port without listening (connects are
// refused), so that no other program takes the port before it comes back;
// a failure to hold or listen is printed.
SimScript DRStartAnswer(FXVirtualClock& clock, SimServiceDaemon& daemon, SimServiceDaemon& back,
                        int64_t backAfterMs);
// The whole VTL DR job: pre-scan, tape initialisation, the five steps, the
// index update and the drive cleanup.
CWqError RunVTLDR(const ExampleOptions& options);
