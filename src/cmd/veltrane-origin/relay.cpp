#include "cmd/veltrane-origin/relay.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/ip/address.hpp>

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

std::string NetworkOf(const std::string& ip) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(ip, ec);
  if (ec || !a.is_v6()) return ip;
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return v6.to_v4().to_string();
  auto bytes = v6.to_bytes();
  for (size_t i = 8; i < bytes.size(); i++) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool RelayQuota::Take(const std::string& network, int64_t unix_now) {
  int64_t day = unix_now >= 0 ? unix_now / 86400 : (unix_now - 86399) / 86400;
  std::lock_guard lock(mu_);
  if (day != day_) {
    day_ = day;
    count_.clear();
  }
  int64_t& n = count_[network];
  if (n >= per_day_) return false;
  n++;
  return true;
}

}  // namespace veltrane::origin
