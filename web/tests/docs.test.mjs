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

// The ten routes as the API document names them: method, path and summary.
function routes() {
  const text = readFileSync(new URL("../../docs/openapi.yaml", import.meta.url), "utf8");
  const found = [];
  let path = null;
  let method = null;
  for (const line of text.split("\n")) {
    const pathLine = line.match(/^  (\/api\/v1\/\S+):$/);
    if (pathLine) path = pathLine[1];
    const methodLine = line.match(/^    (get|post|put|delete):$/);
    if (methodLine && path) method = methodLine[1];
    const summary = line.match(/^      summary: (.+)$/);
    if (summary && method) {
      found.push({ method, path, summary: summary[1] });
      method = null;
    }
    if (/^components:/.test(line)) break;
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
    if (!request.url().startsWith(service.operatorOrigin) && !request.url().startsWith("data:")) {
      elsewhere.push(request.url());
    }
  });
  const answer = await page.goto(`${service.operatorOrigin}/docs`);
  assert.equal(answer.status(), 200);
  for (const { method, path, summary } of expected) {
    const operation = page.locator(`[id="tag/${""}"]`).or(page.getByRole("heading", { name: summary, exact: true }));
    await operation.first().waitFor({ state: "attached" });
    const panel = page.locator("div[id^='operation/'], div[id^='tag/']").filter({ hasText: summary });
    assert.ok((await panel.count()) > 0, `no section for ${summary}`);
    const text = await panel.last().innerText();
    assert.match(text.toLowerCase(), new RegExp(method), `${summary}: method`);
    assert.ok(text.includes(path), `${summary}: path ${path}`);
  }
  assert.deepEqual(elsewhere, []);
  await page.screenshot({ path: join(shots, "api-docs.png") });
  await context.close();

  const document = await fetch(`${service.operatorOrigin}/openapi.yaml`);
  assert.equal(document.status, 200);
  assert.equal(await document.text(), readFileSync(new URL("../../docs/openapi.yaml", import.meta.url), "utf8"));
});
