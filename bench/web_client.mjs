// See web_client.sh. Prints a Markdown table of weights and one of timings.
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, relative, resolve } from "node:path";
import { gzipSync } from "node:zlib";

const [outArg, binaryArg, runsArg] = process.argv.slice(2);
const out = resolve(outArg);
const runs = Number(runsArg);
const web = createRequire(new URL("../web/package.json", import.meta.url));
const { chromium } = web("playwright-core");
const { findChromium } = await import(new URL("../web/tests/harness.mjs", import.meta.url));

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

console.log("| file | bytes | gzipped |\n|---|---:|---:|");
let plain = 0;
let packed = 0;
for (const file of files(join(out, "client")).sort()) {
  const data = readFileSync(file);
  const gz = gzipSync(data, { level: 9 }).length;
  plain += data.length;
  packed += gz;
  console.log(`| client/${relative(join(out, "client"), file)} | ${data.length} | ${gz} |`);
}
console.log(`| **the client in all** | **${plain}** | **${packed}** |`);
const docs = readFileSync(join(out, "docs/index.html"));
console.log(`| docs/index.html (operators' listener) | ${docs.length} | ${gzipSync(docs, { level: 9 }).length} |\n`);

const port = await new Promise((done) => {
  const probe = createServer().listen(0, "127.0.0.1", () => {
    const { port: p } = probe.address();
    probe.close(() => done(p));
  });
});
const work = mkdtempSync(join(tmpdir(), "tarnwick-web-bench-"));
writeFileSync(join(work, ".env"), `DB_HOST=127.0.0.1\nDB_PORT=1\nDB_PASSWORD=x\nJWT_SIGNATURE_KEY=bench\nAPI_PORT=${port}\n`);
const server = spawn(resolve(binaryArg), [], {
  cwd: work,
  env: { ...process.env, TARNWICK_MODE: "release", TARNWICK_WEB_ROOT: join(out, "client") },
  stdio: "ignore",
});
const origin = `http://127.0.0.1:${port}/`;
for (let tries = 0; ; tries += 1) {
  try {
    await fetch(origin);
    break;
  } catch (error) {
    if (tries > 200) throw error;
    await new Promise((r) => setTimeout(r, 25));
  }
}

const browser = await chromium.launch({
  executablePath: findChromium(),
  args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
// The moment the client has put its first screen into the page, on the page's own clock.
const watch = () => {
  new MutationObserver((_, observer) => {
    if (document.querySelector("#app h1")) {
      globalThis.__drawn = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
};
async function measure(page) {
  await page.waitForFunction(() => globalThis.__drawn !== undefined &&
    performance.getEntriesByName("first-contentful-paint").length > 0);
  return page.evaluate(() => ({
    fp: performance.getEntriesByName("first-paint")[0]?.startTime ?? NaN,
    fcp: performance.getEntriesByName("first-contentful-paint")[0].startTime,
    drawn: globalThis.__drawn,
  }));
}
const cold = [];
const warm = [];
for (let i = 0; i < runs; i += 1) {
  const context = await browser.newContext();
  await context.addInitScript(watch);
  const page = await context.newPage();
  await page.goto(origin);
  cold.push(await measure(page));
  await page.reload();
  warm.push(await measure(page));
  await context.close();
}
await browser.close();
server.kill("SIGTERM");
rmSync(work, { recursive: true, force: true });

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
console.log(`${runs} runs, milliseconds from the start of navigation (median / 90th percentile):\n`);
console.log("| cache | first paint | first contentful paint | first screen drawn |\n|---|---:|---:|---:|");
for (const [name, samples] of [["cold", cold], ["warm", warm]]) {
  const cell = (key) => {
    const values = samples.map((s) => s[key]);
    return `${quantile(values, 0.5).toFixed(1)} / ${quantile(values, 0.9).toFixed(1)}`;
  };
  console.log(`| ${name} | ${cell("fp")} | ${cell("fcp")} | ${cell("drawn")} |`);
}
