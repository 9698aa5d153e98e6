#include "telemetry/hooks.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "quorval/binpath/home.hpp"
#include "telemetry/redact.hpp"

namespace keshd::telemetry {
namespace {

constexpr std::size_t kKeyLength = 160;

std::string clean(std::string_view message, const std::optional<std::string>& home) {
  return mask_secrets(home ? mask_home(message, *home) : std::string(message));
}

void clean(std::optional<std::string>& message, const std::optional<std::string>& home) {
  if (message) message = clean(*message, home);
}

// The first `count` characters (code points) of a UTF-8 text.
std::string first_characters(std::string_view utf8, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < utf8.size() && taken < count; ++taken) {
    ++i;
    while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80)
      ++i;
  }
  return std::string(utf8.substr(0, i));
}

std::string_view key_source(const Event& event) {
  if (!event.exceptions.empty() && event.exceptions.back().value) return *event.exceptions.back().value;
  if (event.message) return *event.message;
  if (event.logentry) return *event.logentry;
  return {};
}

}  // namespace

std::optional<std::string> home_text_from(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  std::string home_utf8 = text::lossy_utf8(*home);
  // Counted in characters, so "/" alone masks nothing.
  const auto characters =
      std::ranges::count_if(home_utf8, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (characters < 2) return std::nullopt;
  return home_utf8;
}

std::optional<std::string> home_text() {
  auto home = quorval::binpath::home_dir();
  if (!home) return std::nullopt;
  return home_text_from(home->native());
}

bool Limiter::admit(const std::string& key, MonotonicClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (auto found = seen_.find(key); found != seen_.end() && now - found->second < kRepeatWindow) return false;
  if (!window_start_) {
    window_start_ = now;
    count_ = 0;
  } else if (now - *window_start_ < kVolumeWindow) {
    if (count_ >= kVolumeLimit) return false;
  } else {
    window_start_ = now;
    count_ = 0;
  }
  ++count_;
  seen_[key] = now;
  return true;
}

std::string event_key(const Event& event) {
  std::string words;
  for (std::string_view word : text::split_white_space(key_source(event))) {
    if (!words.empty()) words += ' ';
    const bool has_digit = std::ranges::any_of(word, [](char c) { return c >= '0' && c <= '9'; });
    words += has_digit ? std::string_view("#") : word;
  }
  words = first_characters(words, kKeyLength);
  return event.logger ? *event.logger + "|" + words : words;
}

std::optional<Event> before_send(Event event, const std::optional<std::string>& home, Limiter& limiter,
                                 MonotonicClock::time_point now) {
  event.user.reset();
  event.server_name.reset();
  clean(event.logger, home);
  clean(event.message, home);
  clean(event.logentry, home);
  for (ExceptionRecord& exception : event.exceptions) {
    exception.type = clean(exception.type, home);
    clean(exception.value, home);
    for (StackFrame& frame : exception.frames)
      frame.function = clean(frame.function, home);
  }
  for (auto& [name, value] : event.tags)
    value = clean(value, home);
  for (Breadcrumb& crumb : event.breadcrumbs) {
    clean(crumb.category, home);
    clean(crumb.message, home);
  }

  if (!limiter.admit(event_key(event), now)) return std::nullopt;
  return event;
}

Breadcrumb before_breadcrumb(Breadcrumb breadcrumb, const std::optional<std::string>& home) {
  clean(breadcrumb.category, home);
  clean(breadcrumb.message, home);
  return breadcrumb;
}

}  // namespace keshd::telemetry
