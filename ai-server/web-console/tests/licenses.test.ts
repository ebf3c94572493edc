// @vitest-environment node
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { debianPackages, npmPackages } from "../build-tools/third-party-licenses";

let folder: string;
afterEach(() => folder && rmSync(folder, { recursive: true, force: true }));

function write(path: string, text: string) {
  mkdirSync(join(folder, path, ".."), { recursive: true });
  writeFileSync(join(folder, path), text);
}

describe("licence list", () => {
  it("carries the lock file's bundled packages with their licence files, never development ones", () => {
    folder = mkdtempSync(join(tmpdir(), "licenses-"));
    write("package-lock.json", JSON.stringify({
      packages: {
        "": { name: "root" },
        "node_modules/kept": { version: "1.2.3" },
        "node_modules/tool": { version: "9.0.0", dev: true },
      },
    }));
    write("node_modules/kept/package.json", JSON.stringify({ name: "kept", version: "1.2.3", license: "MIT", repository: { url: "git+https://example.com/kept.git" } }));
    write("node_modules/kept/LICENSE", "MIT text\n");
    write("node_modules/kept/NOTICE.md", "notice\n");
    write("node_modules/kept/README.md", "not a licence");
    expect(npmPackages(folder)).toEqual([{
      name: "kept", version: "1.2.3", ecosystem: "npm", license: "MIT", repository: "git+https://example.com/kept.git",
      notices: [{ name: "LICENSE", text: "MIT text\n" }, { name: "NOTICE.md", text: "notice\n" }],
    }]);
  });

  it("refuses a bundled package without a licence file", () => {
    folder = mkdtempSync(join(tmpdir(), "licenses-"));
    write("package-lock.json", JSON.stringify({ packages: { "node_modules/bare": { version: "1.0.0" } } }));
    write("node_modules/bare/package.json", JSON.stringify({ name: "bare", version: "1.0.0" }));
    expect(() => npmPackages(folder)).toThrow("no licence file in node_modules/bare");
  });

  it("reads Debian copyright files, naming the first licence, and refuses a missing one", () => {
    folder = mkdtempSync(join(tmpdir(), "licenses-"));
    write("libz/copyright", "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\nFiles: *\nLicense: Zlib\n");
    const [item] = debianPackages(["libz"], folder);
    expect(item).toMatchObject({ name: "libz", ecosystem: "debian", license: "Zlib" });
    expect(item.notices[0].text).toContain("License: Zlib");
    expect(() => debianPackages(["libnone"], folder)).toThrow("no Debian copyright file for libnone");
  });
});
