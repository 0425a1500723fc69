// The server's loop threads: a handler that blocks gets the loop taken up by another thread, and
// the threads added for it end once they have had nothing to do for a while, but never the last
// one free to run the loop.
#include "api/loop_threads.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace trellick::api {
namespace {

using namespace std::chrono_literals;

TEST(LoopThreadsTest, BlockedHandlersGetMoreThreadsWhichEndWhenNoLongerNeeded) {
  boost::asio::io_context ioc;
  LoopThreads loops(
      ioc, LoopThreadsOptions{.coreThreads = 1, .maxThreads = 8, .stall = 5ms, .linger = 50ms});
  loops.Start();
  ASSERT_EQ(loops.Threads(), 1u);

  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  bool open = false;
  constexpr int kBlocked = 4;
  for (int i = 0; i < kBlocked; ++i) {
    boost::asio::post(ioc, [&] {
      const LoopThreads::InHandler inHandler(loops);
      std::unique_lock lock(m);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    });
  }
  {
    // All of them run at once, although the loop started with one thread.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 15s, [&] { return waiting == kBlocked; }));
    EXPECT_GE(loops.Threads(), static_cast<std::size_t>(kBlocked));
    open = true;
    cv.notify_all();
  }
  // Work posted afterwards still runs...
  std::promise<void> ran;
  boost::asio::post(ioc, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(15s), std::future_status::ready);
  // ...and the added threads end after their linger, back to the core thread.
  for (int i = 0; i < 1500 && loops.Threads() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(loops.Threads(), 1u);
  loops.Stop();
}

TEST(LoopThreadsTest, NoMoreThreadsThanTheCeiling) {
  boost::asio::io_context ioc;
  LoopThreads loops(
      ioc, LoopThreadsOptions{.coreThreads = 1, .maxThreads = 2, .stall = 5ms, .linger = 30s});
  loops.Start();
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool open = false;
  for (int i = 0; i < 3; ++i) {
    boost::asio::post(ioc, [&] {
      const LoopThreads::InHandler inHandler(loops);
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    });
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 15s, [&] { return started == 2; }));
  }
  EXPECT_EQ(loops.Threads(), 2u);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(started, 2);  // the third waits for a thread to come free
    open = true;
    cv.notify_all();
  }
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 15s, [&] { return started == 3; }));
  }
  loops.Stop();
}

// Set by work that ran on the calling thread: a thread started since has it unset.
thread_local bool tRanHere = false;

TEST(LoopThreadsTest, TheOnlyThreadFreeToRunTheLoopStaysPastItsLinger) {
  boost::asio::io_context ioc;
  LoopThreads loops(
      ioc, LoopThreadsOptions{.coreThreads = 1, .maxThreads = 8, .stall = 5ms, .linger = 10ms});
  loops.Start();
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool open = false;
  boost::asio::post(ioc, [&] {
    const LoopThreads::InHandler inHandler(loops);
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 15s, [&] { return held; }));
  }
  // The core thread is held: the added thread runs whatever comes.
  std::promise<void> first;
  boost::asio::post(ioc, [&] {
    tRanHere = true;
    first.set_value();
  });
  ASSERT_EQ(first.get_future().wait_for(15s), std::future_status::ready);
  // Many lingers without work pass; the same thread still takes the next work, and no other was
  // started in between.
  std::this_thread::sleep_for(200ms);
  std::promise<bool> second;
  boost::asio::post(ioc, [&] { second.set_value(tRanHere); });
  auto sameThread = second.get_future();
  ASSERT_EQ(sameThread.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(sameThread.get());
  EXPECT_EQ(loops.Threads(), 2u);
  {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  loops.Stop();
}

}  // namespace
}  // namespace trellick::api
