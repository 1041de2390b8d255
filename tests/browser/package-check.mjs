// Run inside a scratch project where the packed tarball is installed: imports the package
// as a portal would, in Node, and checks what it exports. Argument: the number of
// intermediate certificates the agent embeds (data/cca/intermediate).
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";

let failures = 0;
function check(name, ok, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} package: ${name}${detail ? `: ${detail}` : ""}`);
  if (!ok) failures++;
}

const page = await import("tavro-sign");
check("the module imports by the package's name", typeof page.findAgent === "function" && typeof page.TavroSignError === "function");
check("its error kinds are there", page.ErrorKind?.NOT_RUNNING === "not-running" && page.ErrorKind?.UPDATE_REQUIRED === "update-required");
const server = await import("tavro-sign/server");
const trust = server.ccaIndiaTrust();
check("tavro-sign/server loads the shipped CCA India set", trust.roots.length === 1 && trust.intermediates.length === Number(process.argv[2]),
  `${trust.roots.length} root, ${trust.intermediates.length} intermediates`);
const folder = dirname(createRequire(join(process.cwd(), "package.json")).resolve("tavro-sign/package.json"));
for (const file of ["tavro-sign.d.ts", "server.d.ts", "dist/tavro-sign.global.js"]) check(`ships ${file}`, existsSync(join(folder, file)));
process.exit(failures === 0 ? 0 : 1);
