// Certificates for tests: parsed from PEM fixtures, or built field by field.
#pragma once

#include <string_view>

#include "crypto/crypto.h"

namespace testsupport {

// The first CERTIFICATE block of a PEM text, parsed; the test fails (and null comes back)
// when there is none or it does not parse.
crypto::CertPtr CertFromPEM(std::string_view pem);
// The same for a fixture file under tests/fixtures/data.
crypto::CertPtr FixtureCert(std::string_view path);
// A certificate object with the given fields and no backend (no chain ever verifies it).
crypto::CertPtr MakeCert(crypto::Certificate::Fields fields);

}  // namespace testsupport
