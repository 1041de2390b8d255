// A distinguished name's text as the agent prints it: attributes regrouped by type, most
// specific group first, values escaped, unnamed types as their DER in hexadecimal.
import { tlv } from "./der-writer.js";

const NAMED_TYPES = [
  ["2.5.4.6", "C", false],
  ["2.5.4.8", "ST", false],
  ["2.5.4.7", "L", false],
  ["2.5.4.9", "STREET", false],
  ["2.5.4.17", "POSTALCODE", false],
  ["2.5.4.10", "O", false],
  ["2.5.4.11", "OU", false],
  ["2.5.4.3", "CN", true],
  ["2.5.4.5", "SERIALNUMBER", true],
];
const namedType = (oid) => NAMED_TYPES.find(([o]) => o === oid);

function escapeValue(value) {
  const chars = [...value];
  return chars
    .map((c, i) => {
      const escape =
        ',+"\\<>;'.includes(c) || (c === " " && (i === 0 || i === chars.length - 1)) || (c === "#" && i === 0);
      return escape ? `\\${c}` : c;
    })
    .join("");
}

function derStringHex(value) {
  const bytes = Buffer.from(value, "utf8");
  const printable = [...bytes].every((c) => /[A-Za-z0-9 '()+,\-./:=?]/.test(String.fromCharCode(c)));
  return tlv(printable ? 0x13 : 0x0c, bytes).toString("hex");
}

function member(a) {
  const named = namedType(a.oid);
  if (named) return `${named[1]}=${escapeValue(a.value)}`;
  if (a.valid) return `${a.oid}=#${derStringHex(a.value)}`;
  return `${a.oid}=${escapeValue(a.value)}`;
}

/** A distinguished name as the agent prints it (most specific group first). */
export function nameText(attributes) {
  const groups = attributes.filter((a) => !namedType(a.oid)).map((a) => [a]);
  for (const [oid, , lastOnly] of NAMED_TYPES) {
    let group = attributes.filter((a) => a.oid === oid);
    if (lastOnly) group = group.slice(-1);
    if (group.length === 0 || (lastOnly && group[0].value === "")) continue;
    groups.push(group);
  }
  return groups
    .reverse()
    .map((g) => g.map(member).join("+"))
    .join(",");
}
