// A page root for a test file's renders: made before each case and taken down after it.
// Hooks a file registers before calling domRoot() wrap the page's: their beforeEach runs
// first and their afterEach after the unmount (vitest runs after-hooks in reverse).
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export function domRoot() {
  let container: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  });
  afterEach(async () => {
    await act(async () => root.unmount());
    container.remove();
  });
  return {
    get container() {
      return container;
    },
    render: (node: ReactNode) => act(async () => root.render(node)),
    // Takes the page down mid-case, as leaving its screen does; the next render mounts it anew.
    unmount: async () => {
      await act(async () => root.unmount());
      root = createRoot(container);
    },
  };
}
