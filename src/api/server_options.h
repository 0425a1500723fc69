// The limits and sizes of the HTTP server: its address and port, the time limits that protect it
// from slow or idle clients, the bounds of a request, and the loop threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace trellick::api {

inline constexpr std::uint16_t kPort = 8082;

struct ServerOptions {
  // The local address listened on; empty means every address (IPv6 and IPv4 on one socket).
  std::string Address;
  // TCP port; 0 takes a free port (tests).
  std::uint16_t Port = kPort;
  // A keep-alive connection may wait this long for its next request.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(120)};
  // From a request's first byte until it has been read whole, header and body.
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(30)};
  // For writing one answer to a client that does not read it.
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(30)};
  // Largest request body; beyond it the answer is 413. The settings exchanged are a few kilobytes.
  std::size_t BodyLimit = 1024 * 1024;
  // Largest request header; beyond it the answer is 431.
  std::uint32_t HeaderLimit = 64 * 1024;
  // Threads that run the connections and their handlers while no handler blocks.
  std::size_t Threads = 1;
  // When every thread has been inside a handler this long (counted from the moment the last free
  // one entered its handler), another thread is added.
  std::chrono::milliseconds Stall{5};
  // Most threads; beyond them, work waits for a handler to end. Each may be running a command.
  std::size_t MaxThreads = 256;
  // A thread added for blocked handlers ends after this long without work.
  std::chrono::milliseconds Linger{std::chrono::seconds(30)};
  // Changes of the host that may wait behind the one that runs; one more is refused at once.
  std::size_t WaitingHostChanges = 8;
  // While its port cannot be had, a server started with StartRetrying() tries it again this often.
  std::chrono::milliseconds ListenRetry{std::chrono::minutes(1)};
  // Reads that run host commands and may run at once; the others wait their turn (at most one a
  // connection).
  std::size_t CommandReads = 4;
  // How long such a read waits for its turn before it is answered that the agent is busy.
  std::chrono::milliseconds CommandReadWait{std::chrono::seconds(10)};
  // Most connections open at once; a new one beyond them is closed at once.
  std::size_t MaxConnections = 1024;
};

}  // namespace trellick::api
