// The visible texts of the console and the chat that stand out from what lies beneath them by less
// than 4.5:1 (WCAG contrast; the colour and the opacity of the text and its ancestors laid over the
// backgrounds it sits on), as "text ratio": the text of every enabled control, of code and key
// names, and the tooltip of any control ([data-tip]), enabled or not, as it shows when the pointer
// rests on it. A disabled control's own text is exempt; its tooltip is read all the same.
export async function lowContrastControls(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const [r, g, b, a = 1] = (text.match(/[\d.]+/g) ?? ["0", "0", "0", "0"]).map(Number);
      return { r, g, b, a };
    };
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a), g: top.g * top.a + bottom.g * (1 - top.a), b: top.b * top.a + bottom.b * (1 - top.a), a: 1,
    });
    const luminance = ({ r, g, b }) => {
      const [R, G, B] = [r, g, b].map((v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
      return 0.2126 * R + 0.7152 * G + 0.0722 * B;
    };
    const ratio = (ink, ground) => {
      const [light, dark] = [luminance(ink), luminance(ground)].sort((x, y) => y - x);
      return (light + 0.05) / (dark + 0.05);
    };
    // What lies under an element, and the opacity it is drawn with.
    const beneath = (element) => {
      const layers = [];
      let opacity = 1;
      for (let node = element; node; node = node.parentElement) {
        const style = getComputedStyle(node);
        opacity *= Number(style.opacity);
        const colour = parse(style.backgroundColor);
        if (colour.a > 0) layers.push(colour);
        if (colour.a >= 1) break;
      }
      let ground = { r: 255, g: 255, b: 255, a: 1 };
      for (const layer of layers.reverse()) ground = over(layer, ground);
      return { ground, opacity };
    };
    const low = [];
    const texts = "button, a[href], [role=tab], summary, select, input:not([type=checkbox]):not([type=radio]):not([type=hidden]), textarea, .badge, code, pre, kbd";
    for (const element of document.querySelectorAll(texts)) {
      if (element.disabled || element.closest("fieldset:disabled") || !element.checkVisibility({ visibilityProperty: true })) continue;
      const text = (element.innerText || element.value || "").trim();
      if (!text) continue;
      const { ground, opacity } = beneath(element);
      const ink = parse(getComputedStyle(element).color);
      const shown = ratio(over({ ...ink, a: ink.a * opacity }, ground), ground);
      if (shown < 4.5) low.push(`"${text.slice(0, 40)}" ${shown.toFixed(2)}`);
    }
    for (const element of document.querySelectorAll("[data-tip]")) {
      if (!element.checkVisibility()) continue;
      const tip = getComputedStyle(element, "::after");
      const { ground, opacity } = beneath(element);
      const box = parse(tip.backgroundColor);
      const under = over({ ...box, a: box.a * opacity }, ground);
      const ink = parse(tip.color);
      const shown = ratio(over({ ...ink, a: ink.a * opacity }, under), under);
      if (shown < 4.5) low.push(`tooltip "${element.dataset.tip.slice(0, 40)}" ${shown.toFixed(2)}`);
    }
    return low;
  });
}
