#!/usr/bin/env node
// Writes the server's OpenAPI document, built from this folder:
//
//   node build.mjs <output file> <version>
//
// The text is JSON.stringify's two-space form with a final line end, so
// non-ASCII characters stay as themselves. The output is rewritten only when
// its text changes.
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { buildPaths } from "./paths.mjs";
import schemaOrder from "./schema_order.mjs";

const here = dirname(fileURLToPath(import.meta.url));

// Every schema file's names, each defined once.
async function loadSchemas() {
  const folder = join(here, "schemas");
  const defined = new Map();
  for (const file of readdirSync(folder).filter((name) => name.endsWith(".mjs")).sort()) {
    const { default: schemas } = await import(pathToFileURL(join(folder, file)).href);
    for (const [name, schema] of Object.entries(schemas)) {
      if (defined.has(name)) throw new Error(`schema ${name} is defined in both ${defined.get(name).file} and ${file}`);
      defined.set(name, { file, schema });
    }
  }
  return defined;
}

// The schemas in the document's order; any name missing or extra fails.
function orderedSchemas(defined) {
  const missing = schemaOrder.filter((name) => !defined.has(name));
  const extra = [...defined.keys()].filter((name) => !schemaOrder.includes(name));
  if (missing.length || extra.length) {
    const parts = [];
    if (missing.length) parts.push(`${missing.length} missing: ${missing.join(", ")}`);
    if (extra.length) parts.push(`not in schema_order.mjs: ${extra.join(", ")}`);
    throw new Error(`schemas: ${parts.join("; ")}`);
  }
  return Object.fromEntries(schemaOrder.map((name) => [name, defined.get(name).schema]));
}

export async function buildDocument(version) {
  return {
    openapi: "3.1.0",
    info: {
      title: "Tavrin AI Server",
      version,
      description:
        "Contrat JSON UTF-8 de Tavrin AI Server. Les capacités sont décrites par modèle ; l’inventaire matériel ne prouve pas une inférence GPU. Les champs inconnus des requêtes sont refusés. Les clients doivent accepter les ajouts compatibles et les phases nouvelles ; les mesures inconnues sont null, jamais zéro estimé.",
    },
    servers: [{ url: "/" }],
    paths: buildPaths(),
    components: {
      securitySchemes: {
        BearerAuth: { type: "http", scheme: "bearer" },
        AdminSession: { type: "apiKey", in: "cookie", name: "tavrin_session" },
      },
      schemas: orderedSchemas(await loadSchemas()),
    },
  };
}

// Every reference names a schema of the document.
function checkReferences(document) {
  const names = new Set(Object.keys(document.components.schemas));
  const walk = (value, where) => {
    if (Array.isArray(value)) value.forEach((item, i) => walk(item, `${where}/${i}`));
    else if (value && typeof value === "object") {
      for (const [key, inner] of Object.entries(value)) {
        if (key === "$ref") {
          const name = String(inner).replace(/^#\/components\/schemas\//, "");
          if (name === inner || !names.has(name)) throw new Error(`unresolved reference ${inner} at ${where}`);
        } else walk(inner, `${where}/${key}`);
      }
    }
  };
  walk(document, "#");
}

async function main([output, version]) {
  if (!output || !version) throw new Error("usage: node build.mjs <output file> <version>");
  const document = await buildDocument(version);
  checkReferences(document);
  const text = JSON.stringify(document, null, 2) + "\n";
  if (!existsSync(output) || readFileSync(output, "utf8") !== text) writeFileSync(output, text);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  main(process.argv.slice(2)).catch((failure) => {
    console.error(`OpenAPI document not built: ${failure.message}`);
    process.exit(1);
  });
}
