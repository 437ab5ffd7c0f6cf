// The smallest host program: it includes the library's headers as
// installed, links against libproxyagent.so and libproxyplatform.so, and
// takes the first step of a backup phase. Here there are no configuration
// records, so init fails; a host prints such an error and ends the phase.
// The example host (examples/) takes every step against a simulated client.
#include <cstdio>
#include <memory>

#include "CWqError.h"
#include "backup/ProxyBackup.h"

int main() {
  std::unique_ptr<ProxyBackup> phase(new ProxyBackup);
  const CWqError result = phase->init(2, 10, 5, 1001, 2, 0, "127.0.0.1", 0);
  std::printf("init: %s\n", result.IsError() ? result.AsString().c_str() : "connected");
  return 0;
}
