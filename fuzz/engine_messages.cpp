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
#include "engine/messages.h"
#include "index/decide.h"
#include "index/path.h"

namespace {

using namespace veltrane;

void Folders(std::string_view text) {
  auto m = engine::DecodeFolders(text);
  if (!m) return;
  FUZZ_CHECK(!m->device.empty() && m->device.size() <= engine::kMaxDeviceID);
  FUZZ_CHECK(m->folders.size() <= engine::kMaxFolders);
  std::vector<engine::FolderConfig> list;
  for (const auto& o : m->folders) {
    FUZZ_CHECK(!o.id.empty() && o.id.size() <= engine::kMaxFolderID);
    list.push_back(engine::FolderConfig{o.id, o.name, "", {}, o.access, ""});
    // The name of the directory an accepted folder gets.
    std::string dir = engine::SanitizeName(o.name);
    FUZZ_CHECK(!dir.empty() && dir.size() <= 80 && dir != "." && dir != "..");
    FUZZ_CHECK(dir.find('/') == std::string::npos && dir.find('\0') == std::string::npos);
    FUZZ_CHECK(fuzz::ValidUtf8(dir));
  }
  auto again = engine::DecodeFolders(engine::EncodeFolders(m->device, m->deviceName, list));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->device == m->device && again->deviceName == m->deviceName && !again->web);
  FUZZ_CHECK(again->folders.size() == m->folders.size());
  for (size_t i = 0; i < m->folders.size(); i++) {
    const auto &a = m->folders[i], &b = again->folders[i];
    FUZZ_CHECK(a.id == b.id && a.name == b.name && a.access == b.access);
  }
}

void IndexRequest(std::string_view text) {
  auto m = engine::DecodeIndexRequest(text);
  if (!m) return;
  auto again = engine::DecodeIndexRequest(engine::EncodeIndexRequest(m->FolderID, m->since));
  FUZZ_CHECK(again && again->FolderID == m->FolderID && again->since == m->since);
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
  auto pages = engine::EncodeIndexPages(m->FolderID, m->entries, m->seq, m->since.value_or(0));
  FUZZ_CHECK(!pages.empty());
  std::vector<index::Entry> back;
  for (size_t i = 0; i < pages.size(); i++) {
    auto p = engine::DecodeIndex(pages[i]);
    FUZZ_CHECK(p.has_value());
    FUZZ_CHECK(p->FolderID == m->FolderID && p->seq == m->seq);
    FUZZ_CHECK(p->since == m->since.value_or(0));
    FUZZ_CHECK(p->more == (i + 1 < pages.size()));
    FUZZ_CHECK(!p->entries.empty() || pages.size() == 1);
    back.insert(back.end(), p->entries.begin(), p->entries.end());
  }
  FUZZ_CHECK(back == m->entries);

  const index::Entry* previous = nullptr;
  for (const auto& e : m->entries) {
    if (!index::Valid(e)) continue;
    FUZZ_CHECK(index::IsCleanPath(e.Path));
    if (previous) DecideBoth(*previous, e);
    previous = &e;
  }
}

void Changed(std::string_view text) {
  auto m = engine::DecodeChanged(text);
  if (!m) return;
  auto again = engine::DecodeChanged(engine::EncodeChanged(m->FolderID, m->seq));
  FUZZ_CHECK(again && again->FolderID == m->FolderID && again->seq == m->seq);
}

void Incoming(std::string_view text) {
  auto m = engine::DecodeIncoming(text);
  if (!m) return;
  FUZZ_CHECK(m->files.size() <= engine::kMaxIncoming);
  auto again = engine::DecodeIncoming(engine::EncodeIncoming(m->FolderID, m->files));
  FUZZ_CHECK(again && again->FolderID == m->FolderID && again->files == m->files);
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
