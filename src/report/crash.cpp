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
  char Buf[512];
  size_t Len = 0;

  Line& Text(const char* s) {
    while (*s && Len < sizeof Buf) Buf[Len++] = *s++;
    return *this;
  }
  Line& Dec(uint64_t v) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n > 0 && Len < sizeof Buf) Buf[Len++] = tmp[--n];
    return *this;
  }
  Line& Hex(uintptr_t v) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    Text("0x");
    while (n > 0 && Len < sizeof Buf) Buf[Len++] = tmp[--n];
    return *this;
  }
};

void WriteAll(int fd, const char* p, size_t n) {
  if (fd < 0) return;
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void Emit(int fd, const Line& l) {
  WriteAll(fd, l.Buf, l.Len);
  WriteAll(STDERR_FILENO, l.Buf, l.Len);
}

const char* SignalName(int sig) {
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

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  if (!crashing.exchange(true)) {
    int fd = crashFd.load();
    Line first;
    first.Text("fatal signal ").Dec(static_cast<uint64_t>(sig)).Text(" (").Text(SignalName(sig));
    first.Text(")");
    // A signal sent by a process (kill, raise, abort) has no faulting address.
    if (info && info->si_code > 0 && info->si_code != SI_KERNEL && sig != SIGABRT) {
      first.Text(" at address ").Hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
    first.Text("\n");
    Emit(fd, first);
    Line who;
    who.Text(identity).Text("\n");
    Emit(fd, who);
    Line ids;
    ids.Text("pid ").Dec(static_cast<uint64_t>(::getpid()));
    ids.Text(", thread ").Dec(static_cast<uint64_t>(::syscall(SYS_gettid))).Text("\n");
    ids.Text("backtrace:\n");
    Emit(fd, ids);
    void* frames[kMaxFrames];
    int n = ::backtrace(frames, kMaxFrames);
    for (int i = 0; i < n; i++) {
      auto pc = reinterpret_cast<uintptr_t>(frames[i]);
      Line f;
      f.Text("  ");
      if (pc >= moduleLow && pc < moduleHigh) {
        f.Text(moduleName).Text("+").Hex(pc - moduleBias);
      } else {
        f.Hex(pc);
      }
      f.Text("\n");
      Emit(fd, f);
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
  uintptr_t Bias = 0, Low = UINTPTR_MAX, High = 0;
  std::string BuildID;
  bool Seen = false;
};

void ReadBuildID(const dl_phdr_info* info, const ElfW(Phdr) & ph, std::string& out) {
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

MainObject FindMainObject() {
  MainObject m;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* m = static_cast<MainObject*>(data);
        m->Seen = true;
        m->Bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; i++) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD) {
            m->Low = std::min<uintptr_t>(m->Low, info->dlpi_addr + ph.p_vaddr);
            m->High = std::max<uintptr_t>(m->High, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
          } else if (ph.p_type == PT_NOTE && m->BuildID.empty()) {
            ReadBuildID(info, ph, m->BuildID);
          }
        }
        return 1;  // the first object only
      },
      &m);
  if (!m.Seen) m.Low = 0;
  return m;
}

}  // namespace

std::string BuildID() {
  return FindMainObject().BuildID;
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
  MainObject m = FindMainObject();
  moduleBias = m.Bias;
  moduleLow = m.Low;
  moduleHigh = m.High;
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder now rather than inside a crash

  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  return base::Ok();
}

}  // namespace veltrane::report
