// MdnsLookup: one one-shot multicast DNS lookup of a browser's ".local" name, run
// on the event loop so that it never holds up the ICE agents there.
//
// It asks for A and AAAA records on every multicast interface that is up, over
// IPv4 (224.0.0.251) and IPv6 (ff02::fb), from an ephemeral port: responders that
// follow the one-shot rules answer that port by unicast. Browsers' own responders
// answer by multicast instead, so the lookup also listens on port 5353 in the
// multicast groups (shared with any other responder on this host). The questions
// are repeated every second until an answer names the host or time runs out.
//
// All lookups of the process share one set of sockets (at most four
// descriptors), open while any lookup runs; at most 32 lookups ask at a time, and
// the others wait for a place within their own time limit.
//
// Loop thread only: Start, the destructor and the callback all run there. The
// lookup owns its sources; destroying it cancels it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::rtc {

class MdnsSockets;

class MdnsLookup {
 public:
  // The addresses (text form) that the first answer naming the host gave; none
  // when time ran out or no question could be sent.
  using Done = std::function<void(std::vector<std::string> addresses)>;

  // Starts looking `name` up. `done` runs once, later, on the loop thread, and
  // never after the lookup is destroyed; it may destroy the lookup.
  static std::unique_ptr<MdnsLookup> Start(const std::string& name,
                                           std::chrono::milliseconds timeout, Done done);
  ~MdnsLookup();
  MdnsLookup(const MdnsLookup&) = delete;
  MdnsLookup& operator=(const MdnsLookup&) = delete;

 private:
  friend class MdnsSockets;
  struct Impl;
  explicit MdnsLookup(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::rtc
