#pragma once

// The logger's part in error reporting: an spdlog sink that turns error
// events into reports and warnings into breadcrumbs of the next report, for
// the client that telemetry::init bound. Info and below are ignored. It does
// nothing while no client is bound.

#include <memory>

namespace spdlog::sinks {
class sink;
}

namespace keshd::telemetry {

std::shared_ptr<spdlog::sinks::sink> report_layer();

}  // namespace keshd::telemetry
