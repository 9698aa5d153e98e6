#pragma once

// A text that is set at most once and then never changes, so that readers
// need no lock: they see either nothing or the final value.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace keshd::backend::deferred {

class WriteOnceText {
 public:
  // Sets the text unless it is set already, in which case the new text is
  // dropped. True when this call set it. A call that races with the setting
  // call returns only once the text is in place.
  bool set(std::string value) {
    bool did_set = false;
    std::call_once(once_, [&] {
      value_ = std::move(value);
      is_set_.store(true, std::memory_order_release);
      did_set = true;
    });
    return did_set;
  }

  // None while unset. The view stays valid as long as the cell.
  std::optional<std::string_view> get() const {
    if (!is_set_.load(std::memory_order_acquire)) return std::nullopt;
    return std::string_view(value_);
  }

 private:
  std::once_flag once_;
  std::atomic<bool> is_set_{false};
  std::string value_;
};

}  // namespace keshd::backend::deferred
