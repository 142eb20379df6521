#include "pcp/framing.h"

#include "base/json.h"

namespace veltrane::pcp {

std::string FrameChunk(uint32_t id, std::string_view data) {
  std::string out;
  out.resize(kChunkHeader + data.size());
  out[0] = static_cast<char>(id >> 24);
  out[1] = static_cast<char>(id >> 16);
  out[2] = static_cast<char>(id >> 8);
  out[3] = static_cast<char>(id);
  if (!data.empty()) out.replace(kChunkHeader, data.size(), data);
  return out;
}

base::Result<Chunk> UnframeChunk(std::string_view msg) {
  if (msg.size() < kChunkHeader) {
    return base::Fail("pcp: chunk shorter than its header", base::ErrorKind::kInvalid);
  }
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(msg[i])); };
  Chunk c;
  c.ID = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  c.Data = msg.substr(kChunkHeader);
  return c;
}

std::string EncodePieceMarker(const PieceMarker& m) {
  std::string out = "{\"t\":";
  base::AppendJsonString(out, m.T);
  out += ",\"requestId\":" + std::to_string(m.RequestID);
  if (m.Size != 0) out += ",\"size\":" + std::to_string(m.Size);
  out.push_back('}');
  return out;
}

base::Result<PieceMarker> DecodePieceMarker(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (auto st = base::ExpectObject(*j, "marker"); !st) return base::Fail(st.error());
  PieceMarker m;
  uint64_t id = 0;
  if (auto st = base::ReadField(*j, "t", m.T); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "requestId", id); !st) return base::Fail(st.error());
  if (auto st = base::ReadField(*j, "size", m.Size); !st) return base::Fail(st.error());
  if (id > UINT32_MAX) return base::Fail("pcp: request id out of range", base::ErrorKind::kInvalid);
  m.RequestID = static_cast<uint32_t>(id);
  return m;
}

}  // namespace veltrane::pcp
