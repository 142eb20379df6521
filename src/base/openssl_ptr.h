// Owning pointers for OpenSSL objects, each freed with OpenSSL's own call for its
// type. Thread-safety: as std::unique_ptr; the objects themselves follow OpenSSL's
// rules (one thread at a time per object).
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace veltrane::base {

// Calls Free on the pointer: the deleter of the pointers below.
template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<&EVP_MD_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<&EVP_PKEY_free>>;

}  // namespace veltrane::base
