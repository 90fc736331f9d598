// Takes the README's screenshots of the home, setup and sign-in pages, at
// desktop and phone widths, in light and dark colour schemes.
//   node screenshots.mjs [output directory]   (default: docs/screenshots)
// Needs a built wrenfold (build/wrenfold, or $WRENFOLD_BIN) and Chromium.
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, startServer } from "./harness.mjs";

const repo = resolve(fileURLToPath(new URL(".", import.meta.url)), "../..");
const out = resolve(process.argv[2] || join(repo, "docs/screenshots"));
const withErrors = process.env.SCREENSHOT_ERRORS === "1";  // extra shots of the error states
mkdirSync(out, { recursive: true });

const sizes = [
  ["desktop", { viewport: { width: 1440, height: 900 }, deviceScaleFactor: 1 }],
  ["phone", { viewport: { width: 375, height: 740 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true }],
];

const server = await startServer({ siteName: "Juniper Downloads" });
const browser = await launchBrowser();
try {
  const shoot = async (page, name) => {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const file = join(out, `${name}-${scheme}.png`);
      await page.screenshot({ path: file, fullPage: true });
      console.log(file);
    }
  };
  const pages = [];
  for (const [size, options] of sizes) {
    const context = await browser.newContext(options);
    pages.push([size, await context.newPage()]);
  }

  for (const [size, page] of pages) {
    await page.goto(server.url + "/setup");
    await shoot(page, `setup-${size}`);
    if (withErrors) {
      await page.fill("#username", "owner");
      await page.fill("#password", "a");
      await page.fill("#confirm", "b");
      await Promise.all([page.waitForNavigation(), page.click("button")]);
      await shoot(page, `setup-error-${size}`);
    }
  }
  const [, first] = pages[0];
  await first.goto(server.url + "/setup");
  await first.fill("#username", "owner");
  await first.fill("#password", "correct horse");
  await first.fill("#confirm", "correct horse");
  await Promise.all([first.waitForNavigation(), first.click("button")]);

  for (const [size, page] of pages) {
    await page.goto(server.url + "/");
    await shoot(page, `home-${size}`);
    await page.goto(server.url + "/login");
    await shoot(page, `login-${size}`);
    if (withErrors) {
      await page.fill("#username", "owner");
      await page.fill("#password", "wrong");
      await Promise.all([page.waitForNavigation(), page.click("button")]);
      await shoot(page, `login-error-${size}`);
    }
  }
} finally {
  await browser.close();
  await server.stop();
}
