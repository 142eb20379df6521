#include "cmd/veltrane-origin/relay.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.h"

namespace veltrane::origin {

TurnCredential MakeTurnCredential(std::string_view secret, int64_t expiry_unix,
                                  std::string_view id) {
  TurnCredential c;
  c.username = std::to_string(expiry_unix) + ":" + std::string(id);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(c.username.data()), c.username.size(), mac, &len);
  c.credential = base::StdEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
  return c;
}

}  // namespace veltrane::origin
