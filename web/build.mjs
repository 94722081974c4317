// Builds the browser client and the rendered API document into OUT (default ../build/web):
//   OUT/client/index.html and OUT/client/assets/app-<hash>.{js,css}
//   OUT/docs/index.html, one file that needs no network.
// The client's API types are made from docs/openapi.yaml first and the sources are type-checked
// against them, so a client that no longer fits the document does not build.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const here = dirname(fileURLToPath(import.meta.url));
const document = resolve(here, "../docs/openapi.yaml");
const out = resolve(process.argv[2] ?? join(here, "../build/web"));
const bin = (name) => join(here, "node_modules/.bin", name);
const run = (command, args) => execFileSync(command, args, { cwd: here, stdio: "inherit" });

// 1. Types from the API document, then the type check over them and the sources.
run(bin("openapi-typescript"), [document, "-o", join(here, "src/generated/api.d.ts")]);
run(bin("tsc"), ["--noEmit", "-p", join(here, "tsconfig.json")]);

// 2. The client: one script and one style sheet, named by their content's hash so that the
// server may let browsers keep them; index.html names them and holds no inline code.
const client = join(out, "client");
rmSync(client, { recursive: true, force: true });
const result = await esbuild.build({
  entryPoints: { app: join(here, "src/main.tsx") },
  bundle: true,
  minify: true,
  format: "esm",
  target: ["es2020"],
  jsx: "automatic",
  jsxImportSource: "preact",
  entryNames: "[name]-[hash]",
  outdir: join(client, "assets"),
  metafile: true,
  legalComments: "none",
  logLevel: "warning",
});
const outputs = Object.keys(result.metafile.outputs).map((file) => basename(file));
const js = outputs.find((file) => /^app-[A-Z0-9]+\.js$/.test(file));
const css = outputs.find((file) => /^app-[A-Z0-9]+\.css$/.test(file));
if (js === undefined || css === undefined) throw new Error(`unexpected outputs: ${outputs}`);
const page = readFileSync(join(here, "index.html"), "utf8")
  .replace("%APP_JS%", js)
  .replace("%APP_CSS%", css);
writeFileSync(join(client, "index.html"), page);

// 3. The API document as one page. The renderer's page asks a CDN for its script and a font
// service for its fonts: fonts are switched off, and the script is the one of the installed
// renderer, put into the page.
const docs = join(out, "docs");
mkdirSync(docs, { recursive: true });
const docsPage = join(docs, "index.html");
run(bin("redocly"), ["build-docs", document, "--disableGoogleFont", "--output", docsPage]);
const remote = /<script src="https:\/\/[^"]*\/redoc\.standalone\.js"><\/script>/;
const rendered = readFileSync(docsPage, "utf8");
if (!remote.test(rendered)) throw new Error("the rendered API page no longer has the script tag this build replaces");
// The renderer's side menu also shows its maker's logo from a CDN; an image that fails to load
// is left out, so the address becomes an empty one.
const logo = /"https:\/\/cdn\.redoc\.ly\/redoc\/logo-mini\.svg"/g;
const standalone = readFileSync(join(here, "node_modules/redoc/bundles/redoc.standalone.js"), "utf8")
  .replace(logo, '"data:,"')
  .replace(/<\/script/gi, "<\\/script");
const offline = rendered.replace(remote, () => `<script>${standalone}</script>`);
const leftover =
  offline.match(/<(?:script|link|img)\b[^>]*\b(?:src|href)="(?:https?:)?\/\/[^"]*"/i) ??
  offline.match(/\bsrc:"https?:\/\/[^"]*"|url\(["']?https?:\/\/[^)]*\)/);
if (leftover) throw new Error(`the rendered API page still loads from another site: ${leftover[0]}`);
writeFileSync(docsPage, offline);
console.log(`web: built ${client} and ${docsPage}`);
