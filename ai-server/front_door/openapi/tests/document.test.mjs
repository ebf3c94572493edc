// The built OpenAPI document: valid OpenAPI 3.1 with resolvable references
// and strict schemas; its structure, order and quoted texts; and the route
// table of the server it documents.
//
//   TAVRIN_OPENAPI_DOCUMENT=… TAVRIN_ROUTE_LIST=… node --test tests/document.test.mjs
import { execFileSync } from "node:child_process";
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { Validator } from "@seriousme/openapi-schema-validator";
import { documentPath, operations, readDocument, schemaCompiler } from "./schemas.mjs";

const routeList = process.env.TAVRIN_ROUTE_LIST;

// [method path operationId security body], in the document's order; body:
// "ref" a named schema, "empty" the optional empty object, "optional" a named
// schema that may be left out, "inline", "multipart".
const expectedOperations = `
GET /health health none -
GET /api/v1/status status optional -
GET /api/v1/capabilities capabilities optional -
GET /api/v1/inference/models inferenceModels optional -
GET /api/v1/hardware hardware optional -
GET /api/v1/models/{id}/backends backendAvailability optional -
GET /api/v1/generation generation optional -
GET /api/v1/settings settings optional -
PUT /api/v1/settings saveSettings optional ref
GET /api/v1/component-storage componentStorage optional -
PUT /api/v1/component-storage changeComponentStorage optional ref
POST /api/v1/component-storage/preview previewComponentStorage optional ref
POST /api/v1/component-storage/recover recoverComponentStorage optional empty
GET /api/v1/security securityStatus none -
POST /api/v1/security/login login none ref
POST /api/v1/security/logout logout none empty
PUT /api/v1/security/password setPassword optional ref
GET /api/v1/clients clients optional -
POST /api/v1/clients createClient optional ref
DELETE /api/v1/clients/{id} revokeClient optional empty
GET /api/v1/installed installed optional -
DELETE /api/v1/installed/{id} removeComponent optional empty
GET /api/v1/models/{id}/profile profile optional -
PUT /api/v1/models/{id}/profile saveProfile optional ref
POST /api/v1/models/{id}/calibration calibrateGpuLayers optional inline
POST /api/v1/engine/unload unload optional empty
GET /api/v1/catalog catalog optional -
POST /api/v1/catalog/refresh refreshCatalog optional optional
POST /api/v1/installations/preview previewInstallation optional ref
POST /api/v1/installations install optional ref
GET /api/v1/operations operations optional -
DELETE /api/v1/operations/{id} cancelOperation optional empty
PUT /api/v1/tls changeTls optional ref
POST /api/v1/component-storage/folders serverFolders optional ref
POST /api/v1/component-storage/folders/create createServerFolder optional ref
GET /api/v1/hardware/history resourceHistory optional -
POST /api/v1/network/diagnostics networkDiagnostics optional ref
POST /api/v1/network/firewall-plan firewallPlan optional ref
GET /api/v1/jobs jobs optional -
POST /api/v1/jobs submitJob optional ref
GET /api/v1/jobs/{id} job optional -
DELETE /api/v1/jobs/{id} cancelJob optional empty
DELETE /api/v1/admin/jobs/{id} cancelJobAsAdmin optional empty
GET /api/v1/jobs/{id}/events jobEvents optional -
GET /v1/models openaiModels optional -
POST /v1/files createOpenAIFile bearer multipart
GET /v1/files/{id} retrieveOpenAIFile bearer -
DELETE /v1/files/{id} deleteOpenAIFile bearer -
POST /v1/responses/input_tokens countResponseInputTokens optional ref
POST /v1/responses createResponse optional ref
POST /v1/chat/completions chatCompletions optional ref
GET /api/v1/releases releases optional -
GET /api/v1/updates updateStatus optional -
POST /api/v1/updates requestUpdate optional ref
DELETE /api/v1/updates/{id} cancelUpdate optional empty
`.trim().split("\n").map((line) => {
  const [method, path, id, security, body] = line.split(" ");
  return { method, path, id, security, body };
});

