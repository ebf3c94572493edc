// The words of the visible texts of the elements a selector matches that the
// layout split across two lines, for the browser tests of the console and the
// chat. A word is a run of letters, marks and digits: a line may end after a
// hyphen, a slash or a dash, never inside a word.
export async function brokenWords(page, selector) {
  return page.evaluate((selector) => {
    const out = [];
    // Texts that are not drawn (a closed disclosure's, a hidden tab's) are not measured.
    const drawn = (node) =>
      node.nodeType === Node.TEXT_NODE ? NodeFilter.FILTER_ACCEPT : node.checkVisibility() ? NodeFilter.FILTER_SKIP : NodeFilter.FILTER_REJECT;
    for (const element of document.querySelectorAll(selector)) {
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, { acceptNode: drawn });
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const match of node.textContent.matchAll(/[\p{L}\p{M}\p{N}]+/gu)) {
          const range = document.createRange();
          range.setStart(node, match.index);
          range.setEnd(node, match.index + match[0].length);
          const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (lines.size > 1) out.push(match[0]);
        }
      }
    }
    return out;
  }, selector);
}
