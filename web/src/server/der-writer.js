// Writing DER: one element from its tag and contents, and an object identifier.

function length(n) {
  if (n < 0x80) return [n];
  const bytes = [];
  for (let v = n; v > 0; v = Math.floor(v / 256)) bytes.unshift(v & 0xff);
  return [0x80 | bytes.length, ...bytes];
}

/**
 * One DER element: its tag, its length and the contents (byte arrays, joined).
 * @param {number} tag
 * @param {...(ArrayLike<number> | Uint8Array)} contents
 */
export function tlv(tag, ...contents) {
  const body = Buffer.concat(contents.map((c) => Buffer.from(/** @type {any} */ (c))));
  return Buffer.concat([Buffer.from([tag, ...length(body.length)]), body]);
}

/**
 * An OBJECT IDENTIFIER from its dotted text.
 * @param {string} dotted
 */
export function oid(dotted) {
  const [a, b, ...rest] = dotted.split(".").map(Number);
  const out = [40 * a + b];
  for (const n of rest) {
    const groups = [n & 0x7f];
    for (let v = Math.floor(n / 128); v > 0; v = Math.floor(v / 128)) groups.unshift(0x80 | (v & 0x7f));
    out.push(...groups);
  }
  return tlv(0x06, out);
}
