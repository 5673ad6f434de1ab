#pragma once

namespace vorlane::bridge {
// The process entry: flags, configuration, start; returns the process exit code.
int daemon_main(int argc, char** argv);
}  // namespace vorlane::bridge
