import { describe, expect, it } from "vitest";
import { addressOf, initialView, readAddress, settingsTabAfterKey, sidebarView } from "../src/frame/address";
import { acceptedReturnPath, returnPathOf } from "../src/frame/api";

describe("reading and writing the address", () => {
  it.each([
    ["/", "", "/overview"],
    ["/", "#/queue/history", "/queue/history"],
    ["/security", "", "/settings/security"],
    ["/settings/nothing", "", "/settings/general"],
    ["/settings/https", "", "/settings/https"],
    ["/models", "", "/models/mine"],
    ["/models/catalog", "", "/models/catalog"],
    ["/queue/history", "", "/queue/history"],
    ["/updates/history", "", "/updates/history"],
    ["/about/licenses", "", "/about/licenses"],
    ["/about/other", "", "/about"],
    ["/login", "", "/overview"],
    ["/nothing/history", "", "/overview"],
    ["/overview", "#/queue", "/overview"],
  ])("%s%s shows %s", (path, hash, written) => {
    expect(addressOf(readAddress(path, hash))).toBe(written);
  });

  it("keeps the history tab of queue apart from updates", () => {
    const view = readAddress("/updates/history", "");
    expect(view.queueTab).toBe("active");
    expect(view.updatesTab).toBe("history");
  });

  it("resets the tab of the page a sidebar item shows, except updates", () => {
    const view = { ...initialView, settingsTab: "https" as const, modelsTab: "catalog" as const, updatesTab: "history" as const };
    expect(addressOf(sidebarView(view, "settings"))).toBe("/settings/general");
    expect(addressOf(sidebarView(view, "models"))).toBe("/models/mine");
    expect(addressOf(sidebarView(view, "updates"))).toBe("/updates/history");
  });

  it.each([
    ["general", "ArrowLeft", "security"],
    ["security", "ArrowRight", "general"],
    ["server", "ArrowRight", "https"],
    ["storage", "Home", "general"],
    ["general", "End", "security"],
    ["general", "Enter", null],
  ] as const)("settings tab %s with %s moves to %s", (tab, key, next) => {
    expect(settingsTabAfterKey(tab, key)).toBe(next);
  });
});

describe("return path", () => {
  it.each([
    ["/settings/https", "/settings/https"],
    ["/login", "/overview"],
    ["/", "/overview"],
    ["https://elsewhere.example/overview", "/overview"],
    ["//elsewhere.example", "/overview"],
    ["/Settings/https", "/overview"],
    ["/settings/https/", "/overview"],
    ["/settings/https?x=1", "/overview"],
    ["/models/catalog", "/models/catalog"],
    [null, "/overview"],
  ])("candidate %s gives %s", (candidate, expected) => {
    expect(acceptedReturnPath(candidate)).toBe(expected);
  });

  it.each([
    [{ pathname: "/login", search: "?returnTo=%2Fsettings%2Fhttps", hash: "" }, "/settings/https"],
    [{ pathname: "/login", search: "?returnTo=%2Flogin", hash: "" }, "/overview"],
    [{ pathname: "/", search: "", hash: "#/queue/history" }, "/queue/history"],
    [{ pathname: "/about/licenses", search: "?a=b", hash: "" }, "/about/licenses"],
  ])("address %o returns to %s", (location, expected) => {
    expect(returnPathOf(location)).toBe(expected);
  });
});
