/*
 * Checks Channel's contract: values come out in send order up to its capacity, a closed channel
 * rejects sends but still yields what it holds, a triggered stop token ends a wait that has no
 * answer, and a receive or close wakes a thread blocked on the other side.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace orvane {
namespace {

TEST(Channel, DeliversInOrderWithinItsCapacityAndDrainsAfterClose) {
  Channel<std::string> ch(2);
  std::stop_source stop;
  EXPECT_TRUE(ch.send("a", stop.get_token()));
  EXPECT_TRUE(ch.send("b", stop.get_token()));
  EXPECT_EQ(ch.size(), 2u);
  ch.close();
  EXPECT_TRUE(ch.closed());
  // Rejected because the channel is closed, even though nothing has been received.
  EXPECT_FALSE(ch.send("c", stop.get_token()));
  EXPECT_EQ(ch.receive(stop.get_token()), "a");
  EXPECT_EQ(ch.receive(stop.get_token()), "b");
  EXPECT_EQ(ch.receive(stop.get_token()), std::nullopt);
}

TEST(Channel, StopTokensEndTheWaits) {
  Channel<int> ch(1);
  std::stop_source running;
  ASSERT_TRUE(ch.send(1, running.get_token()));
  std::stop_source stopped;
  stopped.request_stop();
  // The channel is full and the token already stopped, so the wait ends false at once instead of
  // blocking.
  EXPECT_FALSE(ch.send(2, stopped.get_token()));  // full
  EXPECT_EQ(ch.receive(running.get_token()), 1);
  EXPECT_EQ(ch.receive(stopped.get_token()), std::nullopt);  // empty

  // A receiver waiting on an empty channel is released by its stop.
  std::optional<int> got = 0;
  // The jthread hands its own stop token to the lambda, so request_stop() releases the blocked
  // receive.
  std::jthread receiver([&](std::stop_token token) { got = ch.receive(token); });
  receiver.request_stop();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, WaitingSendersAndReceiversAreWoken) {
  Channel<int> ch(1);
  std::stop_source stop;
  ASSERT_TRUE(ch.send(1, stop.get_token()));
  bool sent = false;
  // Capacity 1 is already used, so this send blocks until the receive below makes room.
  std::jthread sender([&] { sent = ch.send(2, stop.get_token()); });
  EXPECT_EQ(ch.receive(stop.get_token()), 1);  // makes room for the sender
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.receive(stop.get_token()), 2);

  std::optional<int> got = 0;
  // Whether the receive starts before or after close(), the channel is empty, so it yields
  // nothing.
  std::jthread receiver([&] { got = ch.receive(stop.get_token()); });
  ch.close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace orvane
