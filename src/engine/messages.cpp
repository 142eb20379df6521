#include "engine/messages.h"

#include "base/json.h"

namespace veltrane::engine {

namespace {

using base::Json;

void appendKey(std::string& out, std::string_view key) {
  base::AppendJsonString(out, key);
  out.push_back(':');
}

std::string start(std::string_view type, std::string_view folder_id) {
  std::string out = "{\"t\":";
  base::AppendJsonString(out, type);
  out.push_back(',');
  appendKey(out, "folderId");
  base::AppendJsonString(out, folder_id);
  return out;
}

base::Result<Json> parseObject(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (auto st = base::ExpectObject(*j, "message"); !st) return base::Fail(st.error());
  return j;
}

bool idOk(std::string_view id) {
  return !id.empty() && id.size() <= kMaxFolderID;
}

base::Status readFolderID(const Json& j, std::string& out) {
  if (auto st = base::ReadField(j, "folderId", out); !st) return base::Fail(st.error());
  if (!idOk(out)) return base::Fail("bad folder id", base::ErrorKind::kInvalid);
  return base::Ok();
}

// The array under key: none when missing or null, an error when not an array.
base::Result<const Json*> readArray(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return base::Fail(std::string("json: field ") + key + ": not an array");
  return &*it;
}

}  // namespace

std::string EncodeFolders(std::string_view device, std::string_view device_name,
                          const std::vector<FolderConfig>& folders) {
  std::string out = "{\"t\":\"sync-folders\",";
  appendKey(out, "device");
  base::AppendJsonString(out, device);
  out.push_back(',');
  appendKey(out, "deviceName");
  base::AppendJsonString(out, device_name);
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

std::string EncodeIndexRequest(std::string_view folder_id, uint64_t since) {
  return start("sync-index-request", folder_id) + ",\"since\":" + std::to_string(since) + "}";
}

std::vector<std::string> EncodeIndexPages(std::string_view folder_id,
                                          const std::vector<index::Entry>& entries, uint64_t seq,
                                          uint64_t since) {
  std::vector<std::string> pages;
  std::string body;  // the entries of the page being filled, comma-separated
  size_t running = 0;
  size_t count = 0;
  std::string one;
  auto finish = [&](bool more) {
    pages.push_back(start("sync-index", folder_id) + ",\"entries\":[" + body +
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
  finish(false);
  return pages;
}

std::string EncodeChanged(std::string_view folder_id, uint64_t seq) {
  return start("sync-changed", folder_id) + ",\"seq\":" + std::to_string(seq) + "}";
}

std::string EncodeIncoming(std::string_view folder_id, const std::vector<index::Incoming>& files) {
  std::string out = start("sync-incoming", folder_id) + ",\"files\":[";
  for (size_t i = 0; i < files.size(); i++) {
    if (i) out.push_back(',');
    out += "{\"path\":";
    base::AppendJsonString(out, files[i].Path);
    out += ",\"size\":" + std::to_string(files[i].Size) + "}";
  }
  out += "]}";
  return out;
}

std::string EncodeRefused(std::string_view folder_id, std::string_view path, std::string_view root,
                          std::string_view reason) {
  std::string out = start("sync-refused", folder_id) + ",";
  appendKey(out, "path");
  base::AppendJsonString(out, path);
  out.push_back(',');
  appendKey(out, "root");
  base::AppendJsonString(out, root);
  out.push_back(',');
  appendKey(out, "reason");
  base::AppendJsonString(out, reason);
  out += "}";
  return out;
}

base::Result<FoldersMsg> DecodeFolders(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return base::Fail(j.error());
  FoldersMsg m;
  if (auto st = base::ReadField(*j, "device", m.device); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "deviceName", m.deviceName); !st) {
    return base::Fail(st.error());
  }
  if (auto st = base::ReadField(*j, "web", m.web); !st) return base::Fail(st.error());
  if (m.device.empty() || m.device.size() > kMaxDeviceID) {
    return base::Fail("bad device id", base::ErrorKind::kInvalid);
  }
  auto arr = readArray(*j, "folders");
  if (!arr) return base::Fail(arr.error());
  if (!*arr) return m;
  if ((*arr)->size() > kMaxFolders)
    return base::Fail("too many folders", base::ErrorKind::kInvalid);
  for (const auto& f : **arr) {
    if (auto st = base::ExpectObject(f, "folder"); !st) return base::Fail(st.error());
    FolderOffer o;
    for (auto [key, out] :
         {std::pair{"folderId", &o.id}, {"name", &o.name}, {"access", &o.access}}) {
      if (auto st = base::ReadField(f, key, *out); !st) return base::Fail(st.error());
    }
    if (idOk(o.id)) m.folders.push_back(std::move(o));
  }
  return m;
}

base::Result<IndexRequestMsg> DecodeIndexRequest(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return base::Fail(j.error());
  IndexRequestMsg m;
  if (auto st = readFolderID(*j, m.FolderID); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "since", m.since); !st) return base::Fail(st.error());
  return m;
}

base::Result<IndexMsg> DecodeIndex(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return base::Fail(j.error());
  IndexMsg m;
  if (auto st = readFolderID(*j, m.FolderID); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "seq", m.seq); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "more", m.more); !st) return base::Fail(st.error());
  if (j->contains("since") && !(*j)["since"].is_null()) {
    uint64_t since = 0;
    if (auto st = base::ReadField(*j, "since", since); !st) return base::Fail(st.error());
    m.since = since;
  }
  auto arr = readArray(*j, "entries");
  if (!arr) return base::Fail(arr.error());
  if (*arr) {
    m.entries.reserve((*arr)->size());
    for (const auto& e : **arr) {
      if (auto st = base::ExpectObject(e, "entry"); !st) return base::Fail(st.error());
      auto entry = index::DecodeEntry(e);
      if (!entry) return base::Fail(entry.error());
      m.entries.push_back(std::move(*entry));
    }
  }
  return m;
}

base::Result<ChangedMsg> DecodeChanged(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return base::Fail(j.error());
  ChangedMsg m;
  if (auto st = readFolderID(*j, m.FolderID); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "seq", m.seq); !st) return base::Fail(st.error());
  return m;
}

base::Result<IncomingMsg> DecodeIncoming(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return base::Fail(j.error());
  IncomingMsg m;
  if (auto st = readFolderID(*j, m.FolderID); !st) return base::Fail(st.error());
  auto arr = readArray(*j, "files");
  if (!arr) return base::Fail(arr.error());
  if (!*arr) return m;
  if ((*arr)->size() > kMaxIncoming) return base::Fail("too many files", base::ErrorKind::kInvalid);
  for (const auto& f : **arr) {
    if (auto st = base::ExpectObject(f, "file"); !st) return base::Fail(st.error());
    index::Incoming in;
    if (auto st = base::ReadField(f, "path", in.Path); !st) return base::Fail(st.error());
    if (auto st = base::ReadField(f, "size", in.Size); !st) return base::Fail(st.error());
    m.files.push_back(std::move(in));
  }
  return m;
}

}  // namespace veltrane::engine
