// The words are the settings page's (web/settings.html), so that the command line
// and the page say the same thing of one state.
#include "cmd/veltrane/status_text.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace veltrane::cmd {

namespace {

const base::Json& Field(const base::Json& j, std::string_view key) {
  static const base::Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string Text(const base::Json& j, std::string_view key) {
  const auto& v = Field(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}

int64_t Number(const base::Json& j, std::string_view key) {
  const auto& v = Field(j, key);
  return v.is_number() ? static_cast<int64_t>(v.get<double>()) : 0;
}

bool Flag(const base::Json& j, std::string_view key) {
  const auto& v = Field(j, key);
  return v.is_boolean() && v.get<bool>();
}

// The elements of an array field; none for null or another type.
const base::Json& List(const base::Json& j, std::string_view key) {
  static const base::Json kEmpty = base::Json::array();
  const auto& v = Field(j, key);
  return v.is_array() ? v : kEmpty;
}

// A count with thousands separators, as zh-TW writes it.
std::string Count(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

// A size in KB, MB or GB; short: whole numbers from 10 on.
std::string Size(int64_t n, bool brief) {
  auto fixed = [&](double v, const char* unit) {
    char b[32];
    if (brief && v >= 10) {
      std::snprintf(b, sizeof b, "%.0f %s", std::round(v), unit);
    } else {
      std::snprintf(b, sizeof b, "%.1f %s", v, unit);
    }
    return std::string(b);
  };
  if (n >= (int64_t{1} << 30)) return fixed(static_cast<double>(n) / (1 << 30), "GB");
  if (n >= (int64_t{1} << 20)) return fixed(static_cast<double>(n) / (1 << 20), "MB");
  return std::to_string(std::llround(static_cast<double>(n) / 1024)) + " KB";
}

std::string Duration(double seconds) {
  auto s = static_cast<int64_t>(std::ceil(seconds));
  if (s < 60) return "約 " + std::to_string(s) + " 秒";
  if (s < 3600) return "約 " + std::to_string(std::llround(s / 60.0)) + " 分鐘";
  return "約 " + std::to_string(s / 3600) + " 小時 " +
         std::to_string(std::llround(s % 3600 / 60.0)) + " 分";
}

// The engine's report of the folder of that ID (null when it has none).
const base::Json& SyncOf(const base::Json& state, const std::string& id) {
  static const base::Json kNull;
  for (const auto& f : List(Field(state, "sync"), "folders")) {
    if (Text(f, "id") == id) return f;
  }
  return kNull;
}

std::string Chip(const base::Json& s, bool running, bool missing, bool paused) {
  if (missing) return "找不到資料夾";
  if (paused) return "已暫停";
  if (!s.is_object()) return running ? "準備中" : "未在同步";
  if (Flag(s, "vanished")) return "找不到資料夾的內容";
  if (!Text(s, "diskFull").empty()) return "磁碟已滿";
  if (int64_t n = Number(s, "pending"); n > 0) return "還有 " + Count(n) + " 個檔案要同步";
  if (int64_t n = Number(s, "incoming"); n > 0) return "正在接收 " + Count(n) + " 個檔案";
  int64_t out = 0;
  for (const auto& l : List(s, "leftOut")) out += Number(l, "count");
  if (out > 0) return "已同步，" + Count(out) + " 個項目未同步";
  return "已同步";
}

std::string Progress(const base::Json& s) {
  int64_t nf = Number(s, "needFiles"), nb = Number(s, "needBytes"), rate = Number(s, "rate");
  if (nf <= 0 && nb <= 0) return "";
  std::string t = "還有 ";
  if (nf > 0) t += Count(nf) + " 個檔案";
  if (nf > 0 && nb > 0) t += "、";
  if (nb > 0) t += Size(nb, true);
  if (rate > 0) {
    t += "，每秒 " + Size(rate, true);
    if (nb > 0) t += "，" + Duration(static_cast<double>(nb) / static_cast<double>(rate));
  }
  return t;
}

std::string LeftOutWord(const std::string& reason) {
  if (reason == "name") return "名稱在其他電腦上不能用";
  if (reason == "long") return "路徑太長";
  if (reason == "link") return "捷徑（符號連結）";
  if (reason == "emptyDir") return "空資料夾";
  return "無法同步";
}

// What keeps the folder from being in step, a line each.
std::vector<std::string> Problems(const base::Json& s) {
  if (!s.is_object()) return {};
  if (Flag(s, "vanished")) {
    return {
        "資料夾是空的，或所在的磁碟沒有連接。接上磁碟後會自動繼續同步，這段時間不會刪除其他電腦上的"
        "檔案。"};
  }
  std::vector<std::string> lines;
  if (auto full = Text(s, "diskFull"); !full.empty()) {
    lines.push_back("磁碟已滿，無法寫入「" + full + "」。清出空間後會自動繼續。");
  } else if (auto err = Text(s, "error"); !err.empty()) {
    lines.push_back("最近一次下載失敗：" + err);
  }
  for (const auto& l : List(s, "leftOut")) {
    int64_t n = Number(l, "count");
    if (n <= 0) continue;
    std::string line = Count(n) + " 個項目未同步（" + LeftOutWord(Text(l, "reason")) + "）：";
    const auto& names = List(l, "names");
    for (size_t i = 0; i < names.size(); i++) {
      if (i > 0) line += "、";
      line += "「" + (names[i].is_string() ? names[i].get<std::string>() : "") + "」";
    }
    if (n > static_cast<int64_t>(names.size())) line += " 等";
    lines.push_back(line);
  }
  return lines;
}

// The folders of the state, each with its state line, path, ID and what the engine
// says of it, indented by two.
std::string Folders(const base::Json& state, bool details) {
  std::string out;
  for (const auto& f : List(state, "folders")) {
    std::string id = Text(f, "id"), name = Text(f, "name");
    const auto& s = SyncOf(state, id);
    out += "  " + (name.empty() ? Text(f, "path") : name) + "：" +
           Chip(s, Flag(state, "running"), Flag(f, "missing"),
                Flag(f, "paused") || Flag(state, "paused")) +
           "\n";
    out += "    " + Text(f, "path") + "\n";
    out += "    ID " + id;
    if (s.is_object()) out += "，" + Count(Number(s, "files")) + " 個檔案";
    out += "\n";
    if (!details) continue;
    if (auto p = Progress(s); !p.empty()) out += "    " + p + "\n";
    for (const auto& line : Problems(s)) out += "    " + line + "\n";
  }
  if (out.empty()) {
    out = Text(state, "room").empty()
              ? "  還沒有同步的資料夾。加入房間後，新增的資料夾會和房間裡的其他電腦同步。\n"
              : "  還沒有同步的資料夾。新增一個資料夾，房間裡的其他電腦就會收到。\n";
  }
  return out;
}

std::string NetworkKind(const base::Json& network) {
  if (Number(network, "checked") == 0) return "正在檢查網路…";
  std::string kind = Text(network, "kind");
  if (kind == "direct") return "可以直接連線";
  if (kind == "restricted") return "受限制的網路";
  if (kind == "blocked") return "直接連線被擋住";
  return "沒有網路";
}

}  // namespace

std::string StatusText(const base::Json& body) {
  const auto& st = Field(body, "state");
  std::string out;
  if (auto err = Text(st, "error"); !err.empty()) out += "錯誤：" + err + "\n";
  std::string name = Text(body, "deviceName");
  out += "這台電腦：" + (name.empty() ? Text(st, "device") : name) + "\n";
  std::string room = Text(st, "room");
  out += "房間：" + (room.empty() ? std::string("還沒有加入房間") : room) + "\n";
  if (auto web = Text(st, "web"); !web.empty())
    out += "手機或其他裝置可以用瀏覽器開啟：" + web + "\n";
  const auto& net = Field(st, "network");
  out += "網路：" + NetworkKind(net) + "\n";
  if (Flag(st, "relayQuota")) {
    out += "今天的中繼額度已經用完，無法直接連線的裝置要等明天額度重置後才能再連上。\n";
  }
  if (Flag(st, "paused")) out += "同步已暫停：用「veltrane resume」繼續。\n";
  out += "連線中的裝置：\n";
  const auto& devices = List(Field(st, "sync"), "devices");
  for (const auto& d : devices) {
    std::string n = Text(d, "name");
    out += "  " + (n.empty() ? std::string("（未命名）") : n) + "：" +
           (Flag(d, "relayed") ? "透過中繼" : "直接連線") + "\n";
  }
  if (devices.empty()) {
    out += room.empty() ? "  加入房間後，這裡會列出連線中的裝置。\n" : "  目前沒有其他裝置連線。\n";
  }
  if (int64_t limit = Number(st, "relayLimit"); limit > 0) {
    out += "今天透過中繼傳送了 " + Size(Number(st, "relayUsed"), false) + "，每日上限 " +
           Size(limit, false) + "。\n";
  }
  out += "同步資料夾：\n" + Folders(st, true);
  if (size_t n = List(st, "shares").size(); n > 0)
    out += "分享連結：" + Count(static_cast<int64_t>(n)) + " 個\n";
  return out;
}

std::string FolderListText(const base::Json& body) {
  return Folders(Field(body, "state"), false);
}

std::string ShareListText(const base::Json& body, int64_t nowMs) {
  const auto& st = Field(body, "state");
  std::string out;
  for (const auto& s : List(st, "shares")) {
    std::string name = Text(s, "name");
    out += "  " + (name.empty() ? std::string("分享連結") : name) + "：";
    int64_t expires = Number(s, "expires");
    if (Flag(s, "expired")) {
      out += "已過期";
    } else if (expires == 0) {
      out += "永不過期";
    } else {
      auto left = static_cast<int64_t>(std::ceil(static_cast<double>(expires - nowMs) / 86400000));
      out += "還有 " + std::to_string(left < 0 ? 0 : left) + " 天";
    }
    out += "，" + std::string(Text(s, "access") == "edit" ? "可以上傳新版本" : "只能下載");
    int64_t visitors = Number(s, "visitors");
    out +=
        "，" + (visitors > 0 ? std::to_string(visitors) + " 人正在瀏覽" : "目前沒有人瀏覽") + "\n";
    out += "    " + Text(s, "link") + "\n";
    out += "    ID " + Text(s, "id") + "\n";
    for (const auto& f : List(s, "files")) {
      std::string folder = "（已移除的資料夾）", path = Text(f, "path");
      bool found = false;
      for (const auto& fo : List(st, "folders")) {
        if (Text(fo, "id") == Text(f, "folderId")) {
          folder = Text(fo, "name");
          found = true;
        }
      }
      bool missing = !found;
      for (const auto& m : List(s, "missing")) {
        std::string mp = m.is_string() ? m.get<std::string>() : "";
        if (mp == path || mp.ends_with("/" + path)) missing = true;
      }
      out += "    " + folder + " / " + path + (missing ? "（找不到）" : "") + "\n";
    }
  }
  if (out.empty()) out = "  還沒有分享連結。\n";
  return out;
}

}  // namespace veltrane::cmd
