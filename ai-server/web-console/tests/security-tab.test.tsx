import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SecurityTab } from "../src/settings/security/SecurityTab";
import { en, harness, type Harness, type Route } from "./tab-harness";

const data = {
  security: { revision: 3, admin_password_enabled: true, admin_username: "admin", require_client_keys: false },
  settings: { revision: 9, name: "srv", require_client_keys: false },
  clients: { data: [{ id: "k0", name: "Old app", scopes: ["read"], created_at: 1797400000, revoked: false }] },
};

let h: Harness;
afterEach(() => h.unmount());

const dialog = () => h.container.querySelector("[role=dialog]");
const posts = () => h.calls.filter((c) => c.method === "POST" && c.path === "/clients");

async function openCreation(routes: Record<string, Route>) {
  h = harness(SecurityTab, routes);
  await h.render(data);
  await h.click(en("ck.createKey"));
  await h.type(dialog()!.querySelector("input")!, "Chat app");
}

describe("key creation dialog", () => {
  it("a 500 closes with the uncertain warning, refreshes and is sent once", async () => {
    await openCreation({ "POST /clients": () => ({ status: 500, body: { error: { code: "INTERNAL_ERROR" } } }) });
    await h.click(en("create"));
    expect(dialog()).toBeNull();
    expect(h.text()).toContain(en("ck.creationUncertain"));
    expect(h.text()).toContain(en("ck.creationUncertainHelp"));
    expect(posts()).toHaveLength(1);
    expect(h.context.refresh).toHaveBeenCalled();
    await h.click(en("refresh"));
    expect(h.text()).not.toContain(en("ck.creationUncertain"));
    expect(posts()).toHaveLength(1);
  });

  it("counts the chosen permissions in words, not as a step number", async () => {
    await openCreation({});
    const count = () => dialog()!.querySelector(".scope-count")?.textContent;
    expect(count()).toBe("1 permission chosen");
    const admin = dialog()!.querySelector<HTMLInputElement>("input[name=admin]")!;
    await act(async () => admin.click());
    expect(count()).toBe("5 permissions chosen");
  });

  it("a 400 keeps the form open with the code", async () => {
    await openCreation({ "POST /clients": () => ({ status: 400, body: { error: { code: "INVALID_REQUEST" } } }) });
    await h.click(en("create"));
    expect(dialog()?.textContent).toContain("INVALID_REQUEST");
    expect((dialog()!.querySelector("input") as HTMLInputElement).value).toBe("Chat app");
    expect(h.text()).not.toContain(en("ck.creationUncertain"));
  });

  it("shows the secret once; closing drops it from the page", async () => {
    await openCreation({ "POST /clients": () => ({ status: 200, body: { id: "k1", key: "tvk_the_secret" } }) });
    await h.click(en("create"));
    const field = dialog()!.querySelector<HTMLInputElement>("input[readonly]")!;
    expect(field.value).toBe("tvk_the_secret");
    expect(field.type).toBe("password");
    expect(posts()[0].body).toEqual({ name: "Chat app", scopes: ["inference"] });
    await h.click(en("keyDismiss"));
    expect(h.container.innerHTML).not.toContain("tvk_the_secret");
    await h.click(en("ck.createKey"));
    expect((dialog()!.querySelector("input") as HTMLInputElement).value).toBe("");
  });

  it("leaving the tab while the call runs cuts it off as uncertain, never repeated", async () => {
    let answer: (r: { status: number; body: unknown }) => void = () => {};
    await openCreation({ "POST /clients": () => new Promise((resolve) => (answer = resolve)) });
    await h.click(en("create"));
    await h.render(data, false);
    expect(dialog()).toBeNull();
    answer({ status: 200, body: { id: "k1", key: "tvk_late" } });
    await h.render(data, true);
    expect(h.text()).toContain(en("ck.creationUncertain"));
    expect(h.container.innerHTML).not.toContain("tvk_late");
    expect(posts()).toHaveLength(1);
    await h.click(en("refresh"));
  });
});

