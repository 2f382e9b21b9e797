// projects: fake
import { test, expect } from "./harness";

// Every page of the bundle loads its own chunk and mounts; the meta-file page is the back
// end's own HTML and needs no script of its own.
test("every page mounts its own code", async ({ app, page: tab }) => {
  const errors: string[] = [];
  tab.on("pageerror", (e) => errors.push(e.message));
  for (const [path, page] of [
    ["/", "index"],
    ["/send", "send"],
    ["/settings", "settings"],
    ["/contacts", "contacts"],
    ["/meta", "meta"],
  ]) {
    await app.open(tab, path);
    await expect(tab.locator(`#app[data-page=${page}]`)).toBeAttached();
  }
  expect(errors).toEqual([]);
});

test("a page that is not the index loads no code of the index page", async ({ app, page }) => {
  const scripts: string[] = [];
  page.on("request", (r) => {
    if (r.resourceType() === "script") scripts.push(new URL(r.url()).pathname);
  });
  await app.open(page, "/settings");
  expect(scripts.some((s) => /\/chunks\/settings-/.test(s))).toBe(true);
  expect(scripts.some((s) => /\/chunks\/index-/.test(s))).toBe(false);
});
