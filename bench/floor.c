/* The floor of the stack: the least a libcurl program does to make one
 * HTTPS request to each of the three hosts pelorn talks to, through the
 * proxy given in the environment (HTTPS_PROXY, which libcurl reads itself)
 * or directly. One easy handle, default options otherwise, so connections
 * and TLS settings are libcurl's own.
 *
 * The CA store is the least libcurl verifies with, parsed at most once:
 * SSL_CERT_FILE alone, or SSL_CERT_DIR alone, or with neither the default
 * bundle alone. libcurl shares a parsed store between the connections of a
 * handle only when no CA directory is set, so its default directory is set
 * aside; a directory named by SSL_CERT_DIR is searched for the issuer each
 * connection needs, and its default bundle is set aside then.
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
  const char *file = getenv("SSL_CERT_FILE");
  const char *dir = getenv("SSL_CERT_DIR");
  if (file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (dir && *dir) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    if (!file || !*file) curl_easy_setopt(h, CURLOPT_CAINFO, NULL);
  } else {
    curl_easy_setopt(h, CURLOPT_CAPATH, NULL);
  }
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
