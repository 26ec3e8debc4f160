/* The floor of the stack: the least a libcurl program does to make one
 * HTTPS request to each of the three hosts pelorn talks to, through the
 * proxy and with the CA store given in the environment (HTTPS_PROXY, which
 * libcurl reads itself, and SSL_CERT_FILE). One easy handle, default
 * options otherwise, so connections and TLS settings are libcurl's own.
 *
 * Usage: floor            the three requests; exit 0 when each got 200
 *        floor --start    exit before libcurl is touched: process start alone
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static size_t discard(char *data, size_t size, size_t count, void *user) {
  (void)data;
  (void)user;
  return size * count;
}

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--start") == 0) return 0;
  static const char *const urls[] = {
      "https://api.ipify.org/?format=text",
      "https://api6.ipify.org/?format=text",
      "https://api.hetzner.cloud/v1/zones?name=example.com",
  };
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  CURL *h = curl_easy_init();
  if (!h) return 1;
  const char *ca = getenv("SSL_CERT_FILE");
  if (ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  struct curl_slist *auth = NULL;
  const char *token = getenv("HETZNER_TOKEN");
  if (token) {
    char line[512];
    snprintf(line, sizeof line, "Authorization: Bearer %s", token);
    auth = curl_slist_append(NULL, line);
  }
  int failed = 0;
  for (size_t i = 0; i < sizeof urls / sizeof urls[0]; ++i) {
    curl_easy_setopt(h, CURLOPT_URL, urls[i]);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, i == 2 ? auth : NULL);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      fprintf(stderr, "floor: %s: %s (status %ld)\n", urls[i], curl_easy_strerror(rc), status);
      failed = 1;
    }
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(auth);
  curl_global_cleanup();
  return failed;
}
