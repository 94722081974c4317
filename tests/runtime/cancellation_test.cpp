/*
 * Checks how a signal runs its callbacks and how tasks find it. A callback runs on Raise in
 * registration order, provided its Registration object still exists when its turn comes. The last
 * test sets a signal on the topmost task and reads it back two awaits further down.
 */
#include "runtime/cancellation.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/task.h"

namespace tarnwick {
namespace {

TEST(CancellationSignal, RaisesEachLiveRegistrationOnceInOrder) {
  CancellationSignal signal;
  std::vector<std::string> fired;
  CancellationSignal::Registration first(&signal, [&] { fired.push_back("first"); });
  auto dropped = std::make_unique<CancellationSignal::Registration>(
      &signal, [&] { fired.push_back("dropped"); });
  CancellationSignal::Registration last(&signal, [&] { fired.push_back("last"); });
  dropped.reset();

  signal.Raise();
  signal.Raise();
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "last"}));
  EXPECT_TRUE(signal.Raised());

  // Registering on a raised signal holds nothing; after Reset the signal works again.
  CancellationSignal::Registration late(&signal, [&] { fired.push_back("late"); });
  signal.Reset();
  // `late` is still in scope for the next raise yet must stay out of `fired`, and so must `first`
  // and `last`, which already had their turn.
  CancellationSignal::Registration again(&signal, [&] { fired.push_back("again"); });
  signal.Raise();
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "last", "again"}));
}

TEST(CancellationSignal, CallbackMayDropLaterRegistrations) {
  CancellationSignal signal;
  int fired = 0;
  auto second = std::make_unique<CancellationSignal::Registration>(&signal, [&] { ++fired; });
  CancellationSignal::Registration first(&signal, [&] {
    ++fired;
    // By now the callback of `second` has returned, so dropping it here leaves the count at 2.
    second.reset();
  });
  // `second` was registered first, so it runs first; build the opposite order too.
  signal.Raise();
  EXPECT_EQ(fired, 2);

  CancellationSignal other;
  fired = 0;
  std::unique_ptr<CancellationSignal::Registration> victim;
  CancellationSignal::Registration killer(&other, [&] {
    ++fired;
    victim.reset();
  });
  // Filled only after `killer` is registered, so that `killer` runs first, destroys this
  // registration in the middle of the raise and keeps the count at 1.
  victim = std::make_unique<CancellationSignal::Registration>(&other, [&] { ++fired; });
  other.Raise();
  EXPECT_EQ(fired, 1);
}

Task<CancellationSignal*> Leaf() { co_return co_await CurrentCancellation(); }

Task<CancellationSignal*> Middle() { co_return co_await Leaf(); }

TEST(CancellationSignal, ReachesNestedTasksFromTheTopmost) {
  CancellationSignal signal;
  CancellationSignal* seen = &signal;
  Task<void> top = [](CancellationSignal*& out) -> Task<void> { out = co_await Middle(); }(seen);
  top.SetCancellation(&signal);
  // Cleared once the task is built, so the check below passes only if the body runs after
  // SetCancellation and writes the pointer.
  seen = nullptr;
  Spawn(std::move(top), [](std::exception_ptr) {});
  EXPECT_EQ(seen, &signal);

  // Without one set, the layers below see none.
  EXPECT_EQ(RunSync(Middle()), nullptr);
}

}  // namespace
}  // namespace tarnwick
