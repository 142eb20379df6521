#include "base/http/network.h"

#include <boost/asio/ip/address.hpp>

namespace veltrane::base::http {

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

}  // namespace veltrane::base::http
