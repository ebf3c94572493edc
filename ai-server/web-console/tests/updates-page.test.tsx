import { afterEach, describe, expect, it } from "vitest";
import { updatePendingKey } from "../src/frame/api";
import { UpdatesPage } from "../src/updates/UpdatesPage";
import { en, harness, type Harness } from "./tab-harness";

const settings = { revision: 5, name: "srv", update_prereleases: false, update_drain_timeout_seconds: 600, update_health_timeout_seconds: 120 };
const releases = { data: [{ version: "1.2.0", notes: "Fixes.\n- one", size: 157286400 }], installed_version: "1.1.0", can_apply: true, platform: "linux" };
const idle = { platform: "linux", pending: null, transaction: null, unavailable_reason: null };

let h: Harness;
afterEach(() => {
  sessionStorage.clear();
  return h.unmount();
});

describe("updates page", () => {
  it("confirms, starts the update and follows it in this tab's session", async () => {
    let status: unknown = idle;
    h = harness(UpdatesPage, {
      "GET /updates": () => ({ status: 200, body: status }),
      "GET /releases": () => ({ status: 200, body: releases }),
      "GET /settings": () => ({ status: 200, body: settings }),
      "POST /updates": () => {
        status = { ...idle, pending: { operation: "op1", transaction: "t1" }, transaction: { id: "t1", version: "1.2.0", phase: "ready" } };
        return { status: 200, body: { operation: "op1", transaction: "t1" } };
      },
    });
    await h.render({ status: { version: "1.1.0" } });
    expect(h.text()).toContain("150.0 MiB");
    expect(h.text()).toContain("Fixes.");
    await h.click(en("updateNow"));
    expect(h.text()).toContain(en("updateConfirmation") + " 1.2.0");
    const confirm = h.container.querySelector<HTMLButtonElement>("[role=alertdialog] .button.primary")!;
    await h.press(confirm);
    expect(h.calls.find((c) => c.method === "POST")?.body).toEqual({ offer: "1.2.0" });
    expect(sessionStorage.getItem(updatePendingKey)).toBe("t1");
    expect(h.text()).toContain(en("updatePhase_draining"));
    const updateNow = [...h.container.querySelectorAll("button")].find((b) => b.textContent === en("updateNow"))!;
    expect(updateNow.disabled).toBe(true);
  });

  it("saves a drain time of 2.5 minutes as 150 seconds and shows the saved values", async () => {
    const stored = { ...settings, revision: 6, update_drain_timeout_seconds: 150 };
    h = harness(UpdatesPage, {
      "GET /updates": () => ({ status: 200, body: idle }),
      "GET /releases": () => ({ status: 200, body: releases }),
      "GET /settings": () => ({ status: 200, body: settings }),
      "PUT /settings": () => ({ status: 200, body: { settings: stored } }),
    });
    await h.render({});
    const drain = h.container.querySelector<HTMLInputElement>("input[name=drain]")!;
    expect(drain.value).toBe("10");
    await h.type(drain, "2.5");
    await h.click(en("save"));
    expect(h.calls.find((c) => c.method === "PUT")?.body).toEqual({ ...settings, update_drain_timeout_seconds: 150 });
    expect(h.container.querySelector<HTMLInputElement>("input[name=drain]")!.value).toBe("2.5");
    expect(h.text()).toContain(en("saved"));
    const save = [...h.container.querySelectorAll("button")].find((b) => b.textContent === en("save"))!;
    expect(save.disabled).toBe(true);
  });

  it("without an updater or release catalog says updates are unavailable, with no failed update", async () => {
    h = harness(UpdatesPage, {
      "GET /updates": () => ({ status: 200, body: { ...idle, unavailable_reason: "UPDATER_NOT_INSTALLED" } }),
      "GET /releases": () => ({ status: 503, body: { error: { code: "UPDATE_URL_REFUSED" } } }),
      "GET /settings": () => ({ status: 200, body: settings }),
    });
    await h.render({ status: { version: "1.1.0" } });
    expect(h.text()).toContain(en("updateUnavailable"));
    expect(h.text()).toContain(en("updateInstallHelpLinux"));
    expect(h.text()).not.toContain(en("updateReasonGeneric"));
    expect(h.container.querySelector(".explained-error")).toBeNull();
  });

  it("explains a history entry's cause and leaves a cancellation unexplained", async () => {
    h = harness(UpdatesPage, {
      "GET /updates": () => ({ status: 200, body: idle }),
      "GET /releases": () => ({ status: 200, body: releases }),
      "GET /settings": () => ({ status: 200, body: settings }),
    });
    h.context.view = { ...h.context.view, page: "updates", updatesTab: "history" };
    await h.render({
      operations: {
        data: [
          { id: "a", kind: "update", status: "failed", target: "1.2.0", created_at: 20, result: { outcome: "failed", cause: "UPDATE_MANIFEST_SIGNATURE_INVALID" } },
          { id: "b", kind: "update", status: "cancelled", target: "1.1.5", created_at: 10, error: "OPERATION_CANCELLED" },
        ],
      },
    });
    expect(h.text()).toContain(en("updateReasonVerification"));
    expect(h.text()).toContain("OPERATION_CANCELLED");
    expect(h.text()).not.toContain(en("updateReasonGeneric"));
  });
});
