// The JSON bodies of the settings page's actions (api/...), decoded as the settings
// server decodes them, then through the checks each action makes before it changes
// anything: the room code typed, the device name, a share link's update, the files
// picked for a link, a folder path, the bucket settings. What a check lets through
// must be what the configuration may hold.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "app/actions.h"
#include "app/config.h"
#include "app/folder_rules.h"
#include "app/room_code.h"
#include "app/shares.h"
#include "app/text.h"
#include "base/text.h"
#include "bucket/endpoint.h"
#include "check.h"
#include "index/path.h"

namespace {

using namespace veltrane;

constexpr int64_t kNow = 1767225600000;  // 2026-01-01
constexpr int64_t kDayMs = 86400000;

void Room(const app::RoomRequest& r) {
  // As api/room normalises what was typed.
  std::string typed;
  for (char c : base::TrimSpace(r.Room)) {
    if (c == ' ' || c == '-') continue;
    typed.push_back(base::Lower(c));
  }
  std::string code = app::EnteredRoom(typed, kNow);
  if (code.empty()) return;
  FUZZ_CHECK(app::ValidRoom(code) && !app::LegacyRoom(code));
  FUZZ_CHECK(code == typed || code == typed + app::RoomCheck(typed));
  FUZZ_CHECK(app::MigrateRoom(code) == code);
}

void Device(const app::DeviceRequest& r) {
  std::string name(base::TrimSpace(r.Name));
  FUZZ_CHECK(base::TrimSpace(name) == name && fuzz::ValidUtf8(name));
  size_t n = app::CharCount(name);
  FUZZ_CHECK(n <= name.size());
  for (size_t k : {size_t{0}, size_t{1}, size_t{32}, n}) {
    std::string first = app::FirstChars(name, k);
    FUZZ_CHECK(app::CharCount(first) == std::min(k, n) && fuzz::ValidUtf8(first));
    FUZZ_CHECK(name.starts_with(first));
  }
}

void Update(const app::ShareUpdateRequest& r) {
  app::Share s{"abcdefghjkmnpqrstuvw23", "photos", "read", {{"f1", "a.jpg"}}, kNow - kDayMs, 0};
  const app::Share before = s;
  if (!app::UpdateShare(s, r.Name, r.Access, r.Days, kNow)) return;
  FUZZ_CHECK(app::CharCount(s.Name) <= app::kMaxShareName && !s.Name.empty());
  FUZZ_CHECK(fuzz::ValidUtf8(s.Name));
  FUZZ_CHECK(s.Access == "read" || s.Access == "edit");
  FUZZ_CHECK(s.Expires == 0 || (s.Expires > kNow && s.Expires <= kNow + 365 * kDayMs));
  FUZZ_CHECK(s.ID == before.ID && s.Files == before.Files && s.Created == before.Created);
}

void Files(const app::ShareFilesRequest& r) {
  const std::vector<app::FolderConfig> folders = {
      {"f1", "Photos", "/home/u/Photos", {}, "", ""},
      {"f2", "Work", "/home/u/Work/", {}, "", ""},
      {"f3", "Root", "/", {}, "", ""},
  };
  auto got = app::ShareFilesFor(r.Paths, folders);
  FUZZ_CHECK(got.Files.size() + static_cast<size_t>(got.Outside) == r.Paths.size());
  for (const auto& f : got.Files) {
    FUZZ_CHECK(index::IsCleanPath(f.Path));
    FUZZ_CHECK(f.FolderID == "f1" || f.FolderID == "f2" || f.FolderID == "f3");
  }
  std::string name = app::ShareName(got.Files);
  FUZZ_CHECK(app::CharCount(name) <= app::kMaxShareName && fuzz::ValidUtf8(name));
  app::Share s;
  if (app::AddShareFiles(s, got.Files)) {
    FUZZ_CHECK(s.Files.size() <= app::kMaxShareFiles);
    for (size_t i = 0; i < s.Files.size(); i++) {
      FUZZ_CHECK(std::find(s.Files.begin() + static_cast<std::ptrdiff_t>(i) + 1, s.Files.end(),
                           s.Files[i]) == s.Files.end());
    }
  }
}

void Folder(const app::PathsRequest& r) {
  for (const auto& p : r.Paths) {
    std::string clean = app::CleanFilePath(p);
    FUZZ_CHECK(app::CleanFilePath(clean) == clean);
  }
}

void Storage(const app::StorageRequest& r) {
  auto settled = bucket::Settle({r.Endpoint, r.Region, r.Bucket, r.Prefix,
                                 std::string(base::TrimSpace(r.AccessKey)), r.SecretKey});
  if (!settled) return;
  FUZZ_CHECK(settled->Config.Complete());
  FUZZ_CHECK(settled->Base.Scheme == "https" || bucket::IsLocalHost(settled->Base.Host));
  auto twice = bucket::Settle(settled->Config);
  FUZZ_CHECK(twice && twice->Config == settled->Config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = app::ParseActionBody(fuzz::Text(data, size));
  if (!body) return 0;
  if (auto r = app::DecodeRoomRequest(*body)) Room(*r);
  if (auto r = app::DecodeDeviceRequest(*body)) Device(*r);
  if (auto r = app::DecodeShareUpdateRequest(*body)) {
    FUZZ_CHECK(r->Days >= -1000000 && r->Days <= 1000000);
    Update(*r);
  }
  if (auto r = app::DecodeShareFilesRequest(*body)) Files(*r);
  if (auto r = app::DecodePathsRequest(*body)) Folder(*r);
  if (auto r = app::DecodeStorageRequest(*body)) Storage(*r);
  return 0;
}
