// The document as the tests read it, and its schemas compiled by ajv
// (draft 2020-12, strict): each named schema under an id of its own, so that
// a reference "#/components/schemas/Name" anywhere resolves to it.
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";

export const documentPath = process.env.TAVRIN_OPENAPI_DOCUMENT;

export function readDocument() {
  const text = readFileSync(documentPath, "utf8");
  return { text, document: JSON.parse(text) };
}

const base = "https://tavrin.invalid/schemas/";
const prefix = "#/components/schemas/";

function withAbsoluteReferences(value) {
  if (Array.isArray(value)) return value.map(withAbsoluteReferences);
  if (!value || typeof value !== "object") return value;
  return Object.fromEntries(
    Object.entries(value).map(([key, inner]) => [
      key,
      key === "$ref" && typeof inner === "string" && inner.startsWith(prefix)
        ? base + inner.slice(prefix.length)
        : withAbsoluteReferences(inner),
    ]),
  );
}

export function schemaCompiler(document) {
  const ajv = new Ajv2020({ strict: true, allErrors: true });
  for (const [name, schema] of Object.entries(document.components.schemas))
    ajv.addSchema({ ...withAbsoluteReferences(schema), $id: base + name });
  const cache = new Map();
  return {
    named(name) {
      return ajv.getSchema(base + name);
    },
    // Any schema of the document: inline, or a reference to a named one.
    compile(schema) {
      const key = JSON.stringify(schema);
      if (!cache.has(key)) cache.set(key, ajv.compile(withAbsoluteReferences(schema)));
      return cache.get(key);
    },
  };
}

// Every operation with its method and path, in the document's order.
export function operations(document) {
  return Object.entries(document.paths).flatMap(([path, methods]) =>
    Object.entries(methods).map(([method, operation]) => ({ method: method.toUpperCase(), path, operation })),
  );
}
