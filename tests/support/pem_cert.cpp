/*
 * Turns PEM fixtures into parsed certificates, failing the current test when none can be had, and
 * wraps hand-made fields into certificate objects.
 */
#include "support/pem_cert.h"

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace testsupport {

crypto::CertPtr CertFromPEM(std::string_view pem) {
  while (auto block = crypto::DecodePEM(pem)) {
    pem = block->second;
    // Non-certificate blocks are skipped. The first CERTIFICATE block decides the result, and a
    // later one is never tried even if this one fails to parse.
    if (block->first.type != "CERTIFICATE") continue;
    auto cert = crypto::Certificate::Parse(block->first.bytes);
    if (!cert) {
      ADD_FAILURE() << "certificate does not parse: " << cert.error().Message();
      return nullptr;
    }
    return *cert;
  }
  ADD_FAILURE() << "no CERTIFICATE block";
  return nullptr;
}

crypto::CertPtr FixtureCert(std::string_view path) { return CertFromPEM(TestFile(path)); }

crypto::CertPtr MakeCert(crypto::Certificate::Fields fields) {
  // The null second argument is the backend that is absent here.
  return std::make_shared<const crypto::Certificate>(std::move(fields), nullptr);
}

}  // namespace testsupport
