// The Debian package's third-party-licences file: for each npm package that the
// front ends given as arguments embed, its name, version, licence and licence
// texts. The same selection as the About screens' lists.
import { npmPackages } from "./third-party-licenses";

const seen = new Set<string>();
for (const root of process.argv.slice(2)) {
  for (const entry of npmPackages(root)) {
    const key = `${entry.name}@${entry.version}`;
    if (seen.has(key)) continue;
    seen.add(key);
    process.stdout.write(`${key} (${entry.license || "see below"})\n`);
    for (const notice of entry.notices) process.stdout.write(`\n${notice.text.trimEnd()}\n`);
    process.stdout.write("\n" + "-".repeat(72) + "\n");
  }
}
