// Type declaration of the classic-script build (dist/tavro-sign.global.js): one global,
// TavroSign, holding everything the module exports. In a script without imports:
//   /// <reference types="tavro-sign/global" />
import type * as TavroSignModule from "./tavro-sign.js";

declare global {
  const TavroSign: typeof TavroSignModule;
}

export {};
