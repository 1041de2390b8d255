// The description of one certificate (CertInfo) as pages receive it from /certificates:
// thumbprint, serial and dates as text, key usage and chain check, and its JSON members.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_writer.h"
#include "certmeta/ca_name.h"
#include "certmeta/name_text.h"
#include "crypto/crypto.h"

namespace certmeta {

struct CertInfo {
  std::string Thumbprint;
  std::string Subject;
  std::string Issuer;
  std::string CommonName;
  std::string Organization;
  std::string SerialNumber;
  std::string ValidFrom;
  std::string ValidTo;
  bool HasPrivateKey = false;
  bool InDate = false;
  bool DigitalSignature = false;
  bool LooksLikeIndianCA = false;
  bool ChainVerified = false;
  bool IsCA = false;
};

// Writes the members of CertInfo's JSON form, in order, into an object already begun.
void WriteMembers(base::JsonWriter& w, const CertInfo& info);

// SHA-1 of the complete DER encoding as 40 lower-case hexadecimal characters; empty when
// hashing fails, which no request's thumbprint matches.
std::string Thumbprint(const crypto::Certificate& cert);

CertInfo Describe(const crypto::Certificate& cert, bool hasPrivateKey, base::Instant now, const crypto::CertPool* roots,
                  const crypto::CertPool* intermediates);

bool chainVerifies(const crypto::Certificate& cert, base::Instant now, const crypto::CertPool* roots,
                   const crypto::CertPool* intermediates);
bool hasDigitalSignature(const crypto::Certificate& cert);

// Serial number in lower-case hexadecimal, "-" for negative, "<nil>" when absent.
std::string SerialText(const crypto::Certificate& cert);
// RFC 3339 in UTC with whole seconds and "Z".
std::string TimeText(base::Seconds when);

}  // namespace certmeta
