// The discovery responder's socket on loopback: its wait ends for a datagram, for a stop request,
// and for a deadline only when one is given (the report of dropped requests).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "base/unique_fd.h"
#include "discovery/udp_listener.h"

namespace trellick::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint16_t portOf(const UdpListener& listener) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

TEST(UdpListenerWait, EndsForADatagramAStopOrTheDeadlineAlone) {
  auto listener = UdpListener::Open("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error().text;
  const std::stop_source never;

  // A deadline that has come, or comes while nothing arrives.
  EXPECT_EQ(listener->WaitForDatagram(never.get_token(), Clock::now()),
            UdpListener::Wake::Deadline);
  const auto due = Clock::now() + 50ms;
  EXPECT_EQ(listener->WaitForDatagram(never.get_token(), due), UdpListener::Wake::Deadline);
  EXPECT_GE(Clock::now(), due);

  // A datagram ends the wait before a far deadline, and one with no deadline.
  base::UniqueFd tool(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(portOf(*listener));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char byte = 'x';
  ASSERT_EQ(::sendto(tool.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            1);
  EXPECT_EQ(listener->WaitForDatagram(never.get_token(), Clock::now() + 1h),
            UdpListener::Wake::Datagram);
  EXPECT_EQ(listener->WaitForDatagram(never.get_token()), UdpListener::Wake::Datagram);

  // Without a deadline only a stop ends an idle wait.
  char buffer[8];
  ASSERT_EQ(::recv(listener->fd(), buffer, sizeof buffer, 0), 1);
  std::stop_source stop;
  auto waiting =
      std::async(std::launch::async, [&] { return listener->WaitForDatagram(stop.get_token()); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_EQ(waiting.get(), UdpListener::Wake::Stopped);
}

}  // namespace
}  // namespace trellick::discovery
