// The client in headless Chromium against the real server and PostgreSQL. The server's own
// answers are what the pages must show; only the 503 case fakes an answer, since an overloaded
// hashing queue cannot be made to order.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, Service, signToken } from "./harness.mjs";

const webOut = process.env.TARNWICK_WEB_OUT;
const shots = process.env.TARNWICK_SCREENSHOT_DIR ?? join(webOut ?? ".", "screenshots");
const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

let service;
let browser;
let adminToken;
let adminId;

before(async () => {
  service = await Service.start({
    webOut,
    binary: process.env.TARNWICK_BINARY,
    admin: process.env.TARNWICK_ADMIN_BINARY,
  });
  browser = await launchBrowser();
  service.createAccount("root", "root-password", "admin");
  const login = await service.api("POST", "/api/v1/login", {
    body: { username: "root", password: "root-password" },
  });
  adminToken = login.json.token;
  adminId = JSON.parse(Buffer.from(adminToken.split(".")[1], "base64url")).UserId;
  mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  await service?.stop();
});

async function newPage(options = {}) {
  const context = await browser.newContext({ locale: "en-US", ...options });
  // Generous: the server under test runs with sanitizers, on machines that may be busy.
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  page.on("pageerror", (error) => assert.fail(`page error: ${error.message}`));
  // The server's policy allows only the page's own origin; the client must not need more.
  page.on("console", (message) => {
    if (message.type() === "error" && /Content Security Policy/i.test(message.text()) && !options.bypassCSP) {
      assert.fail(`refused by the page's policy: ${message.text()}`);
    }
  });
  const answer = await page.goto(`${service.origin}/`);
  assert.match(answer.headers()["content-security-policy"] ?? "", /default-src 'self'/);
  return page;
}

async function logIn(page, username, password) {
  await page.getByLabel("User name").fill(username);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Log in", exact: true }).click();
  await page.getByRole("heading", { name: "To-do items" }).waitFor();
}

async function addItem(title, description = "") {
  const made = await service.api("POST", "/api/v1/todos", {
    token: adminToken,
    body: { title, description, user_id: adminId },
  });
  assert.equal(made.status, 201);
  return made.json;
}

async function itemsNamed(title) {
  const list = await service.api("GET", "/api/v1/todos", { token: adminToken });
  return (list.json ?? []).filter((todo) => todo.title === title);
}

