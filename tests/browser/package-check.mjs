// Run inside a scratch project where the packed tarball is installed: uses the package as a
// portal would. In Node: the module and tavro-sign/server by the package's name, the shipped
// CCA set, the declared files. With a bundler (esbuild, from web/node_modules): a bare
// `import "tavro-sign/global"` is kept (sideEffects) and defines TavroSign. With TypeScript:
// a classic script typed by the global's declaration, and the documented API under strict
// settings. Arguments: the number of intermediate certificates the agent embeds
// (data/cca/intermediate), and web/node_modules/.bin (esbuild, tsc).
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";

let failures = 0;
function check(name, ok, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} package: ${name}${detail ? `: ${detail}` : ""}`);
  if (!ok) failures++;
}
const tools = process.argv[3];

const page = await import("tavro-sign");
check("the module imports by the package's name", typeof page.findAgent === "function" && typeof page.waitForAgent === "function");
check("its error kinds are there", page.ErrorKind?.NOT_RUNNING === "not-running" && page.ErrorKind?.WITHDRAWN === "withdrawn");
const server = await import("tavro-sign/server");
const trust = server.ccaIndiaTrust();
check("tavro-sign/server loads the shipped CCA India set", trust.roots.length === 1 && trust.intermediates.length === Number(process.argv[2]),
  `${trust.roots.length} root, ${trust.intermediates.length} intermediates`);
check("tavro-sign/server makes CMS signatures", typeof server.cmsSignedData === "function");
const folder = dirname(createRequire(join(process.cwd(), "package.json")).resolve("tavro-sign/package.json"));
for (const file of ["tavro-sign.d.ts", "server.d.ts", "global.d.ts", "dist/tavro-sign.js", "dist/tavro-sign.global.js", "dist/server.js"]) {
  check(`ships ${file}`, existsSync(join(folder, file)));
}

if (tools) {
  writeFileSync("global-entry.mjs", 'import "tavro-sign/global";\nexport const found = typeof globalThis.TavroSign?.findAgent;\n');
  execFileSync(join(tools, "esbuild"), ["global-entry.mjs", "--bundle", "--format=esm", "--outfile=global-bundle.mjs", "--log-level=warning"]);
  const bundled = await import(join(process.cwd(), "global-bundle.mjs"));
  check('a bundler keeps `import "tavro-sign/global"`, which defines TavroSign', bundled.found === "function", bundled.found);

  writeFileSync("classic.ts", `/// <reference types="tavro-sign/global" />
TavroSign.findAgent({ lang: "hi" }).then((agent) => agent.listCertificates({ requireEligible: true }));
`);
  writeFileSync("portal.ts", `import { findAgent, waitForAgent, TavroSignError, ErrorKind, verifySignature } from "tavro-sign";
import { verifySignedDigest, ccaIndiaTrust, cmsSignedData } from "tavro-sign/server";
export async function run(text: string): Promise<string> {
  try {
    const agent = await findAgent({ lang: "hi", supportText: "1800 000 000" }).catch(() => waitForAgent({ interval: 3000 }));
    const { certificates } = await agent.listCertificates({ requireEligible: true });
    const signed = await agent.signText(text, certificates[0].thumbprint, { context: "x" });
    if (!(await verifySignature(signed))) return "no";
    const checked = verifySignedDigest({ ...signed, trust: ccaIndiaTrust({ intermediates: [] }) });
    return checked.ok ? cmsSignedData(signed).pem : checked.reason;
  } catch (e) {
    return e instanceof TavroSignError && e.kind === ErrorKind.WITHDRAWN ? "again" : String(e);
  }
}
`);
  writeFileSync("tsconfig.json", JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, module: "nodenext", moduleResolution: "nodenext", target: "es2022", lib: ["es2022", "dom"], types: [], skipLibCheck: false },
    files: ["classic.ts", "portal.ts"],
  }));
  try {
    execFileSync(join(tools, "tsc"), ["-p", "tsconfig.json"], { stdio: ["ignore", "pipe", "pipe"] });
    check("strict TypeScript compiles a classic script and a portal against the declarations", true);
  } catch (error) {
    check("strict TypeScript compiles a classic script and a portal against the declarations", false, String(error.stdout ?? error));
  }
}
process.exit(failures === 0 ? 0 : 1);
