// The rendered API page as the operators' listener serves it, in headless Chromium, without any
// network beyond the listener itself.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, Service } from "./harness.mjs";

const webOut = process.env.TARNWICK_WEB_OUT;
const shots = process.env.TARNWICK_SCREENSHOT_DIR ?? join(webOut ?? ".", "screenshots");

let service;
let browser;
before(async () => {
  service = await Service.start({ webOut, binary: process.env.TARNWICK_BINARY, admin: process.env.TARNWICK_ADMIN_BINARY });
  browser = await launchBrowser();
  mkdirSync(shots, { recursive: true });
});
after(async () => {
  await browser?.close();
  await service?.stop();
});

// The ten routes as the API document names them: method, path, operation id and summary.
function routes() {
  const text = readFileSync(new URL("../../docs/openapi.yaml", import.meta.url), "utf8");
  const found = [];
  let path = null;
  let current = null;
  for (const line of text.split("\n")) {
    if (/^components:/.test(line)) break;
    // The ten routes are the API's; other paths (the client's files) and OPTIONS are not among them.
    const pathLine = line.match(/^  (\/\S*):$/);
    if (pathLine) path = pathLine[1].startsWith("/api/v1/") ? pathLine[1] : null;
    const key = line.match(/^    (\w+):$/);
    if (key) {
      current = path && /^(get|post|put|delete)$/.test(key[1]) ? { method: key[1], path } : null;
      if (current) found.push(current);
    }
    const field = line.match(/^      (summary|operationId): (.+)$/);
    if (field && current) current[field[1]] = field[2];
  }
  return found;
}

test("/docs lists every route of the API document, loading nothing from elsewhere", async () => {
  const expected = routes();
  assert.equal(expected.length, 10);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const elsewhere = [];
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(service.operatorOrigin) && !/^(data|blob):/.test(url)) {
      elsewhere.push(url);
    }
  });
  const answer = await page.goto(`${service.operatorOrigin}/docs`);
  assert.equal(answer.status(), 200);
  for (const { method, path, summary, operationId } of expected) {
    const section = page.locator(`[id="operation/${operationId}"]`);
    await section.waitFor({ state: "attached" });
    const text = await section.innerText();
    assert.ok(text.includes(summary), `${operationId}: summary`);
    assert.ok(text.includes(path), `${operationId}: path ${path}`);
    assert.match(text, new RegExp(`\\b${method}\\b`, "i"), `${operationId}: method`);
  }
  assert.deepEqual(elsewhere, []);
  await page.screenshot({ path: join(shots, "api-docs.png") });
  await context.close();

  const document = await fetch(`${service.operatorOrigin}/openapi.yaml`);
  assert.equal(document.status, 200);
  assert.equal(await document.text(), readFileSync(new URL("../../docs/openapi.yaml", import.meta.url), "utf8"));
});
