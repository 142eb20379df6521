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

void FileIdMsg(std::string_view text) {
  auto id = engine::DecodeFileIdMsg(text);
  if (!id) return;
  auto again = engine::DecodeFileIdMsg(engine::EncodeManifestRequest(*id));
  FUZZ_CHECK(again && *again == *id);
}

void Manifest(std::string_view text) {
  auto m = engine::DecodeManifest(text);
  if (!m) return;
  FUZZ_CHECK(m->hashes.size() <= engine::kMaxManifestHashes);
  auto again = engine::DecodeManifest(engine::EncodeManifest(m->FileID, m->hashes));
  FUZZ_CHECK(again && again->FileID == m->FileID && again->hashes == m->hashes);
  // The receiver compares the root over the hashes with the entry's root.
  auto root = pcp::Root(m->hashes);
  if (!root) return;
  FUZZ_CHECK(root->size() == pcp::kHashTextSize);
  FUZZ_CHECK(pcp::FileID(*root).size() == pcp::kFileIDSize);
  for (const auto& h : m->hashes) {
    auto raw = pcp::Decode(h);
    FUZZ_CHECK(raw && raw->size() == pcp::kDigestSize && pcp::Encode(*raw) == h);
  }
}

void PieceRequest(std::string_view text) {
  auto m = engine::DecodePieceRequest(text);
  if (!m) return;
  auto again =
      engine::DecodePieceRequest(engine::EncodePieceRequest(m->FileID, m->index, m->RequestID));
  FUZZ_CHECK(again && again->FileID == m->FileID && again->index == m->index &&
             again->RequestID == m->RequestID);
}

void PieceReject(std::string_view text) {
  auto m = engine::DecodePieceReject(text);
  if (!m) return;
  auto again = engine::DecodePieceReject(engine::EncodePieceReject(m->RequestID, m->reason));
  FUZZ_CHECK(again && again->RequestID == m->RequestID && again->reason == m->reason);
  auto cancel = engine::DecodePieceReject(engine::EncodePieceCancel(m->RequestID));
  FUZZ_CHECK(cancel && cancel->RequestID == m->RequestID);
}

void Have(std::string_view text) {
  auto m = engine::DecodeHave(text);
  if (!m) return;
  FUZZ_CHECK(!m->FileID.empty() && m->FileID.size() <= engine::kMaxFileID);
  // A longer list is kept one past the limit, so that the receiver ignores it.
  FUZZ_CHECK(!m->pieces || m->pieces->size() <= engine::kMaxHavePieces + 1);
  auto all = engine::DecodeHave(engine::EncodeHaveAll(m->FileID));
  FUZZ_CHECK(all && all->FileID == m->FileID && all->all && !all->pieces);
}

void Marker(std::string_view text) {
  auto m = pcp::DecodePieceMarker(text);
  if (!m) return;
  auto again = pcp::DecodePieceMarker(pcp::EncodePieceMarker(*m));
  FUZZ_CHECK(again && again->t == m->t && again->RequestID == m->RequestID &&
             again->size == m->size);
}

void Chunk(std::string_view bytes) {
  auto c = pcp::UnframeChunk(bytes);
  FUZZ_CHECK(c.has_value() == (bytes.size() >= pcp::kChunkHeader));
  if (!c) return;
  FUZZ_CHECK(c->data.size() == bytes.size() - pcp::kChunkHeader);
  FUZZ_CHECK(pcp::FrameChunk(c->id, c->data) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  Chunk(text);
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) {
    // Every decoder reads the text alike and refuses it alike: one of them will do.
    FileIdMsg(text);
    return 0;
  }
  std::string t;
  (void)base::ReadField(*j, "t", t);
  if (t == "manifest-request" || t == "have-request") {
    FileIdMsg(text);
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
    FileIdMsg(text);
    Manifest(text);
    PieceRequest(text);
    PieceReject(text);
    Have(text);
    Marker(text);
  }
  return 0;
}
