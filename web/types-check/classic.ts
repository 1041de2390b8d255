// A classic script with the global build: no import, the global TavroSign from its declaration.
/// <reference path="../global.d.ts" />
TavroSign.findAgent({ lang: "hi", supportText: "Help desk: 1800 000 000" }).then(async (agent) => {
  const { certificates } = await agent.listCertificates({ requireEligible: true });
  const signed = await agent.signText("text", certificates[0].thumbprint, { context: "classic" });
  const ok: boolean = await TavroSign.verifySignature(signed);
  return ok;
}, (error: unknown) => error instanceof TavroSign.TavroSignError && error.kind === TavroSign.ErrorKind.NOT_RUNNING);
