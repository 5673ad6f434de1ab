// Compiled into every test program: runtimes that tests start (in-process or as child processes,
// which inherit the environment) keep DDS traffic on loopback with unicast discovery, so nothing
// multicasts out of the host's default route. A test that wants other settings sets them itself.
#include <cstdlib>

namespace {
const bool kLoopbackDefaults = [] {
  setenv("VORLANE_INTERFACE", "127.0.0.1", 0);
  setenv("VORLANE_NO_MULTICAST", "1", 0);
  return true;
}();
}  // namespace
