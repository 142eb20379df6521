// Test support: an Ed25519 key pair made from a fixed seed, signing version lists
// the way the publisher does.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/base64.h"
#include "update/manifest.h"

namespace veltrane::update::testing {

class Signer {
 public:
  explicit Signer(char seed = 7) {
    std::string raw(32, seed);
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(raw.data()), 32);
    size_t len = 32;
    public_.resize(len);
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(public_.data()), &len);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The raw public key.
  const std::string& PublicKey() const { return public_; }

  // Base64 of the signature over text.
  std::string Sign(const std::string& text) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    EVP_MD_CTX_free(ctx);
    return base::StdEncode(std::string(reinterpret_cast<char*>(sig), len));
  }

  // m with its signature for the list name.
  Manifest Signed(Manifest m, const std::string& name) const {
    m.Signature = Sign(SignedText(name, m));
    return m;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string public_;
};

}  // namespace veltrane::update::testing
