// tavro-sign: the page side of the TAVRO DSC Signer agent. Finds the agent on the loopback
// ports, lists the user's certificates, has a digest signed, checks the signature in the
// page with WebCrypto, and turns every failure into one error type whose `kind` tells the
// page what to say to its user, in English or Hindi. Built by build.mjs into one ES module
// without dependencies (dist/tavro-sign.js) and one classic script (dist/tavro-sign.global.js).
export { AGENT_PORTS, AGENT_HOST, findAgent, waitForAgent } from "./discovery.js";
export { TavroAgent } from "./agent.js";
export { ErrorKind, TavroSignError } from "./errors.js";
export { TEXTS, textFor, reasonText } from "./texts.js";
export { DEFAULT_LIMITS } from "./limits.js";
export { localNetworkPermission } from "./browser.js";
export { digestBytes, bytesToBase64, base64ToBytes, derElement, subjectPublicKeyInfo } from "./bytes.js";
export { thumbprintOf, verifySignature } from "./verify.js";
