// The sync protocol's control messages as a member sends them: sync-folders,
// sync-index-request, sync-index, sync-changed and sync-incoming. A message goes to
// the decoder its "t" names, as the engine dispatches it (to every decoder when it
// names none of them). What decodes must survive encoding and decoding again; an
// offered folder's name must become a usable directory name; index entries that
// pass Valid are decided against each other as a local record and a remote entry
// would be, on both devices, which must agree.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "check.h"
#include "engine/engine.h"
#include "engine/folder_name.h"
#include "engine/messages.h"
#include "index/decide.h"
#include "index/path.h"

namespace {

using namespace veltrane;

void Folders(std::string_view text) {
  auto m = engine::DecodeFolders(text);
  if (!m) return;
  FUZZ_CHECK(!m->Device.empty() && m->Device.size() <= engine::kMaxDeviceID);
  FUZZ_CHECK(m->Folders.size() <= engine::kMaxFolders);
  std::vector<engine::FolderConfig> list;
  for (const auto& o : m->Folders) {
    FUZZ_CHECK(!o.ID.empty() && o.ID.size() <= engine::kMaxFolderID);
    list.push_back(engine::FolderConfig{o.ID, o.Name, "", {}, o.Access, ""});
    // The name of the directory an accepted folder gets.
    std::string dir = engine::SanitizeName(o.Name);
    FUZZ_CHECK(!dir.empty() && dir.size() <= 80 && dir != "." && dir != "..");
    FUZZ_CHECK(dir.find('/') == std::string::npos && dir.find('\0') == std::string::npos);
    FUZZ_CHECK(fuzz::ValidUtf8(dir));
  }
  auto again = engine::DecodeFolders(engine::EncodeFolders(m->Device, m->DeviceName, list));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Device == m->Device && again->DeviceName == m->DeviceName && !again->Web);
  FUZZ_CHECK(again->Folders.size() == m->Folders.size());
  for (size_t i = 0; i < m->Folders.size(); i++) {
    const auto &a = m->Folders[i], &b = again->Folders[i];
    FUZZ_CHECK(a.ID == b.ID && a.Name == b.Name && a.Access == b.Access);
  }
}

void IndexRequest(std::string_view text) {
  auto m = engine::DecodeIndexRequest(text);
  if (!m) return;
  auto again = engine::DecodeIndexRequest(engine::EncodeIndexRequest(m->FolderID, m->Since));
  FUZZ_CHECK(again && again->FolderID == m->FolderID && again->Since == m->Since);
}

// Decides the remote entry against a local record of the same path on this device,
// and the other way round on the device that sent it.
void DecideBoth(index::Entry local, const index::Entry& remote) {
  local.Path = remote.Path;
  auto here = index::Decide(local, remote);
  auto there = index::Decide(remote, local);
  FUZZ_CHECK((here.Action == index::Action::kConflict) ==
             (there.Action == index::Action::kConflict));
  if (here.Action != index::Action::kConflict) return;
  FUZZ_CHECK(here.Version == there.Version);
  const auto& copy = here.Conflict.Path;
  FUZZ_CHECK(fuzz::ValidUtf8(copy));
  FUZZ_CHECK(index::IsCleanPath(copy) || copy.size() > index::kMaxPathBytes);
  if (local.Root != remote.Root) {
    // Mirror images: one side keeps its content, and both name the copy alike.
    FUZZ_CHECK(here.RemoteWins != there.RemoteWins);
    FUZZ_CHECK(copy == there.Conflict.Path);
    FUZZ_CHECK(here.Entry == there.Entry);
  }
}

void Index(std::string_view text) {
  auto m = engine::DecodeIndex(text);
  if (!m) return;
  auto pages = engine::EncodeIndexPages(m->FolderID, m->Entries, m->Seq, m->Since.value_or(0));
  FUZZ_CHECK(!pages.empty());
  std::vector<index::Entry> back;
  for (size_t i = 0; i < pages.size(); i++) {
    auto p = engine::DecodeIndex(pages[i]);
    FUZZ_CHECK(p.has_value());
    FUZZ_CHECK(p->FolderID == m->FolderID && p->Seq == m->Seq);
    FUZZ_CHECK(p->Since == m->Since.value_or(0));
    FUZZ_CHECK(p->More == (i + 1 < pages.size()));
    FUZZ_CHECK(!p->Entries.empty() || pages.size() == 1);
    back.insert(back.end(), p->Entries.begin(), p->Entries.end());
  }
  FUZZ_CHECK(back == m->Entries);

  const index::Entry* previous = nullptr;
  for (const auto& e : m->Entries) {
    if (!index::Valid(e)) continue;
    FUZZ_CHECK(index::IsCleanPath(e.Path));
    if (previous) DecideBoth(*previous, e);
    previous = &e;
  }
}

void Changed(std::string_view text) {
  auto m = engine::DecodeChanged(text);
  if (!m) return;
  auto again = engine::DecodeChanged(engine::EncodeChanged(m->FolderID, m->Seq));
  FUZZ_CHECK(again && again->FolderID == m->FolderID && again->Seq == m->Seq);
}

void Incoming(std::string_view text) {
  auto m = engine::DecodeIncoming(text);
  if (!m) return;
  FUZZ_CHECK(m->Files.size() <= engine::kMaxIncoming);
  auto again = engine::DecodeIncoming(engine::EncodeIncoming(m->FolderID, m->Files));
  FUZZ_CHECK(again && again->FolderID == m->FolderID && again->Files == m->Files);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) {
    // Every decoder reads the text alike and refuses it alike: one of them will do.
    Folders(text);
    return 0;
  }
  std::string t;
  (void)base::ReadField(*j, "t", t);
  if (t == "sync-folders") {
    Folders(text);
  } else if (t == "sync-index-request") {
    IndexRequest(text);
  } else if (t == "sync-index") {
    Index(text);
  } else if (t == "sync-changed") {
    Changed(text);
  } else if (t == "sync-incoming") {
    Incoming(text);
  } else {
    Folders(text);
    IndexRequest(text);
    Index(text);
    Changed(text);
    Incoming(text);
  }
  return 0;
}
