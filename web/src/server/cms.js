// A standard signature object from the agent's answer: a CMS SignedData (RFC 5652) whose
// content is the 32 digest bytes, with SHA-1, no signed attributes and the signing certificate
// included. The agent's signature is RSA PKCS#1 v1.5 over SHA-1 of those 32 bytes, which is
// exactly what such a SignedData carries, so any PKI tool (openssl cms -verify) checks it.
import { digestBytes } from "../bytes.js";
import { bytesOf, parseCertificate } from "./x509.js";
import { oid, tlv } from "./der-writer.js";

const OIDS = {
  signedData: "1.2.840.113549.1.7.2",
  data: "1.2.840.113549.1.7.1",
  sha1: "1.3.14.3.2.26",
  rsaEncryption: "1.2.840.113549.1.1.1",
};

const NULL = Buffer.from([0x05, 0x00]);
const algorithm = (dotted) => tlv(0x30, oid(dotted), NULL);
const integer = (n) => tlv(0x02, [n]);

/**
 * The agent's signature as a CMS SignedData: `der` (bytes) and `pem` ("-----BEGIN CMS-----").
 * Takes what signDigest returned, or what the page sent: `digest` (32 bytes, 64 hexadecimal
 * digits or Base64), `signature` and `certificate` (Base64 or bytes). It packs, it does not
 * judge: check the signature with verifySignedDigest first.
 */
export function cmsSignedData({ digest, signature, certificate }) {
  const content = Buffer.from(digestBytes(digest));
  const cert = parseCertificate(bytesOf(certificate));
  const signerInfo = tlv(
    0x30,
    integer(1),
    tlv(0x30, cert.issuerDer, tlv(0x02, cert.serial)),
    algorithm(OIDS.sha1),
    algorithm(OIDS.rsaEncryption),
    tlv(0x04, bytesOf(signature)),
  );
  const signedData = tlv(
    0x30,
    integer(1),
    tlv(0x31, algorithm(OIDS.sha1)),
    tlv(0x30, oid(OIDS.data), tlv(0xa0, tlv(0x04, content))),
    tlv(0xa0, cert.der),
    tlv(0x31, signerInfo),
  );
  const der = tlv(0x30, oid(OIDS.signedData), tlv(0xa0, signedData));
  const base64 = der.toString("base64").replace(/.{1,64}/g, "$&\n");
  return { der: new Uint8Array(der), pem: `-----BEGIN CMS-----\n${base64}-----END CMS-----\n` };
}
