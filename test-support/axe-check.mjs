// axe-core's findings on a page of the console or the chat, above its minor ones: each as
// "impact rule: target (what it says)". The script is handed to the page through the browser's
// debugger, which the pages' own script policy does not govern, so nothing is changed to let it in.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const sources = new Map();

// axe-core as the front end's lock file pins it, from the node_modules beside `fromFile`.
function axeSource(fromFile) {
  const path = createRequire(fromFile).resolve('axe-core/axe.min.js');
  if (!sources.has(path)) sources.set(path, readFileSync(path, 'utf8'));
  return sources.get(path);
}

const counted = new Set(['critical', 'serious', 'moderate']);

// `within`: a selector of the part to check (an open dialog), else the whole document.
export async function accessibilityFindings(page, fromFile, within = null) {
  const loaded = await page.evaluate(() => typeof window.axe === 'object');
  if (!loaded) await page.evaluate(axeSource(fromFile));
  const violations = await page.evaluate(async (selector) => {
    const context = selector ? { include: [...document.querySelectorAll(selector)].map((node) => [node]) } : document;
    const result = await window.axe.run(context, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, nodes: v.nodes.map((n) => `${n.target.join(' ')} (${(n.failureSummary ?? '').split('\n').slice(1, 2).join('').trim()})`),
    }));
  }, within);
  return violations.filter((v) => counted.has(v.impact)).flatMap((v) => v.nodes.map((node) => `${v.impact} ${v.id}: ${node}`));
}
