#include "rtc/mdns_lookup.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <glib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/random.h"
#include "rtc/event_loop.h"
#include "rtc/mdns.h"

namespace veltrane::rtc {

namespace {

constexpr guint kRepeatMs = 1000;
constexpr int kPacketsPerWake = 16;  // the rest wait for the next loop iteration
// Lookups asking at one time in the process; more wait for a place.
constexpr size_t kMaxAsking = 32;

struct Interfaces {
  std::vector<unsigned> V4, V6;  // interface indexes with an address of that family
};

// Interfaces that are up, can multicast and are not loopback.
Interfaces MulticastInterfaces() {
  Interfaces out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) ||
        (i->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    unsigned index = if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    auto* target = i->ifa_addr->sa_family == AF_INET    ? &out.V4
                   : i->ifa_addr->sa_family == AF_INET6 ? &out.V6
                                                        : nullptr;
    if (target && std::find(target->begin(), target->end(), index) == target->end()) {
      target->push_back(index);
    }
  }
  freeifaddrs(list);
  return out;
}

int UdpSocket(int family) {
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (family == AF_INET6) {
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  return fd;
}

// The socket that sends the questions: an ephemeral port, so unicast answers come back to it.
int QuerySocket(int family) {
  int fd = UdpSocket(family);
  if (fd < 0) return -1;
  int ttl = 255;  // as every mDNS packet carries; receivers may check it
  if (family == AF_INET) {
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
  }
  return fd;  // unbound: the first send picks the port
}

// The socket that hears multicast answers: port 5353 in the group on each interface.
int GroupSocket(int family, const std::vector<unsigned>& interfaces) {
  if (interfaces.empty()) return -1;
  int fd = UdpSocket(family);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_storage ss = {};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(kMdnsPort);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(kMdnsPort);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  bool joined = false;
  for (unsigned index : interfaces) {
    if (family == AF_INET) {
      ip_mreqn m = {};
      inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(index);
      joined |= setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    } else {
      ipv6_mreq m = {};
      inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = index;
      joined |= setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0;
    }
  }
  if (!joined) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The sockets every lookup of the process shares, open while any lookup runs:
// each lookup on its own sockets cost four descriptors, and a page's peers start
// up to eight lookups each. Lookups beyond kMaxAsking wait for a place (their
// deadline counts from their start). Loop thread only.
class MdnsSockets {
 public:
  static MdnsSockets& Get() {
    static MdnsSockets* sockets = new MdnsSockets();  // lives as long as the process
    return *sockets;
  }

  // Adds a lookup; it asks at once when there is a place for it, else later.
  void Add(MdnsLookup::Impl* lookup);
  // Takes a lookup out (finished or destroyed); waiting ones take its place.
  void Remove(MdnsLookup::Impl* lookup);
  // Sends the lookup's questions on every interface; the number of packets sent.
  int Ask(const std::vector<std::string>& queries);

 private:
  void open();
  void close();
  void watch(int fd);
  gboolean read(int fd);
  void activate(MdnsLookup::Impl* lookup);

  Interfaces interfaces_;
  int query4_ = -1, query6_ = -1;
  std::vector<int> fds_;
  std::vector<GSource*> sources_;
  std::vector<MdnsLookup::Impl*> asking_;  // at most kMaxAsking
  std::deque<MdnsLookup::Impl*> waiting_;  // for a place among them
};

struct MdnsLookup::Impl {
  std::string Name;
  Done OnDone;
  std::vector<std::string> Queries;  // A and AAAA
  std::vector<GSource*> Sources;     // destroyed on finish
  bool Added = false;                // known to MdnsSockets

  ~Impl() { Stop(); }

  void Stop() {
    for (GSource* s : Sources) g_source_destroy(s);
    Sources.clear();
    if (Added) {
      Added = false;
      MdnsSockets::Get().Remove(this);
    }
  }

  // Ends the lookup. `done` may destroy this lookup, so nothing here is touched after it.
  void Finish(std::vector<std::string> addresses) {
    Stop();
    Done fn = std::move(OnDone);
    OnDone = nullptr;
    if (fn) fn(std::move(addresses));
  }

  void Attach(GSource* s, GSourceFunc fn) {
    g_source_set_callback(s, fn, this, nullptr);
    g_source_attach(s, EventLoop::Get().Context());
    g_source_unref(s);  // the context holds it until it is destroyed
    Sources.push_back(s);
  }

  void FinishSoon() {
    Attach(g_timeout_source_new(0), [](gpointer data) -> gboolean {
      static_cast<Impl*>(data)->Finish({});
      return G_SOURCE_REMOVE;
    });
  }

  // Given a place: asks now and again every second; with nothing sent, gives up
  // (from the loop, never inside the caller).
  void Begin() {
    if (MdnsSockets::Get().Ask(Queries) == 0) {
      FinishSoon();
      return;
    }
    Attach(g_timeout_source_new(kRepeatMs), [](gpointer data) -> gboolean {
      MdnsSockets::Get().Ask(static_cast<Impl*>(data)->Queries);
      return G_SOURCE_CONTINUE;
    });
  }
};

void MdnsSockets::Add(MdnsLookup::Impl* lookup) {
  if (asking_.size() < kMaxAsking) {
    activate(lookup);
  } else {
    waiting_.push_back(lookup);
  }
}

void MdnsSockets::activate(MdnsLookup::Impl* lookup) {
  if (asking_.empty()) open();
  asking_.push_back(lookup);
  lookup->Begin();
}

void MdnsSockets::Remove(MdnsLookup::Impl* lookup) {
  std::erase(waiting_, lookup);
  if (std::erase(asking_, lookup) == 0) return;
  while (asking_.size() < kMaxAsking && !waiting_.empty()) {
    auto* next = waiting_.front();
    waiting_.pop_front();
    activate(next);
  }
  if (asking_.empty()) close();
}

void MdnsSockets::open() {
  interfaces_ = MulticastInterfaces();
  if (!interfaces_.V4.empty()) query4_ = QuerySocket(AF_INET);
  if (!interfaces_.V6.empty()) query6_ = QuerySocket(AF_INET6);
  watch(query4_);
  watch(query6_);
  watch(GroupSocket(AF_INET, interfaces_.V4));
  watch(GroupSocket(AF_INET6, interfaces_.V6));
}

void MdnsSockets::close() {
  for (GSource* s : sources_) g_source_destroy(s);
  sources_.clear();
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  query4_ = query6_ = -1;
}

void MdnsSockets::watch(int fd) {
  if (fd < 0) return;
  fds_.push_back(fd);
  GSource* s = g_unix_fd_source_new(fd, G_IO_IN);
  GUnixFDSourceFunc fn = [](gint fd, GIOCondition, gpointer data) -> gboolean {
    return static_cast<MdnsSockets*>(data)->read(fd);
  };
  g_source_set_callback(s, G_SOURCE_FUNC(fn), this, nullptr);
  g_source_attach(s, EventLoop::Get().Context());
  g_source_unref(s);
  sources_.push_back(s);
}

int MdnsSockets::Ask(const std::vector<std::string>& queries) {
  int sent = 0;
  for (unsigned index : interfaces_.V4) {
    if (query4_ < 0) break;
    ip_mreqn m = {};
    m.imr_ifindex = static_cast<int>(index);
    if (setsockopt(query4_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) continue;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    for (const auto& q : queries) {
      sent +=
          sendto(query4_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
    }
  }
  for (unsigned index : interfaces_.V6) {
    if (query6_ < 0) break;
    if (setsockopt(query6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) continue;
    sockaddr_in6 to = {};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kMdnsPort);
    to.sin6_scope_id = index;
    inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
    for (const auto& q : queries) {
      sent +=
          sendto(query6_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
    }
  }
  return sent;
}

gboolean MdnsSockets::read(int fd) {
  uint8_t buf[9000];
  for (int i = 0; i < kPacketsPerWake; i++) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return G_SOURCE_CONTINUE;  // drained (or a transient error): wait for more
    // A finishing lookup's callback may end others, or the last one (which closes
    // this socket): each is looked for again before it is used.
    auto asking = asking_;
    for (auto* lookup : asking) {
      if (std::find(asking_.begin(), asking_.end(), lookup) == asking_.end()) continue;
      auto addresses = ParseMdnsAnswer(buf, static_cast<size_t>(n), lookup->Name);
      if (addresses && !addresses->empty()) lookup->Finish(std::move(*addresses));
    }
    if (std::find(fds_.begin(), fds_.end(), fd) == fds_.end()) return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

MdnsLookup::MdnsLookup(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsLookup::~MdnsLookup() = default;

std::unique_ptr<MdnsLookup> MdnsLookup::Start(const std::string& name,
                                              std::chrono::milliseconds timeout, Done done) {
  auto impl = std::make_unique<Impl>();
  Impl& m = *impl;
  m.Name = name;
  m.OnDone = std::move(done);
  std::string id = base::RandomBytes(2);
  uint16_t qid =
      static_cast<uint16_t>(static_cast<uint8_t>(id[0]) << 8 | static_cast<uint8_t>(id[1]));
  for (uint16_t type : {kMdnsTypeA, kMdnsTypeAAAA}) {
    std::string q = BuildMdnsQuery(qid, name, type);
    if (!q.empty()) m.Queries.push_back(std::move(q));
  }
  if (!IsBrowserMdnsName(name) || m.Queries.empty()) {
    m.FinishSoon();  // nothing to ask
  } else {
    m.Attach(g_timeout_source_new(static_cast<guint>(timeout.count())),
             [](gpointer data) -> gboolean {
               static_cast<Impl*>(data)->Finish({});
               return G_SOURCE_REMOVE;
             });
    m.Added = true;
    MdnsSockets::Get().Add(&m);
  }
  return std::unique_ptr<MdnsLookup>(new MdnsLookup(std::move(impl)));
}

}  // namespace veltrane::rtc
