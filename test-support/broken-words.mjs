// What the layout broke in the visible texts of the elements a selector matches, for the browser
// tests of the console and the chat:
// - a word split across two lines (a word is a run of letters, marks and digits: a line may end
//   after a hyphen, a slash or a dash, never inside a word), as the word;
// - a label that is one unit, a key's name (kbd) such as "Ctrl N", spread over two lines even
//   between its words, as the label and "(broken)";
// - a text set on one line and cut by its box, as the text and "(cut)"; one whose element names it
//   whole in its title, or whose control does, is cut on purpose (a long chat title, a path).
export async function brokenWords(page, selector) {
  return page.evaluate((selector) => {
    const out = [];
    const lines = (range) => new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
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
          if (lines(range) > 1) out.push(match[0]);
        }
      }
      for (const label of [element, ...element.querySelectorAll('*')]) {
        if (!label.checkVisibility()) continue;
        const text = label.textContent.trim();
        if (!text) continue;
        if (label.tagName === 'KBD') {
          const range = document.createRange();
          range.selectNodeContents(label);
          if (lines(range) > 1) out.push(`${text} (broken)`);
        }
        const style = getComputedStyle(label);
        const oneLine = style.whiteSpace === 'nowrap' || style.whiteSpace === 'pre';
        const named = label.closest('[title]')?.title.includes(text);
        if (oneLine && style.overflowX !== 'visible' && label.scrollWidth > label.clientWidth + 1 && !named)
          out.push(`${text} (cut)`);
      }
    }
    return out;
  }, selector);
}