const schemaNames = `NetworkDiagnosticRequest ServerFolderBrowse ServerFolderCreate FirewallTarget FirewallPlanRequest
ComponentStorageLocation ComponentStorage ComponentStoragePreview ComponentStoragePlan ComponentStorageChange
ComponentStorageOperation Error Part Message ChatRequest Submission Accepted GpuLayers GpuSettings Profile Settings
Login Password NewClient OfferReference UpdateReference InstallationPreview Accelerator Hardware TlsConfig TlsChange
ServerFolder ServerFolders CreatedServerFolder ResourceHistory NetworkDiagnostic FirewallPlan Health Resident TlsStatus
JobFileDamage Status Capabilities SecurityStatus LoginResponse LogoutResponse PasswordResponse Client Clients CreatedClient Revoked
Removed Unloaded AcceptedAction OperationReference Artifact ModelInfo Offer Catalog CatalogResponse RefreshedCatalog
CatalogRefresh CatalogListing
Installed ModelProfile SavedProfile SavedSettings CountResult Usage Timings ToolCall AssistantMessage Completion
CompletionDelta CompletionChunk StreamResult JobMetadata Jobs Job OpenAiModels CalibrationProgress CalibrationResult
StorageResult UpdateOperationResult Operation Operations PendingUpdate UpdateTransaction UpdateStatus Releases
ClientMetadataInput ClientProvenance Execution InferenceIdentity CapabilityKnowledge InferenceModel InferenceModels
QueueJob BackendAvailability CapacityLocation CapacityVolume InstallationCapacity ResponseContent ResponseMessage
ResponseFunctionCall ResponseFunctionOutput ResponseReasoningItem ResponseFunction ResponseTextFormat ResponsesRequest
ResponsesUsage OpenAIResponse ResponseInputTokensRequest ResponseInputTokens FileLimits AttachmentCapabilities
ModelAttachments OpenAIFile DeletedOpenAIFile OpenAIFileCreate ResponseInputFile ResponseStreamPayload
ResponseStreamEvent JsonSchema ToolDefinition InferenceRequest`.split(/\s+/);

const errorAnswers = [
  ["400", "Requête invalide"],
  ["401", "Authentification requise par la configuration"],
  ["403", "Droits ou origine refusés"],
  ["404", "Ressource inconnue"],
  ["405", "Méthode non prise en charge"],
  ["409", "Conflit de révision, d’idempotence ou opération en cours"],
  ["410", "Résultat expiré ou perdu après redémarrage"],
  ["413", "Corps trop volumineux"],
  ["415", "JSON requis"],
  ["422", "Structure JSON invalide"],
  ["426", "HTTPS requis : requête en HTTP simple alors que HTTPS est actif"],
  ["429", "Limite atteinte"],
  ["500", "Erreur interne"],
  ["503", "Dépendance indisponible"],
  ["507", "Espace insuffisant pour le budget d’installation ou épuisé pendant l’écriture"],
];

const securityForms = {
  none: [],
  optional: [{}, { BearerAuth: [] }, { AdminSession: [] }],
  bearer: [{ BearerAuth: [] }],
};

const texts = {
  info: "Contrat JSON UTF-8 de Tavrin AI Server. Les capacités sont décrites par modèle ; l’inventaire matériel ne prouve pas une inférence GPU. Les champs inconnus des requêtes sont refusés. Les clients doivent accepter les ajouts compatibles et les phases nouvelles ; les mesures inconnues sont null, jamais zéro estimé.",
  management:
    "La politique du serveur active séparément le mot de passe administrateur et les clés clientes. Les protections d’origine restent permanentes. Les mutations avec cookie exigent X-CSRF-Token.",
  files:
    "Sous-ensemble OpenAI Files : clé cliente reconnue inference obligatoire, propriétaire isolé par clé. Texte UTF-8 seulement, expiration locale par défaut 24 heures ; purpose:user_data. Liste et contenu brut non exposés.",
  csrf: "Obligatoire pour une mutation avec cookie ; valeur csrf obtenue à la connexion. Un jeton Bearer seul n'exige pas cet en-tête.",
  fingerprint:
    "Empreinte obtenue à la découverte pour le même contexte. Refus 409 MODEL_CONFIGURATION_CHANGED avant calcul si elle ne correspond plus.",
  receipt: "Reçu retourné à la soumission ; nécessaire au suivi anonyme.",
  queueFull:
    "Refus QUEUE_FULL seulement, quand le serveur sait quand la place peut revenir. Travaux actifs (une place reste libre pour chacun des 16 propriétaires suivants ; un propriétaire, un réseau avec ses adresses, en tient au plus max_per_client) : la durée moyenne des derniers travaux exécutés, de 1 à 60 secondes. Fins non lues : le moment où la première d’entre elles quitte la table. Mémoire : le délai, en secondes, avant que des résultats non lus expirent, ou 1 quand des travaux en cours la rendent en finissant et que le travail refusé faute de mémoire garde son tour (perdu s’il ne revient pas dans les 5 secondes suivantes). Absent quand aucun moment n’est connu.",
  inferenceRefused:
    "Requête invalide : le membre refusé est nommé dans param et après le code dans message. ENGINE_REQUEST_REJECTED : le moteur a refusé cette requête (réponse 4xx, ou 5xx complète d’un moteur qui répond encore à son contrôle de santé) ; le moteur reste chargé et la même requête serait refusée de même. Le message du moteur n’est montré qu’à l’administrateur, dans engine_output de la tâche.",
  emptyBody:
    "Corps facultatif. L’en-tête Content-Type: application/json reste obligatoire, même sans corps : sans lui, refus 415 JSON_REQUIRED (protection contre les requêtes intersites).",
};

