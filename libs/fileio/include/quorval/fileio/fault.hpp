#pragma once

// The failure seam: a test makes one system call of this library fail with a
// chosen errno, to check what a failing step leaves behind.
//
//   fileio::fault::ScopedFault fault(fileio::fault::Call::Fsync, EIO);  // the next fsync
//   EXPECT_FALSE(fileio::replace_file(target, "new"));
//   EXPECT_TRUE(fault.fired());
//
// Only calls made through this library count, from every thread of the
// process. A failing Close still releases the descriptor, as close does. When
// nothing is armed the cost is one relaxed atomic load per call.

namespace quorval::fileio::fault {

enum class Call { Open, Read, Write, Fchmod, Fsync, Rename, Close };

// From now on, the `nth` call of `call` (1: the very next one) fails with
// `error`, once; later calls run normally. Replaces an earlier plan for `call`.
void arm(Call call, int error, unsigned nth = 1);
// Forgets the plan for `call`.
void disarm(Call call);
void disarm_all();
// The calls of `call` counted since it was armed, up to the failing one.
unsigned calls(Call call);
// True once the armed call has failed.
bool fired(Call call);

// arm() for the guard's lifetime.
class ScopedFault {
 public:
  ScopedFault(Call call, int error, unsigned nth = 1);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

  bool fired() const;
  unsigned calls() const;

 private:
  Call call_;
};

}  // namespace quorval::fileio::fault
