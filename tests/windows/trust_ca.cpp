// Test helper for the Windows build: adds the DER certificate read from
// standard input to the machine's Root store, so the end-to-end test bed's
// throwaway CA is trusted. Meant for a throwaway wine prefix only, never
// for a real Windows machine.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <wincrypt.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <vector>

int main() {
  _setmode(_fileno(stdin), _O_BINARY);
  std::vector<unsigned char> der;
  int c;
  while ((c = std::getchar()) != EOF) der.push_back(static_cast<unsigned char>(c));
  if (der.empty()) {
    std::fputs("trust_ca: no certificate on standard input\n", stderr);
    return 2;
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) {
    std::fprintf(stderr, "trust_ca: cannot open the Root store (error %lu)\n", GetLastError());
    return 1;
  }
  BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "trust_ca: cannot add the certificate (error %lu)\n", error);
    return 1;
  }
  return 0;
}
