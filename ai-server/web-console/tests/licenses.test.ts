// @vitest-environment node
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import packages from "virtual:third-party-licenses";
import { debianLicense, debianPackages, npmPackages } from "../build-tools/third-party-licenses";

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
        "node_modules/@types/kept": { version: "1.0.0" },
        "node_modules/css-types": { version: "3.0.0" },
      },
    }));
    // Type declarations reach no bundle, whatever the lock file says of them.
    write("node_modules/@types/kept/package.json", JSON.stringify({ name: "@types/kept", version: "1.0.0", license: "MIT" }));
    write("node_modules/css-types/package.json", JSON.stringify({ name: "css-types", version: "3.0.0", main: "", types: "index.d.ts", license: "MIT" }));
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

  it.each([
    ["a short name", "Files: *\nLicense: GPL-2+ or LGPL-3+\n", "GPL-2+ or LGPL-3+"],
    ["a name with an exception", "Files: *\nLicense: Expat with embedded exception\n", "Expat with embedded exception"],
    // A field that opens a sentence is prose, not a name to cut at the line's end.
    ["a sentence in the field", "License: The main library is licensed under GNU Lesser\nGeneral Public License (LGPL) version 2.1+.\n", ""],
    ["three-clause BSD wording", "License:\n\n    Redistribution and use in source and binary forms, with or without\n    modification, are permitted ...\n    3. The names of the authors may not be used to endorse or promote products\n", "BSD-3-clause"],
  ])("reads the licence of %s", (_name, text, license) => {
    expect(debianLicense(text)).toBe(license);
  });
});

// The list this build carries: the bundle's packages and those of the libraries the server links.
describe("the console's licence list", () => {
  const wanted = (process.env.TAVRIN_LICENSE_PACKAGES ?? "").split(/[;,\s]+/).filter(Boolean);

  it("names the bundled npm packages only, each with a whole licence name", () => {
    expect(packages.filter((p) => p.ecosystem === "npm").map((p) => p.name)).toEqual(["lucide-react", "react", "react-dom", "scheduler"]);
    for (const item of packages) expect(item.license, item.name).toMatch(/^[A-Za-z0-9][\w.+-]*(?: (?:or|and|with) [\w.+-]+(?: [\w.+-]+)*)*$/);
    expect(packages.filter((p) => p.ecosystem === "debian").map((p) => p.name)).toEqual([...new Set(wanted)].sort());
  });

  // The package of each library the built server links, and of the two it opens at run time.
  it.skipIf(!process.env.TAVRIN_SERVER_PROGRAM)("names the Debian package of every library the server ships with, and no other", () => {
    const program = process.env.TAVRIN_SERVER_PROGRAM!;
    const linked = [...execFileSync("readelf", ["-d", program], { encoding: "utf8" }).matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
    expect(linked.length).toBeGreaterThan(0);
    // The loader's folder for the program's architecture (x86_64-linux-gnu), as ldd finds its libraries.
    const folder = /=> \S*\/([^/\s]+)\/[^/\s]+ \(/.exec(execFileSync("ldd", [program], { encoding: "utf8" }))![1];
    const libraries = [...linked, "libcurl.so.4", "libsystemd.so.0"];
    const owners = execFileSync("dpkg", ["-S", ...libraries.map((library) => `*/${library}`)], { encoding: "utf8" }).split("\n");
    const shipped = new Set(libraries.flatMap((library) =>
      owners.filter((line) => line.endsWith(`/${folder}/${library}`)).map((line) => line.split(":")[0])));
    expect([...shipped].sort()).toEqual([...new Set(wanted)].sort());
  }, 60_000);
});
