#pragma once

// A turn clock that moves only when the test says so. Sleepers due at the
// new time are woken by advance(); the test then polls its io_context.
// Declare it before the io_context, so that coroutines still asleep when a
// test ends leave its list before it goes.

#include <list>
#include <memory>

#include "core/sync/wakeup.hpp"
#include "runtime/turn_reply/clock.hpp"

namespace keshd::runtime::turn_reply {

class ManualTurnClock final : public TurnClock {
 public:
  explicit ManualTurnClock(Instant start = Instant(std::chrono::hours(1))) : now_(start) {}

  Instant now() const override { return now_; }

  boost::asio::awaitable<void> sleep_until(Instant deadline) override {
    if (now_ >= deadline) co_return;
    std::shared_ptr<core::sync::Wakeup> wakeup = co_await core::sync::Wakeup::create();
    Registration registration(sleepers_, Sleeper{deadline, wakeup});
    co_await wakeup->wait();
  }

  void advance(Duration by) {
    now_ += by;
    for (const Sleeper& sleeper : sleepers_)
      if (sleeper.deadline <= now_) sleeper.wakeup->ring();
  }

  std::size_t sleepers() const { return sleepers_.size(); }

 private:
  struct Sleeper {
    Instant deadline;
    std::shared_ptr<core::sync::Wakeup> wakeup;
  };
  // Keeps a sleeper listed for as long as its wait lasts.
  class Registration {
   public:
    Registration(std::list<Sleeper>& list, Sleeper sleeper)
        : list_(list), at_(list.insert(list.end(), std::move(sleeper))) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { list_.erase(at_); }

   private:
    std::list<Sleeper>& list_;
    std::list<Sleeper>::iterator at_;
  };

  Instant now_;
  std::list<Sleeper> sleepers_;
};

}  // namespace keshd::runtime::turn_reply
