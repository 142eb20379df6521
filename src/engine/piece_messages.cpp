#include "engine/piece_messages.h"

#include "base/json.h"

namespace veltrane::engine {

namespace {

using base::Json;

base::Result<Json> ParseObject(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (auto st = base::ExpectObject(*j, "message"); !st) return base::Fail(st.error());
  return j;
}

base::Result<uint32_t> ReadRequestID(const Json& j) {
  uint64_t id = 0;
  if (auto st = base::ReadField(j, "requestId", id); !st) return base::Fail(st.error());
  if (id > UINT32_MAX) return base::Fail("request id out of range", base::ErrorKind::kInvalid);
  return static_cast<uint32_t>(id);
}

std::string WithFileID(std::string_view type, std::string_view fileID) {
  std::string out = "{\"t\":";
  base::AppendJsonString(out, type);
  out += ",\"fileId\":";
  base::AppendJsonString(out, fileID);
  return out;
}

}  // namespace

std::string EncodeManifestRequest(std::string_view fileID) {
  return WithFileID("manifest-request", fileID) + "}";
}

std::string EncodeManifest(std::string_view fileID, const std::vector<std::string>& hashes) {
  std::string out = WithFileID("manifest", fileID) + ",\"hashes\":[";
  for (size_t i = 0; i < hashes.size(); i++) {
    if (i) out.push_back(',');
    base::AppendJsonString(out, hashes[i]);
  }
  return out + "]}";
}

std::string EncodePieceRequest(std::string_view fileID, int64_t index, uint32_t requestID) {
  return WithFileID("piece-request", fileID) + ",\"index\":" + std::to_string(index) +
         ",\"requestId\":" + std::to_string(requestID) + "}";
}

std::string EncodePieceReject(uint32_t requestID, std::string_view reason) {
  std::string out =
      "{\"t\":\"piece-reject\",\"requestId\":" + std::to_string(requestID) + ",\"reason\":";
  base::AppendJsonString(out, reason);
  return out + "}";
}

std::string EncodePieceCancel(uint32_t requestID) {
  return "{\"requestId\":" + std::to_string(requestID) + ",\"t\":\"piece-cancel\"}";
}

std::string EncodeHaveAll(std::string_view fileID) {
  std::string out = "{\"all\":true,\"fileId\":";
  base::AppendJsonString(out, fileID);
  return out + ",\"t\":\"have\"}";
}

base::Result<std::string> DecodeFileIDMsg(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  std::string id;
  if (auto st = base::ReadField(*j, "fileId", id); !st) return base::Fail(st.error());
  return id;
}

base::Result<ManifestMsg> DecodeManifest(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  ManifestMsg m;
  if (auto st = base::ReadField(*j, "fileId", m.FileID); !st) return base::Fail(st.error());
  auto it = j->find("hashes");
  if (it == j->end() || it->is_null()) return m;
  if (!it->is_array()) return base::Fail("json: field hashes: not an array");
  if (it->size() > kMaxManifestHashes) return base::Fail("too many hashes");
  for (const auto& h : *it) {
    if (!h.is_string()) return base::Fail("json: field hashes: not a string");
    m.Hashes.push_back(h.get<std::string>());
  }
  return m;
}

base::Result<PieceRequestMsg> DecodePieceRequest(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  PieceRequestMsg m;
  if (auto st = base::ReadField(*j, "fileId", m.FileID); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "index", m.Index); !st) return base::Fail(st.error());
  auto id = ReadRequestID(*j);
  if (!id) return base::Fail(id.error());
  m.RequestID = *id;
  return m;
}

base::Result<PieceRejectMsg> DecodePieceReject(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  PieceRejectMsg m;
  auto id = ReadRequestID(*j);
  if (!id) return base::Fail(id.error());
  m.RequestID = *id;
  if (auto st = base::ReadField(*j, "reason", m.Reason); !st) return base::Fail(st.error());
  return m;
}

base::Result<uint32_t> DecodePieceCancel(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  return ReadRequestID(*j);
}

base::Result<HaveMsg> DecodeHave(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  HaveMsg m;
  if (auto st = base::ReadField(*j, "fileId", m.FileID); !st) return base::Fail(st.error());
  if (m.FileID.empty() || m.FileID.size() > kMaxFileID) return base::Fail("bad file id");
  if (auto st = base::ReadField(*j, "all", m.All); !st) return base::Fail(st.error());
  auto it = j->find("pieces");
  if (it == j->end() || it->is_null()) return m;
  if (!it->is_array()) return base::Fail("json: field pieces: not an array");
  std::vector<int64_t> pieces;
  // A longer list is kept as it is so that the receiver can tell it apart and
  // ignore it; its numbers are not read.
  if (it->size() <= kMaxHavePieces) {
    for (const auto& n : *it) {
      if (!n.is_number_integer()) return base::Fail("json: field pieces: not an integer");
      pieces.push_back(n.is_number_unsigned() && n.get<uint64_t>() > INT64_MAX ? -1
                                                                               : n.get<int64_t>());
    }
  } else {
    pieces.resize(kMaxHavePieces + 1, -1);
  }
  m.Pieces = std::move(pieces);
  return m;
}

}  // namespace veltrane::engine
