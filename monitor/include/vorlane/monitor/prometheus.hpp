#pragma once
// Prometheus text exposition (format 0.0.4) of a registry snapshot. Same snapshot, same bytes.

#include <string>
#include <string_view>

#include "vorlane/monitor/registry.hpp"

namespace vorlane::monitor {

std::string render_prometheus(const RegistrySnapshot& snapshot);

// "" for no labels, otherwise {k="v",...}.
std::string render_labels(const Labels& labels);
// Always braced: the pairs, then le="<le>" last.
std::string render_labels_with_extra(const Labels& labels, std::string_view le);

// Backslash, double quote and line feed are escaped; everything else is copied unchanged.
std::string escape_label_value(std::string_view value);

// Shortest decimal text that reads back as the same double, never in exponent form.
std::string format_plain_double(double value);
// A histogram bound in seconds: "1e<exp>" for powers of ten, otherwise format_plain_double.
std::string format_bound(double seconds);

}  // namespace vorlane::monitor
