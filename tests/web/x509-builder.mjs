// Certificates made by the tests, signed for real with Node's keys: any name, validity form,
// key usage, basic constraints or public key, so that a test builds the chain that shows its
// fault (a genuine-shaped India PKI chain with one CA left out, a CA whose key usage is only
// decipherOnly, a year below 100, a key that cannot be decoded).
import { generateKeyPairSync, sign } from "node:crypto";
import { oid, tlv } from "../../web/src/server/der-writer.js";

const SHA256_RSA = tlv(0x30, oid("1.2.840.113549.1.1.11"), Buffer.from([0x05, 0x00]));
const NAME_OIDS = { C: "2.5.4.6", O: "2.5.4.10", OU: "2.5.4.11", CN: "2.5.4.3" };

/** A name from [["C", "IN"], ["O", "..."], ["CN", "..."]], each attribute in an RDN of its own. */
export function name(attributes) {
  return tlv(
    0x30,
    ...attributes.map(([type, value]) =>
      tlv(0x31, tlv(0x30, oid(NAME_OIDS[type] ?? type), tlv(type === "C" ? 0x13 : 0x0c, Buffer.from(value, "utf8")))),
    ),
  );
}

// UTCTime for 1950-2049 (as DER wants), GeneralizedTime otherwise; { tag, text } as it stands.
function time(value) {
  if (value.tag) return tlv(value.tag, Buffer.from(value.text));
  const iso = value.toISOString().replace(/[-:T]/g, "").replace(/\.\d+Z$/, "Z");
  const year = value.getUTCFullYear();
  return year >= 1950 && year < 2050 ? tlv(0x17, Buffer.from(iso.slice(2))) : tlv(0x18, Buffer.from(iso));
}

function extension(dotted, critical, value) {
  return tlv(0x30, oid(dotted), ...(critical ? [Buffer.from([0x01, 0x01, 0xff])] : []), tlv(0x04, value));
}

export const newKey = () => generateKeyPairSync("rsa", { modulusLength: 2048 });

/**
 * A DER certificate. `keyUsage`: the BIT STRING contents in hex (null: no extension);
 * `ca`: basic constraints with cA (and `pathLen`); `spki`: the SubjectPublicKeyInfo's DER in
 * place of `key`'s; signed with `signer` (its own key when absent: self-signed).
 */
export function certificate({
  subject,
  issuer = subject,
  serial = 1,
  notBefore = new Date(Date.UTC(2022, 0, 1)),
  notAfter = new Date(Date.UTC(2032, 0, 1)),
  key,
  spki,
  signer = key,
  keyUsage = null,
  ca,
  pathLen,
}) {
  const extensions = [];
  if (keyUsage !== null) extensions.push(extension("2.5.29.15", true, tlv(0x03, Buffer.from(keyUsage, "hex"))));
  if (ca !== undefined) {
    const fields = ca ? [Buffer.from([0x01, 0x01, 0xff]), ...(pathLen === undefined ? [] : [tlv(0x02, [pathLen])])] : [];
    extensions.push(extension("2.5.29.19", true, tlv(0x30, ...fields)));
  }
  const tbs = tlv(
    0x30,
    tlv(0xa0, tlv(0x02, [2])),
    tlv(0x02, [serial]),
    SHA256_RSA,
    name(issuer),
    tlv(0x30, time(notBefore), time(notAfter)),
    name(subject),
    spki ?? key.publicKey.export({ type: "spki", format: "der" }),
    ...(extensions.length ? [tlv(0xa3, tlv(0x30, ...extensions))] : []),
  );
  const signature = sign("sha256", tbs, signer.privateKey);
  return tlv(0x30, tbs, SHA256_RSA, tlv(0x03, Buffer.from([0]), signature));
}

export const pem = (der) => `-----BEGIN CERTIFICATE-----\n${Buffer.from(der).toString("base64").replace(/.{1,64}/g, "$&\n")}-----END CERTIFICATE-----\n`;

/**
 * A chain of India's shape, as a Certifying Authority's DSC has it: a root named like the
 * CCA's, the CA, its sub-CA for document signers, and a leaf with digitalSignature and
 * nonRepudiation. Keys are made once per call.
 */
export function indianChain({ caName = "SafeScrypt CA 2022", subCaName = "SafeScrypt sub-CA for Document Signer 2022", org = "Sify Technologies Limited" } = {}) {
  const keys = { root: newKey(), ca: newKey(), subCa: newKey(), leaf: newKey() };
  const rootName = [["C", "IN"], ["O", "India PKI"], ["CN", "CCA India 2022 (test)"]];
  const caDn = [["C", "IN"], ["O", org], ["CN", caName]];
  const subCaDn = [["C", "IN"], ["O", org], ["CN", subCaName]];
  const root = certificate({ subject: rootName, key: keys.root, keyUsage: "0106", ca: true });
  const ca = certificate({ subject: caDn, issuer: rootName, key: keys.ca, signer: keys.root, keyUsage: "0106", ca: true, pathLen: 1, serial: 2 });
  const subCa = certificate({ subject: subCaDn, issuer: caDn, key: keys.subCa, signer: keys.ca, keyUsage: "0106", ca: true, pathLen: 0, serial: 3 });
  const leaf = certificate({
    subject: [["C", "IN"], ["O", "Personal"], ["CN", "RAVI KUMAR"]],
    issuer: subCaDn,
    key: keys.leaf,
    signer: keys.subCa,
    keyUsage: "06c0",
    serial: 4,
    notBefore: new Date(Date.UTC(2025, 0, 1)),
    notAfter: new Date(Date.UTC(2027, 0, 1)),
  });
  return { keys, root, ca, subCa, leaf, inside: Date.UTC(2026, 0, 1) };
}
