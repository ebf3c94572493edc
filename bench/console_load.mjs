// Cold loads of /overview in Debian's chromium until the page shows server
// data (the health tile has left "Disconnected" and the processor card names
// the CPU), each in a fresh browser context, so nothing is cached. Prints the
// median and the spread of each origin's loads as JSON.
//
//   node bench/console_load.mjs COUNT ORIGIN...
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(join(root, "ai-server/web-console/package.json"));
const { chromium } = require("playwright-core");

const [count, ...origins] = [Number(process.argv[2]), ...process.argv.slice(3)];
const browser = await chromium.launch({
  executablePath: process.env.TAVRIN_CHROMIUM || "/usr/bin/chromium",
  args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
});

async function coldLoad(origin) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const started = performance.now();
  await page.goto(origin + "/overview");
  await page.waitForFunction(() => {
    const health = document.querySelector(".tile strong");
    const cpu = document.querySelector(".resource-card.cpu h3");
    return health && health.textContent !== "Disconnected" && cpu && cpu.textContent !== "CPU";
  }, undefined, { polling: "raf", timeout: 30000 });
  const elapsed = performance.now() - started;
  await context.close();
  return elapsed;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const results = {};
for (const origin of origins) await coldLoad(origin); // one warm-up each: the processes, not the browser cache
for (let i = 0; i < count; i++)
  for (const origin of origins) (results[origin] ??= []).push(await coldLoad(origin));
await browser.close();
console.log(JSON.stringify(Object.fromEntries(Object.entries(results).map(([origin, times]) => [origin, {
  median_ms: Number(median(times).toFixed(1)), min_ms: Number(Math.min(...times).toFixed(1)), max_ms: Number(Math.max(...times).toFixed(1)),
}]))));
