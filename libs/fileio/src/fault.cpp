/*
 * Makes chosen calls fail on demand: arm sets an error for the nth call of a kind, and seam::take
 * hands out that error once and 0 otherwise. One plan per kind sits in a process-wide table under
 * a mutex, and g_armed mirrors the number of plans still to fire. ScopedFault ties arming and
 * disarming to a scope.
 */
#include "quorval/fileio/fault.hpp"

#include <array>
#include <cstddef>
#include <mutex>

#include "seam.hpp"

namespace quorval::fileio {

namespace seam {

std::atomic<unsigned> g_armed{0};

}  // namespace seam

namespace fault {
namespace {

struct Plan {
  bool armed = false;
  bool fired = false;
  int error = 0;
  unsigned nth = 0;
  unsigned calls = 0;
};

// Close has to stay the enumerator with the highest value, because plan_of indexes the array
// without a check.
constexpr std::size_t kCalls = static_cast<std::size_t>(Call::Close) + 1;

struct Plans {
  std::mutex mutex;
  std::array<Plan, kCalls> plans;
  // The armed plans that have not fired yet; mirrored in seam::g_armed.
  unsigned pending = 0;
};

Plans& plans() {
  static Plans instance;
  return instance;
}

Plan& plan_of(Plans& all, Call call) {
  return all.plans[static_cast<std::size_t>(call)];
}

void forget(Plans& all, Plan& plan) {
  // A fired plan was already taken off `pending` by take; subtracting it again could wrap the
  // unsigned counter.
  if (plan.armed && !plan.fired) --all.pending;
  plan = Plan{};
  seam::g_armed.store(all.pending, std::memory_order_relaxed);
}

}  // namespace

void arm(Call call, int error, unsigned nth) {
  Plans& all = plans();
  std::lock_guard guard(all.mutex);
  Plan& plan = plan_of(all, call);
  forget(all, plan);
  plan = Plan{.armed = true, .error = error, .nth = nth == 0 ? 1 : nth};
  ++all.pending;
  seam::g_armed.store(all.pending, std::memory_order_relaxed);
}

void disarm(Call call) {
  Plans& all = plans();
  std::lock_guard guard(all.mutex);
  forget(all, plan_of(all, call));
}

void disarm_all() {
  Plans& all = plans();
  std::lock_guard guard(all.mutex);
  for (Plan& plan : all.plans)
    forget(all, plan);
}

unsigned calls(Call call) {
  Plans& all = plans();
  std::lock_guard guard(all.mutex);
  // Counts calls only while the plan waits to fire: with nth 3 it stops at 3. Disarming sets it
  // back to 0.
  return plan_of(all, call).calls;
}

bool fired(Call call) {
  Plans& all = plans();
  std::lock_guard guard(all.mutex);
  return plan_of(all, call).fired;
}

ScopedFault::ScopedFault(Call call, int error, unsigned nth) : call_(call) {
  arm(call, error, nth);
}

ScopedFault::~ScopedFault() {
  disarm(call_);
}

bool ScopedFault::fired() const {
  return fault::fired(call_);
}

unsigned ScopedFault::calls() const {
  return fault::calls(call_);
}

}  // namespace fault

int seam::take(fault::Call call) {
  fault::Plans& all = fault::plans();
  std::lock_guard guard(all.mutex);
  fault::Plan& plan = fault::plan_of(all, call);
  if (!plan.armed || plan.fired) return 0;
  // With nth 3 the first two calls return 0 and the third fires.
  if (++plan.calls != plan.nth) return 0;
  plan.fired = true;
  --all.pending;
  g_armed.store(all.pending, std::memory_order_relaxed);
  return plan.error;
}

}  // namespace quorval::fileio
