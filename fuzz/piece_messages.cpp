// The piece protocol as a member sends it: on the control channel manifest-request,
// have-request, manifest, piece-request, piece-reject and have; on the bulk channel
// the piece markers (text) and data chunks (binary). A message goes to the decoder
// its "t" names (to every one when it names none of them); what decodes must
// survive encoding and decoding again, and a manifest's hashes go through the root
// computation that checks them against an entry.
#include "engine/piece_messages.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "check.h"
#include "pcp/digest.h"
#include "pcp/framing.h"

namespace {

using namespace veltrane;

void FileIDMsg(std::string_view text) {
  auto id = engine::DecodeFileIDMsg(text);
  if (!id) return;
  auto again = engine::DecodeFileIDMsg(engine::EncodeManifestRequest(*id));
  FUZZ_CHECK(again && *again == *id);
}

void Manifest(std::string_view text) {
  auto m = engine::DecodeManifest(text);
  if (!m) return;
  FUZZ_CHECK(m->Hashes.size() <= engine::kMaxManifestHashes);
  auto again = engine::DecodeManifest(engine::EncodeManifest(m->FileID, m->Hashes));
  FUZZ_CHECK(again && again->FileID == m->FileID && again->Hashes == m->Hashes);
  // The receiver compares the root over the hashes with the entry's root.
  auto root = pcp::Root(m->Hashes);
  if (!root) return;
  FUZZ_CHECK(root->size() == pcp::kHashTextSize);
  FUZZ_CHECK(pcp::FileID(*root).size() == pcp::kFileIDSize);
  for (const auto& h : m->Hashes) {
    auto raw = pcp::Decode(h);
    FUZZ_CHECK(raw && raw->size() == pcp::kDigestSize && pcp::Encode(*raw) == h);
  }
}

void PieceRequest(std::string_view text) {
  auto m = engine::DecodePieceRequest(text);
  if (!m) return;
  auto again =
      engine::DecodePieceRequest(engine::EncodePieceRequest(m->FileID, m->Index, m->RequestID));
  FUZZ_CHECK(again && again->FileID == m->FileID && again->Index == m->Index &&
             again->RequestID == m->RequestID);
}

void PieceReject(std::string_view text) {
  auto m = engine::DecodePieceReject(text);
  if (!m) return;
  auto again = engine::DecodePieceReject(engine::EncodePieceReject(m->RequestID, m->Reason));
  FUZZ_CHECK(again && again->RequestID == m->RequestID && again->Reason == m->Reason);
  auto cancel = engine::DecodePieceReject(engine::EncodePieceCancel(m->RequestID));
  FUZZ_CHECK(cancel && cancel->RequestID == m->RequestID);
}

void Have(std::string_view text) {
  auto m = engine::DecodeHave(text);
  if (!m) return;
  FUZZ_CHECK(!m->FileID.empty() && m->FileID.size() <= engine::kMaxFileID);
  // A longer list is kept one past the limit, so that the receiver ignores it.
  FUZZ_CHECK(!m->Pieces || m->Pieces->size() <= engine::kMaxHavePieces + 1);
  auto all = engine::DecodeHave(engine::EncodeHaveAll(m->FileID));
  FUZZ_CHECK(all && all->FileID == m->FileID && all->All && !all->Pieces);
}

void Marker(std::string_view text) {
  auto m = pcp::DecodePieceMarker(text);
  if (!m) return;
  auto again = pcp::DecodePieceMarker(pcp::EncodePieceMarker(*m));
  FUZZ_CHECK(again && again->T == m->T && again->RequestID == m->RequestID &&
             again->Size == m->Size);
}

void Chunk(std::string_view bytes) {
  auto c = pcp::UnframeChunk(bytes);
  FUZZ_CHECK(c.has_value() == (bytes.size() >= pcp::kChunkHeader));
  if (!c) return;
  FUZZ_CHECK(c->Data.size() == bytes.size() - pcp::kChunkHeader);
  FUZZ_CHECK(pcp::FrameChunk(c->ID, c->Data) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  Chunk(text);
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) {
    // Every decoder reads the text alike and refuses it alike: one of them will do.
    FileIDMsg(text);
    return 0;
  }
  std::string t;
  (void)base::ReadField(*j, "t", t);
  if (t == "manifest-request" || t == "have-request") {
    FileIDMsg(text);
  } else if (t == "manifest") {
    Manifest(text);
  } else if (t == "piece-request") {
    PieceRequest(text);
  } else if (t == "piece-reject") {
    PieceReject(text);
  } else if (t == "have") {
    Have(text);
  } else if (t == "piece" || t == "piece-end") {
    Marker(text);
  } else {
    FileIDMsg(text);
    Manifest(text);
    PieceRequest(text);
    PieceReject(text);
    Have(text);
    Marker(text);
  }
  return 0;
}
