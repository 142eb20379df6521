#include "pcp/digest.h"

#include <openssl/evp.h>

#include <memory>

#include "base/base64.h"
#include "base/openssl_ptr.h"

namespace veltrane::pcp {

std::string Encode(std::string_view digest) {
  return base::RawUrlEncode(digest);
}

base::Result<std::string> Decode(std::string_view text) {
  auto raw = base::RawUrlDecode(text);
  if (!raw) return base::Fail(raw.error());
  if (raw->size() != kDigestSize) {
    return base::Fail("pcp: hash is not 32 bytes", base::ErrorKind::kInvalid);
  }
  return raw;
}

std::string PieceHash(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

base::Result<std::string> Root(const std::vector<std::string>& hashes) {
  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("pcp: sha-256 is not available");
  }
  for (const auto& h : hashes) {
    auto raw = Decode(h);
    if (!raw) return base::Fail(raw.error());
    EVP_DigestUpdate(ctx.get(), raw->data(), raw->size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &n);
  return Encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string FileID(std::string_view root) {
  auto raw = Decode(root);
  if (!raw) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(kFileIDSize);
  id += 's';
  for (size_t i = 0; i < 20; i++) {
    unsigned char c = static_cast<unsigned char>((*raw)[i]);
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

}  // namespace veltrane::pcp