describe("administrator access", () => {
  it("a user name change asks to disconnect, sends no password and signs in again", async () => {
    h = harness(SecurityTab, { "PUT /security/password": () => ({ status: 200, body: { revision: 4 } }) });
    sessionStorage.setItem("tavrin-token", "t");
    await h.render(data);
    await h.type(h.container.querySelector<HTMLInputElement>("input[autocomplete=username]")!, "root");
    await h.click(en("save"));
    expect(h.text()).toContain("Save and disconnect?");
    await h.click(en("auth.saveReconnect"));
    expect(h.calls.find((c) => c.path === "/security/password")?.body).toEqual({ revision: 3, enabled: true, username: "root" });
    expect(sessionStorage.getItem("tavrin-token")).toBeNull();
    expect(h.context.access.refreshAccess).toHaveBeenCalledTimes(1);
  });

  it("takes the first record that arrives and is not dirty with it; an edit outlives a new revision", async () => {
    h = harness(SecurityTab, {});
    await h.render({});
    await h.render(data);
    const username = () => h.container.querySelector<HTMLInputElement>("input[autocomplete=username]")!;
    expect(username().value).toBe("admin");
    expect(h.guard().dirtyCount()).toBe(0);
    await h.type(username(), "root");
    await h.render({ ...data, security: { ...data.security, revision: 4 } });
    expect(username().value).toBe("root");
    expect(h.guard().dirtyCount()).toBe(1);
  });

  // The form beside the summary says what the switch does: neither says it a second time.
  it.each([
    ["open", false],
    ["protected", true],
  ])("says its sentences once while %s, and before a protection is saved", async (_, enabled) => {
    h = harness(SecurityTab, {});
    await h.render({ ...data, security: { ...data.security, admin_password_enabled: enabled, admin_username: enabled ? "admin" : null } });
    const times = (key: string) => h.text().split(en(key)).length - 1;
    expect([times("auth.openAccessHelp"), times("auth.protectHelp")]).toEqual(enabled ? [0, 1] : [1, 1]);
    await h.press(h.container.querySelector<HTMLInputElement>("input[type=checkbox]")!);
    expect([times("auth.openAccessHelp"), times("auth.protectHelp")]).toEqual(enabled ? [1, 1] : [1, 1]);
  });

  // Keys made while administration was open are listed before the first
  // password is saved, none kept until ticked; the list marks them.
  it("turning protection on lists the keys made while open and keeps only those ticked", async () => {
    h = harness(SecurityTab, { "PUT /security/password": () => ({ status: 200, body: { revision: 4 } }) });
    const clients = {
      data: [
        { id: "k-made", name: "made by anyone", scopes: ["admin"], created_at: 1797400000, revoked: false, made_while_open: true },
        { id: "k-mine", name: "my script", scopes: ["read"], created_at: 1797400001, revoked: false, made_while_open: true },
        { id: "k-chat", name: "chat only", scopes: ["inference"], created_at: 1797400002, revoked: false, made_while_open: true },
      ],
    };
    await h.render({ ...data, clients, security: { ...data.security, admin_password_enabled: false, admin_username: null } });
    const row = (id: string) => h.container.querySelector(`[data-key-id=${id}]`)!;
    expect(row("k-made").textContent).toContain(en("ck.madeWhileOpen"));
    await h.press(h.container.querySelector<HTMLInputElement>("input[type=checkbox]")!);
    await h.type(h.container.querySelector<HTMLInputElement>("input[autocomplete=username]")!, "admin");
    for (const field of h.container.querySelectorAll<HTMLInputElement>("input[autocomplete=new-password]")) await h.type(field, "12345678");
    await h.click(en("save"));
    const confirm = h.container.querySelector("[role=alertdialog]")!;
    expect(confirm.textContent).toContain(en("auth.openKeysTitle"));
    const offered = [...confirm.querySelectorAll("label")].map((label) => label.textContent);
    expect(offered).toHaveLength(2);
    expect(offered.join(" ")).not.toContain("chat only");
    const mine = [...confirm.querySelectorAll("label")].find((label) => label.textContent?.includes("my script"))!;
    await h.press(mine.querySelector("input")!);
    await h.click(en("auth.saveReconnect"));
    expect(h.calls.find((c) => c.path === "/security/password")?.body).toEqual({
      revision: 3, enabled: true, username: "admin", password: "12345678", keep_clients: ["k-mine"],
    });
  });

  it("a 7-character password is refused before any call", async () => {
    h = harness(SecurityTab, {});
    await h.render({ ...data, security: { ...data.security, admin_password_enabled: false, admin_username: null } });
    await h.press(h.container.querySelector<HTMLInputElement>("input[type=checkbox]")!);
    await h.type(h.container.querySelector<HTMLInputElement>("input[autocomplete=username]")!, "admin");
    for (const field of h.container.querySelectorAll<HTMLInputElement>("input[autocomplete=new-password]")) await h.type(field, "1234567");
    await h.click(en("save"));
    expect(h.text()).toContain(en("auth.passwordMinimum"));
    expect(h.text()).not.toContain("Save and disconnect?");
    expect(h.calls.filter((c) => c.method !== "GET")).toEqual([]);
  });
});

describe("client-key policy", () => {
  it("saves the record read afresh and hands the reply to the server draft", async () => {
    const fresh = { revision: 10, name: "renamed", require_client_keys: false };
    const saved = { ...fresh, revision: 11, require_client_keys: true };
    const applySavedElsewhere = vi.fn();
    h = harness(SecurityTab, {
      "GET /settings": () => ({ status: 200, body: fresh }),
      "PUT /settings": () => ({ status: 200, body: { settings: saved, listener_change: "applied_after_response" } }),
    }, { applySavedElsewhere });
    await h.render(data);
    expect(h.guard().dirtyCount()).toBe(0);
    await h.press([...h.container.querySelectorAll<HTMLInputElement>("input[type=checkbox]")][1]);
    expect(h.guard().dirtyCount()).toBe(1);
    await h.press([...h.container.querySelectorAll("button")].filter((b) => b.textContent === en("save"))[1]);
    expect(h.calls.find((c) => c.method === "PUT")?.body).toEqual({ ...fresh, require_client_keys: true });
    expect(applySavedElsewhere).toHaveBeenCalledWith(saved);
    expect(h.context.reportError).not.toHaveBeenCalled();
  });

  it("a refused save shows its code on the card and stays dirty", async () => {
    h = harness(SecurityTab, {
      "GET /settings": () => ({ status: 200, body: data.settings }),
      "PUT /settings": () => ({ status: 409, body: { error: { code: "REVISION_CONFLICT" } } }),
    });
    await h.render(data);
    await h.press([...h.container.querySelectorAll<HTMLInputElement>("input[type=checkbox]")][1]);
    await h.press([...h.container.querySelectorAll("button")].filter((b) => b.textContent === en("save"))[1]);
    expect(h.text()).toContain("REVISION_CONFLICT");
    expect(h.context.reportError).not.toHaveBeenCalled();
    expect(h.guard().dirtyCount()).toBe(1);
  });
});
