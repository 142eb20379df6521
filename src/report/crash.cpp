#include "report/crash.h"

#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace veltrane::report {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr size_t kIdentityMax = 400;

// Set before the handlers are installed and only read by them, except crashFd,
// which a second CatchFatalSignals swaps.
std::atomic<int> crashFd{-1};
std::atomic<bool> crashing{false};
char identity[kIdentityMax + 1];
char moduleName[64];
uintptr_t moduleBias = 0, moduleLow = 0, moduleHigh = 0;
alignas(16) char altStack[64 * 1024];

// Appends to a fixed buffer without allocating; what does not fit is dropped.
struct Line {
  char buf[512];
  size_t len = 0;

  Line& text(const char* s) {
    while (*s && len < sizeof buf) buf[len++] = *s++;
    return *this;
  }
  Line& dec(uint64_t v) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n > 0 && len < sizeof buf) buf[len++] = tmp[--n];
    return *this;
  }
  Line& hex(uintptr_t v) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    text("0x");
    while (n > 0 && len < sizeof buf) buf[len++] = tmp[--n];
    return *this;
  }
};

void writeAll(int fd, const char* p, size_t n) {
  if (fd < 0) return;
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void emit(int fd, const Line& l) {
  writeAll(fd, l.buf, l.len);
  writeAll(STDERR_FILENO, l.buf, l.len);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  if (!crashing.exchange(true)) {
    int fd = crashFd.load();
    Line first;
    first.text("fatal signal ").dec(static_cast<uint64_t>(sig)).text(" (").text(signalName(sig));
    first.text(")");
    // A signal sent by a process (kill, raise, abort) has no faulting address.
    if (info && info->si_code > 0 && info->si_code != SI_KERNEL && sig != SIGABRT) {
      first.text(" at address ").hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
    first.text("\n");
    emit(fd, first);
    Line who;
    who.text(identity).text("\n");
    emit(fd, who);
    Line ids;
    ids.text("pid ").dec(static_cast<uint64_t>(::getpid()));
    ids.text(", thread ").dec(static_cast<uint64_t>(::syscall(SYS_gettid))).text("\n");
    ids.text("backtrace:\n");
    emit(fd, ids);
    void* frames[kMaxFrames];
    int n = ::backtrace(frames, kMaxFrames);
    for (int i = 0; i < n; i++) {
      auto pc = reinterpret_cast<uintptr_t>(frames[i]);
      Line f;
      f.text("  ");
      if (pc >= moduleLow && pc < moduleHigh) {
        f.text(moduleName).text("+").hex(pc - moduleBias);
      } else {
        f.hex(pc);
      }
      f.text("\n");
      emit(fd, f);
    }
  }
  errno = saved;
  // The handler was reset to the default on entry, and the signal stays blocked
  // until it returns: then it ends the process. A fault would also come again when
  // the instruction runs once more, but a sent signal would not.
  ::raise(sig);
}

// The main executable is the first object dl_iterate_phdr reports.
struct MainObject {
  uintptr_t bias = 0, low = UINTPTR_MAX, high = 0;
  std::string buildID;
  bool seen = false;
};

void readBuildID(const dl_phdr_info* info, const ElfW(Phdr) & ph, std::string& out) {
  auto p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
  auto end = p + ph.p_memsz;
  while (p + sizeof(ElfW(Nhdr)) <= end) {
    auto nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
    const char* name = p + sizeof(ElfW(Nhdr));
    const auto* desc = reinterpret_cast<const unsigned char*>(name + ((nh->n_namesz + 3) & ~3u));
    const char* next = reinterpret_cast<const char*>(desc) + ((nh->n_descsz + 3) & ~3u);
    if (next > end) return;
    if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
      for (size_t i = 0; i < nh->n_descsz; i++) {
        if (i > 0 && i % 4 == 0) out += '-';
        out += "0123456789abcdef"[desc[i] >> 4];
        out += "0123456789abcdef"[desc[i] & 15];
      }
      return;
    }
    p = next;
  }
}

MainObject mainObject() {
  MainObject m;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* m = static_cast<MainObject*>(data);
        m->seen = true;
        m->bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; i++) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD) {
            m->low = std::min<uintptr_t>(m->low, info->dlpi_addr + ph.p_vaddr);
            m->high = std::max<uintptr_t>(m->high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
          } else if (ph.p_type == PT_NOTE && m->buildID.empty()) {
            readBuildID(info, ph, m->buildID);
          }
        }
        return 1;  // the first object only
      },
      &m);
  if (!m.seen) m.low = 0;
  return m;
}

}  // namespace

std::string BuildID() {
  return mainObject().buildID;
}

base::Status CatchFatalSignals(const std::string& path, const std::string& ident) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::FailErrno("open " + path, errno);
  static std::mutex installing;
  std::lock_guard lock(installing);
  int old = crashFd.exchange(fd);
  if (old >= 0) {
    ::close(old);
    return base::Ok();
  }
  size_t n = std::min(ident.size(), kIdentityMax);
  std::memcpy(identity, ident.data(), n);
  identity[n] = '\0';
  std::strncpy(moduleName, program_invocation_short_name, sizeof moduleName - 1);
  MainObject m = mainObject();
  moduleBias = m.bias;
  moduleLow = m.low;
  moduleHigh = m.high;
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder now rather than inside a crash

  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  return base::Ok();
}

}  // namespace veltrane::report
