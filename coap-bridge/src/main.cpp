/*
 * Process entry point: hands argc and argv to the bridge daemon and returns its exit status.
 */
#include "vorlane/bridge/daemon/entry.hpp"

int main(int argc, char** argv) {
  return vorlane::bridge::daemon_main(argc, argv);
}
