// The licence module of the About screen, made at build time: the npm
// packages the bundle carries (the lock file's non-development packages, with
// their licence files) and the libraries the server links (Debian's copyright
// files of the named packages). Imported as "virtual:third-party-licenses".
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";

export interface LicensePackage {
  name: string;
  version: string;
  ecosystem: "npm" | "debian";
  license: string;
  repository: string;
  notices: { name: string; text: string }[];
}

const virtualId = "virtual:third-party-licenses";
const resolvedId = "\0" + virtualId;

function licenseFiles(folder: string): { name: string; text: string }[] {
  return readdirSync(folder)
    .filter((name) => /^(licen[sc]e|copying|notice)(\.|-|$)/i.test(name))
    .sort()
    .map((name) => ({ name, text: readFileSync(join(folder, name), "utf8") }));
}

function repositoryOf(manifest: { repository?: string | { url?: string } }): string {
  const repository = manifest.repository;
  return typeof repository === "string" ? repository : repository?.url ?? "";
}

// The installed version of a Debian package, from dpkg's status file.
function debianVersions(statusFile = "/var/lib/dpkg/status"): Map<string, string> {
  const versions = new Map<string, string>();
  if (!existsSync(statusFile)) return versions;
  for (const stanza of readFileSync(statusFile, "utf8").split("\n\n")) {
    const name = /^Package: (.+)$/m.exec(stanza)?.[1];
    const version = /^Version: (.+)$/m.exec(stanza)?.[1];
    if (name && version && /^Status: .* installed$/m.test(stanza)) versions.set(name, version);
  }
  return versions;
}

// Type declarations are read by the compiler only; nothing of them reaches the
// bundle: the @types scope, and packages whose manifest names types and no code.
function typeDeclarationsOnly(path: string, manifest: Record<string, unknown>): boolean {
  if (path.slice(path.lastIndexOf("node_modules/") + "node_modules/".length).startsWith("@types/")) return true;
  const code = manifest.main !== "" || manifest.module !== undefined || manifest.exports !== undefined;
  return !code && (manifest.types !== undefined || manifest.typings !== undefined);
}

export function npmPackages(root: string): LicensePackage[] {
  const lock = JSON.parse(readFileSync(join(root, "package-lock.json"), "utf8"));
  const out: LicensePackage[] = [];
  for (const [path, entry] of Object.entries<Record<string, unknown>>(lock.packages)) {
    if (!path.startsWith("node_modules/") || entry.dev || entry.optional) continue;
    const folder = join(root, path);
    const manifest = JSON.parse(readFileSync(join(folder, "package.json"), "utf8"));
    if (typeDeclarationsOnly(path, manifest)) continue;
    const notices = licenseFiles(folder);
    if (!notices.length) throw new Error(`no licence file in ${path}`);
    out.push({
      name: manifest.name,
      version: manifest.version,
      ecosystem: "npm",
      license: typeof manifest.license === "string" ? manifest.license : "",
      repository: repositoryOf(manifest),
      notices,
    });
  }
  return out.sort((a, b) => a.name.localeCompare(b.name));
}

// Older copyright files are prose: the licence is read from their wording.
const proseLicenses: Array<[RegExp, string]> = [
  [/GNU General Public License \(v3 or later\) with version 3\.1 of the GCC Runtime Library Exception/, "GPL-3+ with GCC-exception-3.1"],
  [/GNU Lesser General Public License [^.]*?either version 2\.1 of the License, or \(at your option\) any later version/, "LGPL-2.1+"],
  [/Redistribution and use in source and binary forms.*may not be used to endorse or promote products/, "BSD-3-clause"],
];

// A licence's short name, alone or joined with "or", "and" or "with" ("GPL-2+ or LGPL-3+",
// "Expat with embedded exception"); a License field that opens a sentence holds none.
const shortName = /^[A-Za-z0-9][\w.+-]*(?: (?:or|and|with) [\w.+-]+(?: [\w.+-]+)*)*$/;

// Machine-readable copyright files name their licences; the first one stands for the package.
export function debianLicense(text: string): string {
  const named = /^License: (.+)$/m.exec(text)?.[1]?.trim();
  if (named && shortName.test(named)) return named;
  const prose = text.replace(/\s+/g, " ");
  return proseLicenses.find(([wording]) => wording.test(prose))?.[1] ?? "";
}

export function debianPackages(packages: string[], docRoot = "/usr/share/doc"): LicensePackage[] {
  const versions = debianVersions();
  return [...new Set(packages)].sort().map((name) => {
    const file = join(docRoot, name, "copyright");
    if (!existsSync(file)) throw new Error(`no Debian copyright file for ${name} (${file})`);
    const text = readFileSync(file, "utf8");
    const license = debianLicense(text);
    return {
      name,
      version: versions.get(name) ?? "",
      ecosystem: "debian" as const,
      license,
      repository: "",
      notices: [{ name: "copyright", text }],
    };
  });
}

export function thirdPartyLicenses(options: { debianPackages: string[]; root?: string }): Plugin {
  return {
    name: "tavrin-third-party-licenses",
    resolveId(id) {
      return id === virtualId ? resolvedId : null;
    },
    load(id) {
      if (id !== resolvedId) return null;
      const root = options.root ?? process.cwd();
      const packages = [...npmPackages(root), ...debianPackages(options.debianPackages)];
      return `export default ${JSON.stringify(packages)};`;
    },
  };
}
