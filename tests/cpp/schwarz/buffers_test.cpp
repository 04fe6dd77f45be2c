/*
 * Tests the buffer machinery behind the Schwarz preconditioner. PoisonMutex marks itself poisoned
 * when an exception unwinds through a live guard; it keeps the value but then refuses into_inner.
 * WorkerBufferStack hands a worker buffers from its own list first, then from the shared list,
 * then from a factory. give_back returns a buffer to the worker, and into_buffers returns every
 * buffer unless the shared list is poisoned. reduce_sweeps writes the sum of the accumulators into
 * an output, and reset_sweeps zeroes them.
 */
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/pool.hpp"
#include "schwarz_precond/schwarz/buffers.hpp"
#include "schwarz_precond/schwarz/poison_mutex.hpp"

namespace {

namespace sc = schwarz_precond::schwarz;

// Buffers sized 2 for the accumulator and 3 for local_rhs and local_sol, the sizes the empty-stack
// check below expects. Each is tagged through accumulator[0] so tests can tell them apart.
sc::AdditiveSweepBuffers tagged(double tag) {
  sc::AdditiveSweepBuffers b(2, 3);
  b.accumulator[0] = tag;
  return b;
}

// Collects the tags in list order.
std::vector<double> tags(const std::vector<sc::AdditiveSweepBuffers>& list) {
  std::vector<double> out;
  for (const auto& b : list) out.push_back(b.accumulator[0]);
  return out;
}

TEST(PoisonMutex, AnExceptionLeavingTheLockMarksIt) {
  sc::PoisonMutex<int> m(5);
  { *m.lock() += 1; }
  // The first guard was released without an exception, so the lock stays clean and the value is 6.
  EXPECT_FALSE(m.lock().poisoned());
  try {
    auto g = m.lock();
    *g += 1;
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  {
    // The increment made before the throw is kept (5 + 1 + 1 = 7) even though the lock is now
    // poisoned.
    auto g = m.lock();
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(*g, 7);
  }
  // into_inner yields nothing once the mutex is poisoned.
  EXPECT_FALSE(m.into_inner().has_value());

  // A guard taken while another exception is in flight is not blamed for it.
  sc::PoisonMutex<int> clean(1);
  struct TakesLockWhileUnwinding {
    sc::PoisonMutex<int>* m;
    // Runs during the unwinding of the exception below; the guard it takes is created and released
    // inside that unwinding.
    ~TakesLockWhileUnwinding() { *m->lock() += 1; }
  };
  try {
    TakesLockWhileUnwinding t{&clean};
    throw std::runtime_error("outside");
  } catch (const std::runtime_error&) {
  }
  auto value = clean.into_inner();
  ASSERT_TRUE(value.has_value());
  // 1 plus the destructor's increment gives 2, and the lock was not poisoned.
  EXPECT_EQ(*value, 2);
}

TEST(WorkerBufferStack, TakesOwnThenSharedThenNew) {
  // The own list starts empty, and the shared list holds tags 1 then 2; take pops from the shared
  // list's end.
  sc::WorkerReductionBuffers stack(2, 3, {tagged(1), tagged(2)});
  sc::AdditiveSweepBuffers b = stack.take();
  EXPECT_EQ(b.accumulator[0], 2);  // the shared list's last
  stack.give_back(std::move(b));
  // give_back put tag 2 on this worker's own list, which take checks before the shared one.
  b = stack.take();
  EXPECT_EQ(b.accumulator[0], 2);  // back from the own list, not the shared one
  stack.give_back(std::move(b));
  auto all = std::move(stack).into_buffers();
  ASSERT_TRUE(all.has_value());
  // The shared list still holds 1 and the own list holds 2; into_buffers lists shared before own.
  EXPECT_EQ(tags(*all), (std::vector<double>{1, 2}));  // shared first, then own

  sc::WorkerReductionBuffers empty(2, 3, {});
  // With both lists empty, take builds a zeroed buffer of the sizes given to the constructor.
  const sc::AdditiveSweepBuffers fresh = empty.take();
  EXPECT_EQ(fresh.accumulator, (std::vector<double>{0, 0}));
  EXPECT_EQ(fresh.local_rhs, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(fresh.local_sol, (std::vector<double>{0, 0, 0}));
}

TEST(WorkerBufferStack, NestedWorkersNeverShareABuffer) {
  // Every item holds its buffer across a nested parallel loop, during which
  // its thread may run other items of the same loop.
  const std::size_t items = 2000;
  // Shared buffers carry ids 0, 1 and 2, and the factory numbers each new buffer from 3 upward.
  // Ids therefore stay below items + 3, within the range of in_use.
  std::atomic<int> made{0};
  std::vector<std::atomic<int>> in_use(items + 8);
  std::vector<int> shared_ids = {0, 1, 2};
  made = 3;
  std::vector<sc::LocalSolveScratch> shared;
  for (int id : shared_ids) {
    shared.emplace_back(1);
    shared.back().local_rhs[0] = id;
  }
  sc::WorkerBufferStack<sc::LocalSolveScratch> stack(std::move(shared), [&] {
    sc::LocalSolveScratch b(1);
    b.local_rhs[0] = made++;
    return b;
  });
  std::atomic<int> clashes{0};
  pool::for_each_index(items, [&](std::size_t) {
    sc::LocalSolveScratch b = stack.take();
    const auto id = static_cast<std::size_t>(b.local_rhs[0]);
    // exchange returns the old flag, so a non-zero value means another item holds the same buffer
    // right now.
    if (in_use[id].exchange(1) != 0) clashes++;
    pool::for_each_index(4, [](std::size_t) {});
    in_use[id].store(0);
    stack.give_back(std::move(b));
  });
  EXPECT_EQ(clashes.load(), 0);
  auto all = std::move(stack).into_buffers();
  ASSERT_TRUE(all.has_value());
  // Every buffer ever made, shared or built, comes back exactly once: the count matches and each
  // id appears once.
  ASSERT_EQ(all->size(), static_cast<std::size_t>(made.load()));
  std::vector<int> seen(all->size(), 0);
  for (const auto& b : *all) seen[static_cast<std::size_t>(b.local_rhs[0])]++;
  for (int s : seen) EXPECT_EQ(s, 1);
}

// A buffer whose move fails on demand: the failure leaves the shared lock.
struct Explosive {
  int tag;
  bool explode;
  Explosive(int t, bool e) : tag(t), explode(e) {}
  // Copies the fields, then throws if the source was marked to explode.
  Explosive(Explosive&& o) : tag(o.tag), explode(o.explode) {
    if (explode) throw std::runtime_error("move failed");
  }
  Explosive& operator=(Explosive&&) = default;
};

TEST(WorkerBufferStack, PoisonedSharedListFallsBackToTheFactory) {
  std::vector<Explosive> shared;
  // Reserving keeps the second emplace_back from moving the first element, and building in place
  // never calls the throwing move.
  shared.reserve(2);
  shared.emplace_back(1, false);
  shared.emplace_back(2, true);
  sc::WorkerBufferStack<Explosive> stack(std::move(shared), [] { return Explosive(99, false); });
  // take moves the last shared buffer, tag 2, out under the shared lock. Its move throws, which
  // poisons that lock.
  EXPECT_THROW(stack.take(), std::runtime_error);
  // Buffer 1 is still in the shared list, but the list is poisoned.
  Explosive b = stack.take();
  // A poisoned shared list is skipped, so the buffer comes from the factory.
  EXPECT_EQ(b.tag, 99);
  stack.give_back(std::move(b));
  // into_buffers cannot recover the poisoned shared list, so it yields nothing.
  EXPECT_FALSE(std::move(stack).into_buffers().has_value());
}

TEST(SweepLists, ReduceJoinsInListOrderAndResetClearsAccumulators) {
  std::vector<sc::AdditiveSweepBuffers> list;
  list.emplace_back(2, 1);
  list.emplace_back(2, 1);
  list[0].accumulator = {1, 2};
  list[1].accumulator = {3, 4};
  list[0].local_rhs[0] = 7;
  list[1].local_sol[0] = 8;
  std::vector<double> z(2, -5.0);
  // z's -5 entries are overwritten, not added to: {1 + 3, 2 + 4} = {4, 6}.
  sc::reduce_sweeps(list, z);
  EXPECT_EQ(z, (std::vector<double>{4, 6}));

  // Only the accumulators are zeroed, to +0.0; the local vectors keep 7 and 8.
  sc::reset_sweeps(list);
  for (const auto& b : list) {
    EXPECT_EQ(b.accumulator, (std::vector<double>{0, 0}));
    EXPECT_FALSE(std::signbit(b.accumulator[0]));
  }
  EXPECT_EQ(list[0].local_rhs[0], 7);
  EXPECT_EQ(list[1].local_sol[0], 8);

  // One buffer is copied, -0.0 becoming +0.0; across several chunks too.
  std::vector<sc::AdditiveSweepBuffers> one;
  one.emplace_back(10000, 1);
  for (std::size_t j = 0; j < 10000; ++j) one[0].accumulator[j] = j % 2 ? -0.0 : double(j);
  // big starts at 1.0, so adding instead of copying would show as j + 1.
  std::vector<double> big(10000, 1.0);
  sc::reduce_sweeps(one, big);
  for (std::size_t j = 0; j < 10000; ++j) {
    ASSERT_EQ(big[j], j % 2 ? 0.0 : double(j));
    ASSERT_FALSE(std::signbit(big[j])) << j;
  }
}

}  // namespace
