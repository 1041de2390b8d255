// The implementation against the declarations a portal compiles with: each module's exports
// must be assignable to the declared module (nothing missing, nothing of another shape), and
// nothing may be exported that the declarations do not name.
import type * as Declared from "tavro-sign";
import type * as DeclaredServer from "tavro-sign/server";
import * as implementation from "../src/index.js";
import * as serverImplementation from "../src/server/index.js";

export const page: typeof Declared = implementation;
export const server: typeof DeclaredServer = serverImplementation;

type Undeclared<Impl, Decl> = Exclude<keyof Impl, keyof Decl>;
export const pageHasNoUndeclared: Undeclared<typeof implementation, typeof Declared> extends never ? true : false = true;
export const serverHasNoUndeclared: Undeclared<typeof serverImplementation, typeof DeclaredServer> extends never ? true : false =
  true;
