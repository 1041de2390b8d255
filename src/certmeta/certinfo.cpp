/*
 * Turns a parsed certificate into CertInfo's text and flag fields and writes them as JSON members.
 * Describe fills every field through the helpers here and the name functions, printing issuer and
 * subject once and reusing them for the Indian-CA check.
 */
#include "certmeta/certinfo.h"

#include <chrono>
#include <cstdio>

#include "base/format.h"

namespace certmeta {

std::string Thumbprint(const crypto::Certificate& cert) {
  const auto hash = crypto::Sha1(cert.Der());
  return hash ? base::HexLower(*hash) : std::string();
}

std::string SerialText(const crypto::Certificate& cert) {
  if (!cert.HasSerial()) return "<nil>";
  // Leading zero digits are dropped: a magnitude of bytes 00 0A gives 000a, then a; all zeros give
  // 0.
  std::string hex = base::HexLower(cert.SerialMagnitude());
  const std::size_t first = hex.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  hex.erase(0, first);
  return cert.SerialNegative() ? "-" + hex : hex;
}

std::string TimeText(base::Seconds when) {
  // floor, not truncation, keeps the time of day non-negative before 1970: one second before the
  // epoch gives 1969-12-31T23:59:59Z.
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{when - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

bool hasDigitalSignature(const crypto::Certificate& cert) {
  const std::uint16_t usage = cert.KeyUsage();
  // A KeyUsage of 0 is taken as no restriction, so it counts as allowing signatures.
  return usage == 0 || (usage & crypto::kKeyUsageDigitalSignature) != 0;
}

bool chainVerifies(const crypto::Certificate& cert, base::Instant now, const crypto::CertPool* roots,
                   const crypto::CertPool* intermediates) {
  // Without a root pool nothing can verify, so the answer is false.
  if (roots == nullptr) return false;
  return crypto::VerifyChain(cert, now, *roots, intermediates);
}

CertInfo Describe(const crypto::Certificate& cert, bool hasPrivateKey, base::Instant now,
                  const crypto::CertPool* roots, const crypto::CertPool* intermediates) {
  CertInfo info;
  info.Thumbprint = Thumbprint(cert);
  info.Subject = NameText(cert.Subject());
  info.Issuer = NameText(cert.Issuer());
  info.CommonName = CommonNameOf(cert.Subject());
  // Organization is the first O attribute of the subject, and stays empty when there is none.
  for (const crypto::Attribute& a : cert.Subject()) {
    if (a.oid == kOidOrganization) {
      info.Organization = a.value;
      break;
    }
  }
  info.SerialNumber = SerialText(cert);
  info.ValidFrom = TimeText(cert.NotBefore());
  info.ValidTo = TimeText(cert.NotAfter());
  info.HasPrivateKey = hasPrivateKey;
  // The certificate is in date when now is neither before NotBefore nor after NotAfter, so both
  // bounds count as valid.
  info.InDate = !base::Before(now, cert.NotBefore()) && !base::After(now, cert.NotAfter());
  info.DigitalSignature = hasDigitalSignature(cert);
  info.LooksLikeIndianCA = looksLikeIndianCAFromTexts(cert, info.Issuer, info.Subject);
  info.ChainVerified = chainVerifies(cert, now, roots, intermediates);
  info.IsCA = cert.IsCA();
  return info;
}

void WriteMembers(base::JsonWriter& w, const CertInfo& info) {
  // Keys appear in this order, and the JSON carries these camel-case names rather than the field
  // names.
  w.Member("thumbprint", info.Thumbprint)
      .Member("subject", info.Subject)
      .Member("issuer", info.Issuer)
      .Member("commonName", info.CommonName)
      .Member("organization", info.Organization)
      .Member("serialNumber", info.SerialNumber)
      .Member("validFrom", info.ValidFrom)
      .Member("validTo", info.ValidTo)
      .Member("hasPrivateKey", info.HasPrivateKey)
      .Member("inDate", info.InDate)
      .Member("digitalSignature", info.DigitalSignature)
      .Member("looksLikeIndianCa", info.LooksLikeIndianCA)
      .Member("chainVerified", info.ChainVerified)
      .Member("isCa", info.IsCA);
}

}  // namespace certmeta
