#pragma once

#include <expected>
#include <string>

#include "vorlane/bridge/daemon/cli.hpp"
#include "vorlane/bridge/daemon/config.hpp"

namespace vorlane::bridge {

// The process entry: flags, configuration, start; returns the process exit code.
int daemon_main(int argc, char** argv);

// What the command line changes in the loaded configuration. Fails with the operator's text for a
// level, address or topic that cannot be used; the configuration is then partly changed.
std::expected<void, std::string> apply_overrides(const cli::CliArgs& args, DaemonConfig& config);

// A --topic value, "DDS:URI": the DDS topic name up to the first ':' that is not part of a "::", then
// the CoAP path, with or without a leading '/'. Type and QoS are a configuration entry's defaults.
std::expected<TopicConfig, std::string> topic_from_flag(std::string_view value);

}  // namespace vorlane::bridge
