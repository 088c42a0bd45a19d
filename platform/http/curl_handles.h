// RAII over curl's handles, one deleter per type.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "platform/handle/handle.h"

namespace quorvane::http {

using EasyHandle = std::unique_ptr<CURL, handle::Deleter<curl_easy_cleanup>>;
using MultiHandle = std::unique_ptr<CURLM, handle::Deleter<curl_multi_cleanup>>;
using UrlHandle = std::unique_ptr<CURLU, handle::Deleter<curl_url_cleanup>>;
using SList = std::unique_ptr<curl_slist, handle::Deleter<curl_slist_free_all>>;

using CurlString = std::unique_ptr<char, handle::Deleter<curl_free>>;

// InitCurl runs curl_global_init once for the process; every use of curl goes through it first.
void InitCurl();

}  // namespace quorvane::http