// The operations whose answers go through the job queue's admission.
const submissions = ["submitJob", "countResponseInputTokens", "createResponse", "chatCompletions"];

const skip = !documentPath && "TAVRIN_OPENAPI_DOCUMENT is not set";

describe("the document is valid", { skip }, () => {
  it("is OpenAPI 3.1 for the validator, and every reference resolves", async () => {
    const { document } = readDocument();
    const validator = new Validator();
    const result = await validator.validate(document);
    assert.equal(result.valid, true, JSON.stringify(result.errors, null, 2));
    assert.equal(validator.version, "3.1");
    assert.doesNotThrow(() => validator.resolveRefs());
    const named = new Set(Object.keys(document.components.schemas));
    const unresolved = [];
    const walk = (value, where) => {
      if (Array.isArray(value)) value.forEach((item, i) => walk(item, `${where}/${i}`));
      else if (value && typeof value === "object")
        for (const [key, inner] of Object.entries(value)) {
          if (key === "$ref" && !(inner.startsWith("#/components/schemas/") && named.has(inner.split("/").pop())))
            unresolved.push(`${where}: ${inner}`);
          walk(inner, `${where}/${key}`);
        }
    };
    walk(document, "#");
    assert.deepEqual(unresolved, []);
  });

  it("compiles every schema, named and inline, in ajv's strict mode", () => {
    const { document } = readDocument();
    const compiler = schemaCompiler(document);
    for (const name of Object.keys(document.components.schemas))
      assert.doesNotThrow(() => compiler.compile({ $ref: `#/components/schemas/${name}` }), name);
    for (const { method, path, operation } of operations(document)) {
      const media = [
        ...Object.values(operation.responses).flatMap((answer) => Object.values(answer.content ?? {})),
        ...Object.values(operation.requestBody?.content ?? {}),
      ];
      for (const { schema } of media) assert.doesNotThrow(() => compiler.compile(schema), `${method} ${path}`);
    }
  });
});

