// The first run and sign-in as a person does them in a real browser, with
// accessibility (axe-core), visible keyboard focus and HTML validity checked
// on every page state.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { after, before, describe, test } from "node:test";
import { HtmlValidate } from "html-validate";
import { launchBrowser, startServer } from "./harness.mjs";

const require = createRequire(import.meta.url);
const AXE = require.resolve("axe-core/axe.min.js");
// Characters that must come through escaped and still read as typed, and a
// word too long for a phone's width unless the page lets it wrap.
const SITE = `Wren's <Files> & "Supercalifragilistic"`;
const USER = "Admin";
const PASSWORD = "s3cret pw";

let server, browser, context, page;
const requests = [];   // every request the page made, in order
const documents = [];  // [label, url, html] of each page the browser loaded
const axeSummary = [];

before(async () => {
  server = await startServer({ siteName: SITE });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  page = await context.newPage();
  page.on("request", (r) => requests.push(r));
  page.on("response", (r) => {
    if (r.request().resourceType() !== "document" || r.status() !== 200) return;
    const label = r.request().method() + " " + new URL(r.url()).pathname;
    documents.push(r.text().then((html) => [label, html]));
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (axeSummary.length) console.log("axe-core results:\n" + axeSummary.join("\n"));
});

const path = () => new URL(page.url()).pathname;
const alertText = async () => (await page.getByRole("alert").textContent()).trim();

// axe-core on the current page in both colour schemes; fails on any
// violation and keeps a line per run for the summary.
async function checkAxe(label) {
  for (const colorScheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme });
    await page.addScriptTag({ path: AXE });
    const result = await page.evaluate(() => window.axe.run(document));
    const found = result.violations.map(
      (v) => `${v.id} (${v.impact}): ${v.help} -> ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    axeSummary.push(`  ${label} [${colorScheme}]: ${result.violations.length} violations, ` +
                    `${result.passes.length} rules passed, ${result.incomplete.length} to review`);
    assert.deepEqual(found, [], `axe-core on ${label} (${colorScheme})`);
  }
  await page.emulateMedia({ colorScheme: null });
}

// Tabs through every control of the current page in order: each must take
// the focus and show an outline at least 2 px wide.
async function checkFocus(label) {
  const controls = await page.evaluate(() => {
    document.activeElement?.blur();
    return document.querySelectorAll("a[href], button, input:not([type=hidden]), select, textarea, [tabindex]").length;
  });
  const reached = new Set();
  for (let i = 0; i < controls; i++) {
    await page.keyboard.press("Tab");
    const focus = await page.evaluate(() => {
      const el = document.activeElement;
      const s = getComputedStyle(el);
      return { tag: el.tagName, id: el.id || el.name || el.textContent.trim(), style: s.outlineStyle,
               width: parseFloat(s.outlineWidth) };
    });
    assert.notEqual(focus.tag, "BODY", `Tab ${i + 1} on ${label} reached nothing`);
    assert.ok(focus.style !== "none" && focus.width >= 2, `focus on ${label}, ${focus.tag}: ${JSON.stringify(focus)}`);
    reached.add(focus.tag + "#" + focus.id);
  }
  assert.equal(reached.size, controls, `Tab on ${label} reached ${[...reached].join(", ")} of ${controls} controls`);
}

// Every page state gets both checks.
async function checkPage(label) {
  await checkAxe(label);
  await checkFocus(label);
}

async function submit(fields) {
  for (const [name, value] of Object.entries(fields)) await page.fill(`[name="${name}"]`, value);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
}

describe("first run in a browser", () => {
  test("sign-in leads to setup, whose empty form the browser itself holds back", async () => {
    await page.goto(server.url + "/login");
    assert.equal(path(), "/setup");
    assert.equal(await page.getByRole("alert").count(), 0);
    await checkPage("setup");

    const before = requests.length;
    await page.click('button[type="submit"]');
    await page.waitForTimeout(300);  // time for a request that must not come
    assert.equal(requests.length, before, "an empty form was sent");
    assert.equal(path(), "/setup");
    assert.equal(await page.$eval("#username", (el) => el.validity.valueMissing), true);
    // Only the password is left empty: still held back.
    await page.fill("#username", USER);
    await page.click('button[type="submit"]');
    await page.waitForTimeout(100);
    assert.equal(requests.length, before, "a form without a password was sent");
  });

  test("mismatched passwords are refused with a message", async () => {
    await submit({ username: USER, password: PASSWORD, confirm: PASSWORD + "!" });
    assert.equal(path(), "/setup");
    assert.equal(await alertText(), "Passwords do not match.");
    await checkPage("setup with error");
  });

  test("a correct setup ends on /admin showing the home page", async () => {
    await submit({ username: USER, password: PASSWORD, confirm: PASSWORD });
    assert.equal(path(), "/admin");
    assert.equal(await page.title(), SITE);
    assert.equal((await page.locator("h1").textContent()).trim(), SITE);
    await checkPage("home");

    await page.goto(server.url + "/setup");
    assert.equal(path(), "/");
    assert.equal((await page.locator("h1").textContent()).trim(), SITE);
  });

  test("sign-in refuses a wrong password and accepts the right one", async () => {
    await page.goto(server.url + "/login");
    assert.equal(path(), "/login");
    assert.equal((await page.locator("h1").textContent()).trim(), SITE);
    assert.equal(await page.title(), SITE);
    await checkPage("login");

    await submit({ username: USER, password: PASSWORD.toUpperCase() });
    assert.equal(path(), "/login");
    assert.equal(await alertText(), "Invalid credentials.");
    await checkPage("login with error");

    await submit({ username: USER, password: PASSWORD });
    assert.equal(path(), "/admin");
    assert.equal((await page.locator("h1").textContent()).trim(), SITE);
  });

  test("pages fit a 375 px phone without sideways scrolling", async () => {
    await page.setViewportSize({ width: 375, height: 812 });
    for (const where of ["/", "/login"]) {
      await page.goto(server.url + where);
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 375, `${where} is ${width} px wide`);
    }
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  test("every page is valid HTML and loads nothing from elsewhere", async () => {
    const outside = requests.map((r) => r.url()).filter((u) => !u.startsWith(server.url + "/"));
    assert.deepEqual(outside, []);

    // long-title is advice on the owner's site name, which the title holds.
    const validator = new HtmlValidate({
      extends: ["html-validate:recommended"],
      rules: { "long-title": "off" },
    });
    const seen = new Set();
    for (const [label, html] of await Promise.all(documents)) {
      const state = label + (html.includes('role="alert"') ? " (error)" : "");
      if (seen.has(state)) continue;
      seen.add(state);
      const report = await validator.validateString(html);
      const problems = report.results.flatMap((r) => r.messages)
        .map((m) => `${state}:${m.line}:${m.column} ${m.ruleId}: ${m.message}`);
      assert.deepEqual(problems, [], `html-validate on ${state}`);
    }
    // setup, setup with error, home (after setup), login, login with error
    for (const must of ["GET /setup", "POST /setup (error)", "GET /admin", "GET /login", "POST /login (error)"])
      assert.ok(seen.has(must), `no page ${must} was validated; saw ${[...seen].join(", ")}`);
  });
});