async function axeFindings(page) {
  await page.addScriptTag({ path: axePath });
  const results = await page.evaluate(() => globalThis.axe.run());
  return results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

describe("browser client", () => {
  test("a new user registers, logs in and sees every item in the browser's time zone", async () => {
    const item = await addItem("Water the plants", "Twice a week");
    const page = await newPage({ timezoneId: "Pacific/Kiritimati" });
    await page.getByRole("button", { name: "No account yet? Register" }).click();
    await page.getByLabel("User name").fill("ann");
    await page.getByLabel("Password").fill("ann-password");
    await page.getByRole("button", { name: "Register", exact: true }).click();
    await page.getByRole("status").filter({ hasText: "Account “ann” created" }).waitFor();
    assert.equal(await page.getByLabel("User name").inputValue(), "ann");

    await logIn(page, "ann", "ann-password");
    const card = page.getByRole("listitem").filter({ hasText: "Water the plants" });
    // Owners' names come with the accounts list, which may arrive after the items.
    await card.filter({ hasText: "root" }).waitFor();
    const text = await card.innerText();
    assert.match(text, /Twice a week/);
    assert.match(text, /Owner\s+root/);
    assert.match(text, /Done\s+No/);
    // Kiritimati is fourteen hours ahead of UTC all year.
    const created = new Intl.DateTimeFormat("en-US", {
      year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit",
      timeZoneName: "short", timeZone: "Pacific/Kiritimati",
    }).format(new Date(item.created_at));
    assert.equal(await card.locator("time").first().innerText(), created);
    assert.match(created, /GMT\+14/);

    // A plain user is shown no write control at all.
    for (const name of ["New item", "Edit", "Delete", "Mark done"]) {
      assert.equal(await page.getByRole("button", { name }).or(page.getByRole("link", { name })).count(), 0, name);
    }
    assert.equal(await page.getByRole("link", { name: "Accounts" }).count(), 0);

    // The token is kept in the tab's session storage only.
    const kept = await page.evaluate(() => ({
      session: sessionStorage.length,
      local: localStorage.length,
      cookie: document.cookie,
    }));
    assert.deepEqual(kept, { session: 1, local: 0, cookie: "" });
    assert.deepEqual(await page.context().cookies(), []);

    // The filter works in the page alone.
    await addItem("Buy stamps");
    await page.reload();
    await page.getByText("of 2 items").waitFor();
    await page.getByLabel("Filter").fill("plants");
    await page.getByText("1 of 2 items").waitFor();
    await page.getByLabel("Filter").fill("");
    await page.getByLabel("Show").selectOption("done");
    await page.getByText("0 of 2 items").waitFor();

    await page.getByRole("button", { name: "Log out" }).click();
    await page.getByRole("heading", { name: "Log in" }).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    await page.context().close();
  });

  test("an administrator creates, edits, completes and deletes an item, with the keyboard alone", async () => {
    const page = await newPage();
    // From the top of the page, the first field is at most the skip link away.
    for (let presses = 0; presses < 2; presses += 1) {
      await page.keyboard.press("Tab");
      if ((await page.evaluate(() => document.activeElement.id)) === "username") break;
    }
    assert.equal(await page.evaluate(() => document.activeElement.id), "username");
    await page.keyboard.type("root");
    await page.keyboard.press("Tab");
    await page.keyboard.type("root-password");
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "To-do items" }).waitFor();

    await page.getByRole("link", { name: "New item" }).focus();
    await page.keyboard.press("Enter");
    // The form opens with its first field focused, before anything is typed.
    await page.getByLabel("Title", { exact: true }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), "new-title");
    await page.keyboard.type("Paint the fence");
    await page.keyboard.press("Tab");
    await page.keyboard.type("Green");
    await page.getByRole("button", { name: "Save" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("status").filter({ hasText: "Item “Paint the fence” created." }).waitFor();
    let [stored] = await itemsNamed("Paint the fence");
    assert.equal(stored.description, "Green");
    assert.equal(stored.user_id, adminId);
    await page.screenshot({ path: join(shots, "items-admin.png"), fullPage: true });

    const card = () => page.getByRole("listitem").filter({ hasText: "Paint the fence" });
    await card().getByRole("button", { name: "Edit: Paint the fence" }).focus();
    await page.keyboard.press("Enter");
    await page.getByLabel("Description", { exact: true }).fill("Dark green, two coats");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByRole("status").filter({ hasText: "saved" }).waitFor();
    [stored] = await itemsNamed("Paint the fence");
    assert.equal(stored.description, "Dark green, two coats");
    assert.equal(stored.completed, false);

    await card().getByRole("button", { name: "Mark done: Paint the fence" }).focus();
    await page.keyboard.press("Enter");
    await card().getByText("Done Yes").or(card().locator("dd", { hasText: "Yes" })).waitFor();
    [stored] = await itemsNamed("Paint the fence");
    assert.equal(stored.completed, true);

    // Deleting asks first; keeping it changes nothing, and focus lands on the safe choice.
    await card().getByRole("button", { name: "Delete: Paint the fence" }).focus();
    await page.keyboard.press("Enter");
    const keep = card().getByRole("button", { name: "Keep it" });
    await keep.waitFor();
    assert.equal(await keep.evaluate((el) => el === document.activeElement), true);
    await page.screenshot({ path: join(shots, "delete-confirmation.png"), fullPage: true });
    await page.keyboard.press("Enter");
    assert.equal((await itemsNamed("Paint the fence")).length, 1);
    await card().getByRole("button", { name: "Delete: Paint the fence" }).click();
    await card().getByRole("button", { name: "Yes, delete" }).click();
    await page.getByRole("status").filter({ hasText: "Item “Paint the fence” deleted." }).waitFor();
    assert.equal((await itemsNamed("Paint the fence")).length, 0);
    assert.equal(await card().count(), 0);
    await page.context().close();
  });

  test("an administrator creates an account with a role, and sees the server's refusal of a taken name", async () => {
    const page = await newPage();
    await logIn(page, "root", "root-password");
    await page.getByRole("link", { name: "Accounts" }).click();
    await page.getByRole("heading", { name: "Accounts" }).waitFor();
    const form = page.getByRole("form", { name: "New account" });
    for (const [username, role, shown] of [
      ["bea", "admin", "Account “bea” created with the role admin."],
      ["bea", "user", "Failed to create user"],
    ]) {
      await form.getByLabel("User name").fill(username);
      await form.getByLabel("Password").fill("bea-password");
      await form.getByLabel("Role").selectOption(role);
      await form.getByRole("button", { name: "Create account" }).click();
      await page.getByText(shown).waitFor();
    }
    await page.getByRole("alert").filter({ hasText: "Creating the account failed (500)" }).waitFor();
    await page.getByRole("cell", { name: "bea", exact: true }).waitFor();
    await page.screenshot({ path: join(shots, "accounts.png"), fullPage: true });
    const login = await service.api("POST", "/api/v1/login", { body: { username: "bea", password: "bea-password" } });
    assert.equal(login.status, 200);
    await page.context().close();
  });

  test("a plain user's forced write shows the server's 401", async () => {
    service.createAccount("carl", "carl-password", "user");
    const page = await newPage();
    await logIn(page, "carl", "carl-password");
    await page.goto(`${service.origin}/#/todos/new`);
    await page.getByLabel("Title", { exact: true }).fill("Not allowed");
    await page.getByRole("button", { name: "Save" }).click();
    const alert = page.getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.locator(".api-text").innerText(), "Unauthorized");
    assert.match(await alert.innerText(), /Saving failed \(401\)/);
    // Refused for its role, the token itself is good: the user stays logged in.
    await page.getByRole("button", { name: "Log out" }).waitFor();
    assert.equal((await itemsNamed("Not allowed")).length, 0);
    await page.context().close();
  });

  test("login and registration failures show the endpoint's own text", async () => {
    service.createAccount("dora", "dora-password", "user");
    const page = await newPage();
    const cases = [
      ["login", "dora", "wrong", "Log in failed (401):", "invalid password"],
      ["login", "nobody", "whatever", "Log in failed (401):", "invalid username"],
      ["register", "dora", "x", "Register failed (500):", /^failed to create user: /],
      ["register", "eve", "p".repeat(73), "Register failed (500):", /^failed to hash password: /],
    ];
    for (const [mode, username, password, heading, text] of cases) {
      await page.goto(`${service.origin}/`);
      if (mode === "register") await page.getByRole("button", { name: "No account yet? Register" }).click();
      await page.getByLabel("User name").fill(username);
      await page.getByLabel("Password").fill(password);
      await page.getByRole("button", { name: mode === "login" ? "Log in" : "Register", exact: true }).click();
      const alert = page.getByRole("alert");
      await alert.waitFor();
      assert.match(await alert.innerText(), new RegExp(heading.replace(/[()]/g, "\\$&")));
      const shown = await alert.locator(".api-text").innerText();
      if (typeof text === "string") assert.equal(shown, text);
      else assert.match(shown, text);
      if (username === "dora" && mode === "login") {
        await page.screenshot({ path: join(shots, "login-error.png") });
      }
    }
    await page.context().close();
  });

  test("a token the server refuses sends the user back to the login with its reason", async () => {
    const now = Math.floor(Date.now() / 1000);
    const cases = [
      [signToken({ iss: "test", exp: now - 60, UserId: adminId, Role: "admin" }), "token has invalid claims: token is expired"],
      [signToken({ iss: "test", exp: now + 600, UserId: adminId, Role: "admin" }, "another-key"), "token signature is invalid: signature is invalid"],
    ];
    for (const [token, reason] of cases) {
      const page = await newPage();
      await page.evaluate((t) => sessionStorage.setItem("tarnwick.token", t), token);
      await page.reload();
      await page.getByRole("heading", { name: "Log in" }).waitFor();
      await page.getByRole("status").filter({ hasText: `Your session has ended (${reason}). Please log in again.` }).waitFor();
      assert.equal(await page.evaluate(() => sessionStorage.length), 0);
      await page.context().close();
    }
  });

  test("a 503 is retried no sooner than its Retry-After asks", async () => {
    const page = await newPage();
    let calls = 0;
    await page.route("**/api/v1/login", async (route) => {
      calls += 1;
      if (calls === 1) {
        await route.fulfill({
          status: 503,
          headers: { "Retry-After": "2", "Content-Type": "application/json; charset=utf-8" },
          body: JSON.stringify({ error: "too many password hashes are waiting; try again later" }),
        });
      } else {
        await route.continue();
      }
    });
    await page.getByLabel("User name").fill("root");
    await page.getByLabel("Password").fill("root-password");
    const started = Date.now();
    await page.getByRole("button", { name: "Log in", exact: true }).click();
    const alert = page.getByRole("alert");
    await alert.getByText("too many password hashes are waiting; try again later").waitFor();
    const retry = alert.getByRole("button");
    assert.match(await retry.innerText(), /Retry in [12] s/);
    assert.equal(await retry.isDisabled(), true);
    await alert.getByRole("button", { name: "Retry now" }).waitFor();
    assert.ok(Date.now() - started >= 1900, "the retry was offered before Retry-After had passed");
    await alert.getByRole("button", { name: "Retry now" }).click();
    await page.getByRole("heading", { name: "To-do items" }).waitFor();
    assert.equal(calls, 2);
    await page.context().close();
  });

  test("the phone-size layout fits the screen", async () => {
    await addItem("A title long enough to wrap on a narrow phone screen without scrolling sideways", "x".repeat(120));
    const page = await newPage({ viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true });
    await logIn(page, "root", "root-password");
    await page.getByRole("button", { name: "Delete: Water the plants" }).waitFor();
    const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, screen: innerWidth }));
    assert.ok(widths.page <= widths.screen, `the page is ${widths.page} px wide on a ${widths.screen} px screen`);
    const box = await page.getByRole("button", { name: "Log out" }).boundingBox();
    assert.ok(box.x + box.width <= widths.screen);
    await page.screenshot({ path: join(shots, "items-phone.png"), fullPage: true });
    await page.context().close();
  });

  test("axe-core finds nothing serious on any screen", async () => {
    const screens = [
      ["login", async () => {}],
      ["register", async (page) => page.getByRole("button", { name: "No account yet? Register" }).click()],
      ["items of an administrator", async (page) => logIn(page, "root", "root-password")],
      ["new item and an error", async (page) => {
        await logIn(page, "root", "root-password");
        await page.getByRole("link", { name: "New item" }).click();
        await page.getByLabel("Title", { exact: true }).fill("x");
        await page.getByLabel("Owner").selectOption({ index: 0 });
        await page.evaluate(() => sessionStorage.clear());
      }],
      ["accounts", async (page) => {
        await logIn(page, "root", "root-password");
        await page.getByRole("link", { name: "Accounts" }).click();
        await page.getByRole("table").waitFor();
      }],
    ];
    for (const viewport of [{ width: 1280, height: 800 }, { width: 360, height: 740 }]) {
      for (const [name, reach] of screens) {
        // axe is put into the page as an inline script, which the page's own policy forbids.
        const page = await newPage({ viewport, bypassCSP: true });
        await reach(page);
        assert.deepEqual(await axeFindings(page), [], `${name} at ${viewport.width} px`);
        await page.context().close();
      }
    }
  });
});
