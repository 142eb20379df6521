#include "app/folder_rules.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/datadir.h"
#include "base/file.h"
#include "base/text.h"

namespace veltrane::app {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The comparison of Within on one form of the paths. Letter case is folded for ASCII
// only: the letters that differ by case in the names people give folders here; other
// scripts compare as written.
bool WithinText(const std::string& outer, const std::string& inner) {
  std::string o = base::Lower(outer);
  std::string i = base::Lower(inner);
  if (o == i) return true;
  if (o.back() != '/') o += '/';
  return i.starts_with(o);
}

std::string Resolve(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

// A refusal shown to the user as it is.
std::unexpected<base::Error> Refuse(std::string text) {
  return base::Fail(std::move(text), base::ErrorKind::kInvalid);
}

// The home folder, cleaned; "" when unknown.
std::string Home() {
  std::string h = HomeDir();
  return h.empty() ? h : CleanFilePath(h);
}

// True when path is, lies in or contains a system folder, or is the home folder.
// "/" refuses only itself: everything lies in it. A system folder that holds the
// home folder (as /root does for the administrator) still leaves the inside of
// the home folder to its user.
bool TouchesSystemFolder(const std::string& path) {
  std::string home = Home();
  bool insideHome = !home.empty() && Within(home, path) && !SamePath(home, path);
  if (!home.empty() && SamePath(home, path)) return true;
  for (const std::string& s : SystemFolders()) {
    if (s == "/") {
      if (SamePath(path, s)) return true;
      continue;
    }
    if (!Overlaps(s, path)) continue;
    if (insideHome && Within(s, home)) continue;
    return true;
  }
  return false;
}

// The place must not overlap a synced folder, or what arrives would be sent out
// again. A received folder lies in the current place by design, so it only
// conflicts with a new place inside it.
base::Status CheckAcceptRootFolders(const std::string& place, const Config& cfg) {
  for (const FolderConfig& f : cfg.Folders) {
    bool received = !cfg.AcceptRoot.empty() && Within(cfg.AcceptRoot, f.Path);
    if (received ? Within(f.Path, place) : Overlaps(f.Path, place)) {
      return Refuse("這個位置和同步資料夾「" + f.Name +
                    "」重疊：收到的檔案會再被同步出去，一直循環。請選另一個位置");
    }
  }
  for (const auto& [room, folders] : cfg.RoomFolders) {
    if (room == cfg.Room) continue;
    for (const FolderConfig& f : folders) {
      if (Overlaps(f.Path, place)) {
        return Refuse("這個位置和另一個房間（" + room + "）的同步資料夾「" + f.Name +
                      "」重疊，請選另一個位置");
      }
    }
  }
  return base::Ok();
}

// True when p does not exist or is an empty directory (not a link to one). A
// path that cannot be examined counts as free: the move reports the real error.
bool Vacant(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

}  // namespace

std::string CleanFilePath(const std::string& p) {
  if (p.empty()) return ".";
  bool abs = p.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string RealPath(const std::string& p) {
  std::string clean = CleanFilePath(p);
  if (std::string r = Resolve(clean); !r.empty()) return r;
  if (clean.front() != '/') return clean;
  // Resolve the longest existing leading part; clean has no "." or ".." left.
  std::string head = clean;
  std::string tail;
  while (head != "/") {
    std::string base(base::BaseName(head));
    tail = tail.empty() ? base : base + "/" + tail;
    head = std::string(base::DirName(head));
    if (std::string r = Resolve(head); !r.empty()) return CleanFilePath(r + "/" + tail);
  }
  return clean;
}

bool Within(const std::string& outer, const std::string& inner) {
  if (outer.empty() || inner.empty()) return false;
  if (WithinText(CleanFilePath(outer), CleanFilePath(inner))) return true;
  return WithinText(RealPath(outer), RealPath(inner));
}

bool Overlaps(const std::string& a, const std::string& b) {
  return Within(a, b) || Within(b, a);
}

bool SamePath(const std::string& a, const std::string& b) {
  if (base::Lower(CleanFilePath(a)) == base::Lower(CleanFilePath(b))) return true;
  return base::Lower(RealPath(a)) == base::Lower(RealPath(b));
}

std::vector<std::string> SystemFolders() {
  std::vector<std::string> out = {
      "/",    "/bin",    "/boot",    "/dev",          "/etc",     "/lib",  "/lib32", "/lib64",
      "/opt", "/proc",   "/root",    "/run",          "/sbin",    "/snap", "/sys",   "/usr",
      "/var", "/System", "/Library", "/Applications", "/private", "/cores"};
  std::string home = Home();
  // The XDG variables count only as absolute paths, as for the data directory.
  auto userDir = [&](const char* var, const char* fallback) {
    std::string v = Env(var);
    if (!v.empty() && v.front() == '/') {
      out.push_back(CleanFilePath(v));
    } else if (!home.empty()) {
      out.push_back(base::JoinPath(home, fallback));
    }
  };
  userDir("XDG_CONFIG_HOME", ".config");
  userDir("XDG_CACHE_HOME", ".cache");
  if (!home.empty()) {
    out.push_back(base::JoinPath(home, ".local"));
    out.push_back(base::JoinPath(home, "Library"));
  }
  return out;
}

base::Result<std::string> CheckAcceptRoot(const std::string& typed, const std::string& dataDir,
                                          const Config& cfg) {
  std::string trimmed(base::TrimSpace(typed));
  if (trimmed.empty() || trimmed.front() != '/') return Refuse("請選一個資料夾");
  std::string place = CleanFilePath(trimmed);
  if (place == "/") place = "/Veltrane";
  for (const char* var : {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramData",
                          "LOCALAPPDATA", "APPDATA"}) {
    std::string v = Env(var);
    if (!v.empty() && Overlaps(v, place)) return Refuse("系統資料夾不能用來存放");
  }
  if (TouchesSystemFolder(place)) return Refuse("系統資料夾不能用來存放");
  if (auto st = CheckAcceptRootFolders(place, cfg); !st) return base::Fail(st.error());
  if (Overlaps(dataDir, place)) {
    return Refuse("這是 App 自己的資料夾，不能用來存放");
  }
  if (auto st = base::MkdirAll(place, 0755); !st) {
    return base::Fail("無法在這裡建立資料夾：" + st.error().Text());
  }
  return place;
}

std::vector<FolderConfig> ReceivedFolders(const Config& cfg) {
  std::vector<FolderConfig> out;
  if (cfg.AcceptRoot.empty()) return out;
  for (const FolderConfig& f : cfg.Folders) {
    if (Within(cfg.AcceptRoot, f.Path)) out.push_back(f);
  }
  return out;
}

std::string FreePlace(const std::string& p, const std::vector<std::string>& taken) {
  // Ends: only finitely many names exist or are taken.
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? p : p + " (" + std::to_string(n) + ")";
    if (!Vacant(candidate)) continue;
    bool clash = false;
    for (const std::string& t : taken) clash = clash || Overlaps(t, candidate);
    if (!clash) return candidate;
  }
}

base::Status CheckShareable(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail("找不到這個資料夾", base::ErrorKind::kNotFound);
  }
  if (CleanFilePath(path) == "/" || RealPath(path) == "/") {
    return Refuse("不能同步整個磁碟，請選一個資料夾");
  }
  if (TouchesSystemFolder(path)) return Refuse("系統資料夾不能同步");
  return base::Ok();
}

base::Status FolderConflict(const std::string& path, const std::vector<FolderConfig>& stateFolders,
                            const std::string& dataDir, const Config& cfg) {
  for (const auto* list : {&stateFolders, &cfg.Folders}) {
    for (const FolderConfig& f : *list) {
      if (Overlaps(f.Path, path)) {
        return Refuse("這個資料夾和已經在同步的「" + f.Name +
                      "」重疊（同一個資料夾或在彼此裡面），會重複同步");
      }
    }
  }
  if (!cfg.AcceptRoot.empty() && Overlaps(cfg.AcceptRoot, path)) {
    return Refuse("其他電腦同步過來的資料夾放在「" + cfg.AcceptRoot +
                  "」：不能選它、它裡面或它的上層資料夾，否則收到的檔案會再被同步出去，一直循環");
  }
  for (const auto& [room, folders] : cfg.RoomFolders) {
    if (room == cfg.Room) continue;
    for (const FolderConfig& f : folders) {
      if (Overlaps(f.Path, path)) {
        return Refuse("這個資料夾和另一個房間（" + room + "）的同步資料夾「" + f.Name +
                      "」重疊，請選另一個資料夾");
      }
    }
  }
  if (Overlaps(dataDir, path)) return Refuse("這是 App 自己的資料夾，不能同步");
  return base::Ok();
}

}  // namespace veltrane::app