describe("the document's structure", { skip }, () => {
  it("has its text form: two-space JSON, final line end, non-ASCII written as itself", () => {
    const { text, document } = readDocument();
    assert.equal(text, JSON.stringify(document, null, 2) + "\n");
    assert.ok(text.endsWith("}\n") && !text.endsWith("\n\n"));
    for (const [escape] of text.matchAll(/\\u([0-9a-fA-F]{4})/g))
      assert.ok(parseInt(escape.slice(2), 16) < 0x20, `escaped ${escape}`);
    assert.ok(text.includes("d’origine") && text.includes("capacités"));
  });

  it("has its top-level members, info, servers and security schemes", () => {
    const { document } = readDocument();
    assert.deepEqual(Object.keys(document), ["openapi", "info", "servers", "paths", "components"]);
    assert.equal(document.openapi, "3.1.0");
    assert.deepEqual(document.info, { title: "Tavrin AI Server", version: document.info.version, description: texts.info });
    assert.match(document.info.version, /^\d+\.\d+\.\d+$/);
    assert.deepEqual(document.servers, [{ url: "/" }]);
    assert.deepEqual(Object.keys(document.components), ["securitySchemes", "schemas"]);
    assert.deepEqual(document.components.securitySchemes, {
      BearerAuth: { type: "http", scheme: "bearer" },
      AdminSession: { type: "apiKey", in: "cookie", name: "tavrin_session" },
    });
  });

  it("lists the 47 paths and 55 operations in order, each with its security form and members", () => {
    const { document } = readDocument();
    const found = operations(document);
    assert.equal(Object.keys(document.paths).length, 47);
    assert.deepEqual(
      found.map(({ method, path, operation }) => `${method} ${path} ${operation.operationId}`),
      expectedOperations.map(({ method, path, id }) => `${method} ${path} ${id}`),
    );
    found.forEach(({ operation }, i) => {
      const expected = expectedOperations[i];
      const members = ["operationId", "summary", "security", "x-required-scope", "description", "parameters", "responses"];
      if (expected.body !== "-") members.push("requestBody");
      assert.deepEqual(Object.keys(operation), members, expected.id);
      assert.equal(operation.summary, operation.operationId);
      assert.deepEqual(operation.security, securityForms[expected.security], expected.id);
      assert.equal(operation.description, expected.security === "bearer" ? texts.files : texts.management, expected.id);
    });
    const count = (form) => expectedOperations.filter((o) => o.security === form).length;
    assert.deepEqual([count("none"), count("optional"), count("bearer")], [4, 48, 3]);
  });

  it("answers the successes, then the 15 errors in order, status keys ascending", () => {
    const engineStartRoutes = ["countResponseInputTokens", "createResponse", "chatCompletions"];
    const { document } = readDocument();
    for (const { operation } of operations(document)) {
      const statuses = Object.keys(operation.responses);
      const successes = statuses.slice(0, statuses.length - errorAnswers.length);
      assert.ok(successes.length >= 1 && successes.every((s) => /^2\d\d$/.test(s)), operation.operationId);
      assert.deepEqual(statuses.map(Number), [...statuses.map(Number)].sort((a, b) => a - b), operation.operationId);
      // The inference routes say how they name a refused member and tell an engine's refusal.
      const answers = engineStartRoutes.includes(operation.operationId)
        ? errorAnswers.map(([status, text]) => [status, status === "400" ? texts.inferenceRefused : text])
        : errorAnswers;
      assert.deepEqual(
        statuses.slice(successes.length).map((status) => [status, operation.responses[status].description]),
        answers,
        operation.operationId,
      );
      for (const [status] of errorAnswers) {
        assert.deepEqual(operation.responses[status].content, {
          "application/json": { schema: { $ref: "#/components/schemas/Error" } },
        });
        // The plain port's refusal while HTTPS is on names where to go and how; a
        // refused event stream or submission, and an inference job's held engine
        // start, when to come again.
        const headers = Object.keys(operation.responses[status].headers ?? {});
        const retried =
          (status === "429" && ["jobEvents", ...submissions].includes(operation.operationId)) ||
          (engineStartRoutes.includes(operation.operationId) && status === "503");
        const expected = status === "426" ? ["Location", "Upgrade"] : retried ? ["Retry-After"] : [];
        assert.deepEqual(headers, expected, `${operation.operationId} ${status}`);
      }
      for (const status of successes) {
        const expected = operation.operationId === "changeTls" && status === "200" ? "HTTPS désactivé explicitement" : "Succès";
        assert.equal(operation.responses[status].description, expected, `${operation.operationId} ${status}`);
      }
    }
  });

  it("says on every submission's 429 when a full queue may have room again", () => {
    const { document } = readDocument();
    for (const { operation } of operations(document).filter(({ operation }) => submissions.includes(operation.operationId))) {
      assert.deepEqual(
        operation.responses["429"].headers,
        { "Retry-After": { description: texts.queueFull, schema: { type: "integer", minimum: 1 } } },
        operation.operationId,
      );
    }
  });

  it("streams text/event-stream on exactly the three streamed answers", () => {
    const { document } = readDocument();
    const streamed = operations(document)
      .filter(({ operation }) => Object.values(operation.responses).some((a) => a.content?.["text/event-stream"]))
      .map(({ operation }) => operation.operationId);
    assert.deepEqual(streamed, ["jobEvents", "createResponse", "chatCompletions"]);
    for (const { operation } of operations(document).filter(({ operation }) => streamed.includes(operation.operationId))) {
      const { schema } = operation.responses["200"].content["text/event-stream"];
      assert.equal(schema.type, "string");
      assert.ok(schema.description.length > 20, operation.operationId);
    }
    const events = document.paths["/api/v1/jobs/{id}/events"].get.responses;
    assert.match(events["200"].content["text/event-stream"].schema.description, /429 JOB_EVENT_STREAMS_BUSY avec Retry-After/);
    assert.deepEqual(events["429"].headers, { "Retry-After": { schema: { type: "integer", minimum: 1 } } });
    const response = document.paths["/v1/responses"].post.responses["200"];
    assert.deepEqual(Object.keys(response.content), ["application/json", "text/event-stream"]);
    assert.deepEqual(response.headers, {
      "X-Tavrin-Model-Fingerprint": { schema: { type: "string" } },
      "X-Tavrin-Job-Id": { schema: { type: "string" } },
      "X-Job-Receipt": { schema: { type: "string" } },
    });
  });

  it("describes the parameters with their quoted texts and bounds", () => {
    const { document } = readDocument();
    const seen = new Map();
    for (const { operation } of operations(document))
      for (const parameter of operation.parameters) {
        assert.deepEqual(Object.keys(parameter).slice(0, 4), ["name", "in", "required", "schema"], parameter.name);
        if (seen.has(parameter.name)) assert.deepEqual(parameter, seen.get(parameter.name), parameter.name);
        seen.set(parameter.name, parameter);
      }
    const get = (name) => seen.get(name);
    assert.deepEqual(get("id"), { name: "id", in: "path", required: true, schema: { type: "string" } });
    assert.equal(get("X-CSRF-Token").description, texts.csrf);
    assert.equal(get("X-Tavrin-Model-Fingerprint").description, texts.fingerprint);
    assert.equal(get("X-Tavrin-Model-Fingerprint").schema.pattern, "^[a-f0-9]{64}$");
    assert.equal(get("X-Job-Receipt").description, texts.receipt);
    assert.equal(get("Last-Event-ID").schema.pattern, "^[0-9]+$");
    assert.deepEqual(get("Idempotency-Key").schema, { type: "string", minLength: 1, maxLength: 128 });
    assert.deepEqual(get("context_window").schema, { type: "integer", minimum: 512, maximum: 262144 });
    assert.deepEqual(get("model").schema, { type: "string", maxLength: 128 });
    assert.deepEqual(get("engine").schema, { type: "string", maxLength: 128 });
    for (const name of ["Last-Event-ID", "context_window", "engine"]) assert.ok(get(name).description, name);
    for (const parameter of seen.values()) if (parameter.name !== "id") assert.equal(parameter.required, false);
    assert.deepEqual(
      document.paths["/api/v1/jobs"].post.parameters.map((p) => p.name),
      ["X-Tavrin-Model-Fingerprint", "Idempotency-Key", "X-CSRF-Token"],
    );
  });

  it("takes its 31 bodies as the table says: references, empty objects, one optional, one inline, one multipart", () => {
    const { document } = readDocument();
    const found = operations(document);
    assert.equal(found.filter(({ operation }) => operation.requestBody).length, 31);
    found.forEach(({ operation }, i) => {
      const { body, id } = expectedOperations[i];
      const requestBody = operation.requestBody;
      if (body === "-") return;
      const [media, ...others] = Object.keys(requestBody.content);
      assert.deepEqual(others, [], id);
      assert.equal(media, body === "multipart" ? "multipart/form-data" : "application/json", id);
      const { schema } = requestBody.content[media];
      if (body === "empty") {
        assert.deepEqual(requestBody, {
          description: texts.emptyBody,
          required: false,
          content: { "application/json": { schema: { type: "object", properties: {}, required: [], additionalProperties: false } } },
        });
      } else if (body === "optional") {
        assert.equal(requestBody.description, texts.emptyBody, id);
        assert.equal(requestBody.required, false, id);
        assert.match(schema.$ref, /^#\/components\/schemas\/\w+$/, id);
      } else {
        assert.equal(requestBody.required, true, id);
        if (body !== "inline") assert.match(schema.$ref, /^#\/components\/schemas\/\w+$/, id);
      }
    });
    assert.deepEqual(document.paths["/api/v1/models/{id}/calibration"].post.requestBody.content["application/json"].schema, {
      type: "object",
      properties: { profile: { $ref: "#/components/schemas/Profile" }, backend: { enum: ["cuda", "vulkan"] } },
      required: ["profile", "backend"],
      additionalProperties: false,
    });
  });

  it("names its 125 schemas in order, Error exactly", () => {
    const { document } = readDocument();
    assert.deepEqual(Object.keys(document.components.schemas), schemaNames);
    const error = document.components.schemas.Error;
    const strings = { type: "string" };
    // A stalled engine's code says what happened to the request and the engine.
    assert.match(error.properties.error.properties.code.description, /^Code de l’échec\. ENGINE_STALLED \(503\) : .*arrêté/);
    assert.deepEqual(error, {
      type: "object",
      properties: {
        error: {
          type: "object",
          properties: {
            code: { ...strings, description: error.properties.error.properties.code.description },
            message: strings,
            type: strings,
            canonical_url: strings,
            param: { type: "string", description: error.properties.error.properties.param.description },
            job: {
              type: "object",
              properties: { id: strings, receipt: strings },
              required: ["id", "receipt"],
              additionalProperties: false,
            },
            entry: {
              type: "object",
              description: error.properties.error.properties.entry.description,
              properties: { path: strings, folder: strings },
              required: ["path", "folder"],
              additionalProperties: false,
            },
          },
          required: ["code"],
          additionalProperties: false,
        },
      },
      required: ["error"],
      additionalProperties: false,
    });
  });

  it("describes 48 schemas or schema members", () => {
    const { document } = readDocument();
    const descriptions = [];
    const walk = (value) => {
      if (!value || typeof value !== "object") return;
      for (const [key, member] of Object.entries(value)) {
        if (key === "description" && typeof member === "string") descriptions.push(member);
        else walk(member);
      }
    };
    walk(document.components.schemas);
    assert.equal(descriptions.length, 48);
  });
});

// Where the route table leaves the check to the handler, the document names
// the least scope that handler accepts; every other operation names the
// route table's own.
const handlerScopes = {
  cancelOperation: "download",
  createOpenAIFile: "inference",
  retrieveOpenAIFile: "inference",
  deleteOpenAIFile: "inference",
  submitJob: "inference",
};

describe("the document against the route table", { skip: skip || (!routeList && "TAVRIN_ROUTE_LIST is not set") }, () => {
  it("documents exactly the live API routes but its own, with their scopes", () => {
    const { document } = readDocument();
    const rows = JSON.parse(execFileSync(routeList, { encoding: "utf8" }));
    assert.deepEqual(rows.filter((row) => !row.live).map((row) => `${row.method} ${row.path}`), [], "routes without a handler");
    const own = rows.filter((row) => row.path === "/api/v1/openapi.json");
    assert.deepEqual(own.map((row) => [row.method, row.operation]), [["GET", ""]]);
    const api = rows.filter((row) => row.path !== "/api/v1/openapi.json");
    const key = (method, path, id) => `${method} ${path} ${id}`;
    const documented = operations(document).map(({ method, path, operation }) => key(method, path, operation.operationId));
    assert.deepEqual([...documented].sort(), api.map((row) => key(row.method, row.path, row.operation)).sort());
    for (const path of Object.keys(document.paths)) assert.ok(path.startsWith("/api/v1/") || path.startsWith("/v1/") || path === "/health", path);

    const byOperation = new Map(operations(document).map(({ operation }) => [operation.operationId, operation["x-required-scope"]]));
    const byHandler = api.filter((row) => row.scope === "by_handler").map((row) => row.operation);
    assert.deepEqual(byHandler.sort(), Object.keys(handlerScopes).sort(), "routes whose handler checks the scope");
    for (const row of api) {
      const expected = row.scope === "by_handler" ? handlerScopes[row.operation] : row.scope === "none" ? "public" : row.scope;
      assert.equal(byOperation.get(row.operation), expected, row.operation);
    }
  });
});
