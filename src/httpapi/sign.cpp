// POST /sign: decode the digest, have the store sign it with the named certificate, check
// the signature against that certificate, and return both.
#include "httpapi/sign.h"

#include <algorithm>
#include <string>

#include "base/codec.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/unicode.h"
#include "httpapi/server.h"
#include "sign/sign.h"

namespace httpapi {
namespace {

constexpr std::size_t kMaxBody = 8192;
// Texts from the page reach the log cut to this many bytes (a multi-byte character at the
// cut is split), so that a request cannot make a log line of its own length.
constexpr std::size_t kMaxLoggedText = 200;

struct SignRequest {
  std::string Digest;
  std::string Thumbprint;
  std::string Context;
};

// The body as one JSON value read through the size limit: a value that does not end
// within the limit is malformed, and whatever follows the value is ignored.
base::Result<SignRequest> decodeBody(std::string_view body) {
  static constexpr std::string_view kNames[] = {"digest", "thumbprint", "context"};
  auto fields = base::DecodeTextFields(body.substr(0, kMaxBody), kNames, {.ignore_trailing_text = true});
  if (!fields) return base::Fail(std::move(fields.error()));
  auto& f = *fields;
  return SignRequest{std::move(f[0]), std::move(f[1]), std::move(f[2])};
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

base::Error errBadDigest(std::string_view msg) { return base::Error(std::string(msg)); }

base::Result<std::array<std::uint8_t, 32>> decodeDigest(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Fail(errBadDigest("digest is required"));

  std::optional<base::Bytes> bytes;
  if (t.size() == 64 && std::all_of(t.begin(), t.end(), IsHex)) {
    bytes = base::HexDecode(t);
  } else {
    bytes = base::Base64DecodePadded(t);
    if (!bytes) bytes = base::Base64DecodeRaw(t);
    if (!bytes) return base::Fail(errBadDigest("digest is neither valid hex nor base64"));
  }
  if (!bytes || bytes->size() != 32) return base::Fail(errBadDigest("digest must decode to 32 bytes (a SHA-256)"));
  std::array<std::uint8_t, 32> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

base::Status verifySignature(std::span<const std::uint8_t> certificate, std::span<const std::uint8_t> digest,
                             std::span<const std::uint8_t> signature) {
  auto cert = crypto::Certificate::Parse(certificate);
  if (!cert) return base::Fail(std::move(cert.error()));
  const crypto::RsaPublicKey* key = (*cert)->Rsa();
  if (key == nullptr) return base::Fail(ErrCertificateNotRsa);
  return sign::VerifyICEGATE(*key, digest, signature);
}

void handleSign(const Server& s, const http::Request& r, http::Response& w) {
  const auto origin = requireSigningRequest(s, r, w);
  if (!origin) return;
  const Config& cfg = s.cfg();

  const auto req = decodeBody(r.body);
  if (!req) {
    writeError(w, 400, "invalid JSON body");
    return;
  }
  const auto digest = decodeDigest(req->Digest);
  if (!digest) {
    writeError(w, 400, digest.error().Message());
    return;
  }
  // The trimmed form only answers whether a thumbprint was given; it is used as sent.
  const std::string& thumbprint = req->Thumbprint;
  if (base::TrimSpace(thumbprint).empty()) {
    writeError(w, 400, "thumbprint is required");
    return;
  }

  // Text from the page goes into the log line cut, and with its control characters escaped,
  // so it cannot end the line and begin a forged one.
  const std::string safeOrigin = base::EscapeControls(*origin);
  const std::string safeThumbprint = base::EscapeControls(std::string_view(thumbprint).substr(0, kMaxLoggedText));
  const std::string_view context = std::string_view(req->Context).substr(0, kMaxLoggedText);
  cfg.Logf("sign origin=%s thumbprint=%s digest=%s\u2026 context=%q", safeOrigin, safeThumbprint,
           base::HexLower(std::span<const std::uint8_t>(digest->data(), 4)), context);

  // A client that has gone (or a server that stops) gets nothing signed.
  if (r.cancel.stop_requested()) {
    cfg.Logf("sign withdrawn before it began: the client left or the agent is stopping");
    writeError(w, 503, kWithdrawn);
    return;
  }
  const auto produced = cfg.Store->SignFor(thumbprint, *digest, *origin, r.cancel);
  if (!produced) {
    if (produced.error().SameAs(signer::ErrNoCertificate)) {
      writeError(w, 404, "no eligible certificate with that thumbprint is available");
    } else if (base::Is(produced.error(), signer::ErrCancelled)) {
      // Withdrawn while it waited for the token or in the PIN dialog: the same answer as
      // before it began, never a token failure.
      writeError(w, 503, kWithdrawn);
    } else {
      writeError(w, 502, "the token declined or failed to sign: " + produced.error().Message());
    }
    return;
  }

  if (auto ok = verifySignature(produced->certificate, *digest, produced->signature); !ok) {
    cfg.Logf("SELF-CHECK FAILED origin=%s thumbprint=%s err=%v", safeOrigin, safeThumbprint, ok.error());
    writeError(w, 502, "the produced signature failed self-verification and was discarded");
    return;
  }

  base::JsonWriter json;
  json.BeginObject()
      .Member("signature", base::Base64Encode(produced->signature))
      .Member("certificate", base::Base64Encode(produced->certificate))
      .Member("thumbprint", thumbprint)
      .EndObject();
  writeJSON(w, 200, json);
}

}  // namespace httpapi
