#include "base/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/base64.h"

namespace veltrane::base {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fprintf(stderr, "the cryptographic random source failed\n");
    std::abort();
  }
  return out;
}

std::string RandomText(size_t n) {
  return RawUrlEncode(RandomBytes(n));
}

}  // namespace veltrane::base
