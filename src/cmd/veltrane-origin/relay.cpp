#include "cmd/veltrane-origin/relay.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.h"

namespace veltrane::origin {

TurnCredential MakeTurnCredential(std::string_view secret, int64_t expiryUnix,
                                  std::string_view id) {
  TurnCredential c;
  c.Username = std::to_string(expiryUnix) + ":" + std::string(id);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(c.Username.data()), c.Username.size(), mac, &len);
  c.Credential = base::StdEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
  return c;
}

}  // namespace veltrane::origin
