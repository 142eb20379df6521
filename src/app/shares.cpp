#include "app/shares.h"

#include <algorithm>
#include <filesystem>

#include "app/room_code.h"
#include "app/text.h"
#include "base/text.h"
#include "engine/cloud_mirror.h"
#include "index/path.h"
#include "pcp/digest.h"
#include "room/ice.h"

namespace veltrane::app {

namespace {

constexpr int64_t kDayMs = 24LL * 60 * 60 * 1000;

std::string LastElement(std::string_view path) {
  auto at = path.rfind('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

std::string ShareFolderID(std::string_view shareID, std::string_view folderID) {
  std::string text(shareID);
  text += '/';
  text += folderID;
  std::string raw = pcp::Decode(pcp::PieceHash(text)).value_or(std::string(32, '\0'));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sh";
  for (size_t i = 0; i < 10; i++) {
    auto b = static_cast<unsigned char>(raw[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::vector<FolderConfig> ShareFolders(const std::vector<FolderConfig>& folders, const Share& s) {
  std::vector<FolderConfig> out;
  std::vector<std::string> from;  // the original folder id of each entry
  for (const auto& file : s.Files) {
    auto f = std::find_if(folders.begin(), folders.end(),
                          [&](const FolderConfig& c) { return c.ID == file.FolderID; });
    if (f == folders.end()) continue;
    auto at = std::find(from.begin(), from.end(), f->ID);
    size_t i = static_cast<size_t>(at - from.begin());
    if (at == from.end()) {
      // The link's folder reads the bucket area of the folder it comes from.
      out.push_back(FolderConfig{
          ShareFolderID(s.ID, f->ID), f->Name, f->Path, {}, s.Access, engine::StoreName(*f)});
      from.push_back(f->ID);
    }
    out[i].Only.push_back(file.Path);
  }
  if (out.size() == 1) out[0].Name = s.Name;
  return out;
}

std::string ShareRoom(const Share& s) {
  return MigrateRoom(s.ID);
}

std::string ShareLink(std::string_view origin, const Share& s) {
  return room::TrimOrigin(origin) + "/veltrane/s/" + ShareRoom(s);
}

bool ShareExpired(const Share& s, int64_t nowMs) {
  return s.Expires != 0 && nowMs >= s.Expires;
}

PickedFiles ShareFilesFor(const std::vector<std::string>& paths,
                          const std::vector<FolderConfig>& folders) {
  namespace fs = std::filesystem;
  PickedFiles out;
  // Built by appending: GCC 12 at -O3 reports a false overlap (-Wrestrict) in
  // "literal" + std::string.
  const std::string reservedDir = std::string("/").append(index::kReservedPrefix);
  for (const auto& typed : paths) {
    fs::path p = fs::path(base::TrimSpace(typed)).lexically_normal();
    bool taken = false;
    for (const auto& f : folders) {
      std::string rel = p.lexically_relative(fs::path(f.Path).lexically_normal()).string();
      if (rel.empty() || rel == "." || rel.starts_with("..")) continue;
      if (!index::IsCleanPath(rel) || index::Ignored(LastElement(rel))) continue;
      if (rel.starts_with(index::kReservedPrefix) || rel.find(reservedDir) != std::string::npos) {
        continue;
      }
      out.Files.push_back(ShareFile{f.ID, rel});
      taken = true;
      break;
    }
    if (!taken) out.Outside++;
  }
  return out;
}

std::string ShareName(const std::vector<ShareFile>& files) {
  if (files.empty()) return "";
  std::string name = LastElement(files.front().Path);
  if (files.size() > 1) name += " 等 " + std::to_string(files.size()) + " 個檔案";
  return FirstChars(name, kMaxShareName);
}

base::Status AddShareFiles(Share& s, const std::vector<ShareFile>& files) {
  const bool named = s.Name != ShareName(s.Files);
  for (const auto& f : files) {
    if (std::find(s.Files.begin(), s.Files.end(), f) == s.Files.end()) s.Files.push_back(f);
  }
  if (s.Files.size() > kMaxShareFiles) {
    return base::Fail("一個分享連結最多 " + std::to_string(kMaxShareFiles) + " 個檔案");
  }
  if (!named) s.Name = ShareName(s.Files);
  return base::Ok();
}

void RemoveShareFile(Share& s, std::string_view folderID, std::string_view path) {
  const bool named = s.Name != ShareName(s.Files);
  std::erase_if(s.Files,
                [&](const ShareFile& f) { return f.FolderID == folderID && f.Path == path; });
  // The page shows the link's name as its heading: no removed file may stay in it.
  if (!named && !s.Files.empty()) s.Name = ShareName(s.Files);
}

base::Status UpdateShare(Share& s, std::string_view name, std::string_view access, int days,
                         int64_t nowMs) {
  std::string trimmed(base::TrimSpace(name));
  if (!trimmed.empty()) {
    if (CharCount(trimmed) > kMaxShareName) return base::Fail("名稱最多 60 個字");
    s.Name = trimmed;
  }
  if (!access.empty()) {
    if (access != "edit" && access != "read") return base::Fail("權限只能是唯讀或可修改");
    s.Access = std::string(access);
  }
  if (days == 0) {
    s.Expires = 0;
  } else if (days >= 1 && days <= kMaxShareDays) {
    s.Expires = nowMs + days * kDayMs;
  } else if (days != -1) {
    return base::Fail("到期天數是 1–365 天");
  }
  return base::Ok();
}

}  // namespace veltrane::app
