#include "engine/messages.h"

#include "base/json.h"

namespace veltrane::engine {

namespace {

using base::Json;

void AppendKey(std::string& out, std::string_view key) {
  base::AppendJsonString(out, key);
  out.push_back(':');
}

std::string Start(std::string_view type, std::string_view folderID) {
  std::string out = "{\"t\":";
  base::AppendJsonString(out, type);
  out.push_back(',');
  AppendKey(out, "folderId");
  base::AppendJsonString(out, folderID);
  return out;
}

base::Result<Json> ParseObject(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (auto st = base::ExpectObject(*j, "message"); !st) return base::Fail(st.error());
  return j;
}

bool IDOk(std::string_view id) {
  return !id.empty() && id.size() <= kMaxFolderID;
}

base::Status ReadFolderID(const Json& j, std::string& out) {
  if (auto st = base::ReadField(j, "folderId", out); !st) return base::Fail(st.error());
  if (!IDOk(out)) return base::Fail("bad folder id", base::ErrorKind::kInvalid);
  return base::Ok();
}

// The array under key: none when missing or null, an error when not an array.
base::Result<const Json*> ReadArray(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return base::Fail(std::string("json: field ") + key + ": not an array");
  return &*it;
}

}  // namespace

std::string EncodeFolders(std::string_view device, std::string_view deviceName,
                          const std::vector<FolderConfig>& folders) {
  std::string out = "{\"t\":\"sync-folders\",";
  AppendKey(out, "device");
  base::AppendJsonString(out, device);
  out.push_back(',');
  AppendKey(out, "deviceName");
  base::AppendJsonString(out, deviceName);
  out += ",\"folders\":[";
  for (size_t i = 0; i < folders.size(); i++) {
    if (i) out.push_back(',');
    out += "{\"folderId\":";
    base::AppendJsonString(out, folders[i].ID);
    out += ",\"name\":";
    base::AppendJsonString(out, folders[i].Name);
    if (!folders[i].Access.empty()) {
      out += ",\"access\":";
      base::AppendJsonString(out, folders[i].Access);
    }
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string EncodeIndexRequest(std::string_view folderID, uint64_t since) {
  return Start("sync-index-request", folderID) + ",\"since\":" + std::to_string(since) + "}";
}

std::vector<std::string> EncodeIndexPages(std::string_view folderID,
                                          const std::vector<index::Entry>& entries, uint64_t seq,
                                          uint64_t since, bool last) {
  std::vector<std::string> pages;
  std::string body;  // the entries of the page being filled, comma-separated
  size_t running = 0;
  size_t count = 0;
  std::string one;
  auto finish = [&](bool more) {
    pages.push_back(Start("sync-index", folderID) + ",\"entries\":[" + body +
                    "],\"seq\":" + std::to_string(seq) + ",\"more\":" + (more ? "true" : "false") +
                    ",\"since\":" + std::to_string(since) + "}");
    body.clear();
    running = 0;
    count = 0;
  };
  for (const auto& e : entries) {
    one.clear();
    index::AppendEntryJson(one, e);
    if (running + one.size() > kPageBudget && count > 0) finish(true);
    if (count > 0) body.push_back(',');
    body += one;
    running += one.size() + 1;
    count++;
  }
  if (last || count > 0) finish(!last);
  return pages;
}

std::string EncodeChanged(std::string_view folderID, uint64_t seq) {
  return Start("sync-changed", folderID) + ",\"seq\":" + std::to_string(seq) + "}";
}

std::string EncodeIncoming(std::string_view folderID, const std::vector<index::Incoming>& files) {
  std::string out = Start("sync-incoming", folderID) + ",\"files\":[";
  for (size_t i = 0; i < files.size(); i++) {
    if (i) out.push_back(',');
    out += "{\"path\":";
    base::AppendJsonString(out, files[i].Path);
    out += ",\"size\":" + std::to_string(files[i].Size) + "}";
  }
  out += "]}";
  return out;
}

std::string EncodeRefused(std::string_view folderID, std::string_view path, std::string_view root,
                          std::string_view reason) {
  std::string out = Start("sync-refused", folderID) + ",";
  AppendKey(out, "path");
  base::AppendJsonString(out, path);
  out.push_back(',');
  AppendKey(out, "root");
  base::AppendJsonString(out, root);
  out.push_back(',');
  AppendKey(out, "reason");
  base::AppendJsonString(out, reason);
  out += "}";
  return out;
}

base::Result<FoldersMsg> DecodeFolders(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  FoldersMsg m;
  if (auto st = base::ReadField(*j, "device", m.Device); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "deviceName", m.DeviceName); !st) {
    return base::Fail(st.error());
  }
  if (auto st = base::ReadField(*j, "web", m.Web); !st) return base::Fail(st.error());
  if (m.Device.empty() || m.Device.size() > kMaxDeviceID) {
    return base::Fail("bad device id", base::ErrorKind::kInvalid);
  }
  auto arr = ReadArray(*j, "folders");
  if (!arr) return base::Fail(arr.error());
  if (!*arr) return m;
  if ((*arr)->size() > kMaxFolders)
    return base::Fail("too many folders", base::ErrorKind::kInvalid);
  for (const auto& f : **arr) {
    if (auto st = base::ExpectObject(f, "folder"); !st) return base::Fail(st.error());
    FolderOffer o;
    for (auto [key, out] :
         {std::pair{"folderId", &o.ID}, {"name", &o.Name}, {"access", &o.Access}}) {
      if (auto st = base::ReadField(f, key, *out); !st) return base::Fail(st.error());
    }
    if (IDOk(o.ID)) m.Folders.push_back(std::move(o));
  }
  return m;
}

base::Result<IndexRequestMsg> DecodeIndexRequest(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  IndexRequestMsg m;
  if (auto st = ReadFolderID(*j, m.FolderID); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "since", m.Since); !st) return base::Fail(st.error());
  return m;
}

base::Result<IndexMsg> DecodeIndex(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  IndexMsg m;
  if (auto st = ReadFolderID(*j, m.FolderID); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "seq", m.Seq); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "more", m.More); !st) return base::Fail(st.error());
  if (j->contains("since") && !(*j)["since"].is_null()) {
    uint64_t since = 0;
    if (auto st = base::ReadField(*j, "since", since); !st) return base::Fail(st.error());
    m.Since = since;
  }
  auto arr = ReadArray(*j, "entries");
  if (!arr) return base::Fail(arr.error());
  if (*arr) {
    m.Entries.reserve((*arr)->size());
    for (const auto& e : **arr) {
      if (auto st = base::ExpectObject(e, "entry"); !st) return base::Fail(st.error());
      auto entry = index::DecodeEntry(e);
      if (!entry) return base::Fail(entry.error());
      m.Entries.push_back(std::move(*entry));
    }
  }
  return m;
}

base::Result<ChangedMsg> DecodeChanged(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  ChangedMsg m;
  if (auto st = ReadFolderID(*j, m.FolderID); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "seq", m.Seq); !st) return base::Fail(st.error());
  return m;
}

base::Result<IncomingMsg> DecodeIncoming(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  IncomingMsg m;
  if (auto st = ReadFolderID(*j, m.FolderID); !st) return base::Fail(st.error());
  auto arr = ReadArray(*j, "files");
  if (!arr) return base::Fail(arr.error());
  if (!*arr) return m;
  if ((*arr)->size() > kMaxIncoming) return base::Fail("too many files", base::ErrorKind::kInvalid);
  for (const auto& f : **arr) {
    if (auto st = base::ExpectObject(f, "file"); !st) return base::Fail(st.error());
    index::Incoming in;
    if (auto st = base::ReadField(f, "path", in.Path); !st) return base::Fail(st.error());
    if (auto st = base::ReadField(f, "size", in.Size); !st) return base::Fail(st.error());
    m.Files.push_back(std::move(in));
  }
  return m;
}

}  // namespace veltrane::engine
