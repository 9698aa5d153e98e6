#include "telemetry/report_layer.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "telemetry/client.hpp"
#include "telemetry/telemetry.hpp"

namespace keshd::telemetry {
namespace {

class ReportSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (message.level != spdlog::level::warn && message.level != spdlog::level::err &&
        message.level != spdlog::level::critical) {
      return;
    }
    auto client = current_client();
    if (!client) return;
    std::string text(message.payload.data(), message.payload.size());
    std::optional<std::string> logger;
    if (message.logger_name.size() > 0)
      logger = std::string(message.logger_name.data(), message.logger_name.size());

    if (message.level == spdlog::level::warn) {
      client->add_breadcrumb(Breadcrumb{.timestamp = message.time,
                                        .level = Level::warning,
                                        .category = std::move(logger),
                                        .message = std::move(text)});
      return;
    }
    Event event;
    event.timestamp = message.time;
    event.level = message.level == spdlog::level::critical ? Level::fatal : Level::error;
    event.logger = std::move(logger);
    event.message = std::move(text);
    client->capture_event(std::move(event));
  }
  void flush_() override {}
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> report_layer() {
  return std::make_shared<ReportSink>();
}

}  // namespace keshd::telemetry
