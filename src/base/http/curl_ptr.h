// Owning pointers for libcurl objects, each freed with libcurl's own call for its
// type. Thread-safety: as std::unique_ptr; a curl handle is used by one thread at a
// time.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace veltrane::base::http {

// Calls Free on the pointer: the deleter of the pointers below.
template <auto Free>
struct CurlFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using CurlPtr = std::unique_ptr<CURL, CurlFree<&curl_easy_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, CurlFree<&curl_slist_free_all>>;
using UrlPtr = std::unique_ptr<CURLU, CurlFree<&curl_url_cleanup>>;
// A string that libcurl allocated (curl_url_get, curl_easy_escape).
using CurlText = std::unique_ptr<char, CurlFree<&curl_free>>;

}  // namespace veltrane::base::http
