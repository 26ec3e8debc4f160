#include <curl/curl.h>

#include "http/ca_lookup.h"

namespace pelorn {

// What libcurl was built to use; it reports it only through a handle.
caLocations defaultCALocations() {
  caLocations found;
  CURL* handle = curl_easy_init();
  if (!handle) return found;
  char* bundle = nullptr;
  char* dir = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle)
    found.Bundle = bundle;
  if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) found.Dir = dir;
  curl_easy_cleanup(handle);
  return found;
}

}  // namespace pelorn
