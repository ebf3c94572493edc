// The API's paths and operations, in the order a reader meets them. Each
// operation is one row: its id, security form, documented scope, parameters,
// success answers and body; `operation` turns a row into the document's form.

const ref = (name) => ({ $ref: `#/components/schemas/${name}` });

// -------------------------------------------------------------- security

const security = {
  none: [],
  optional: [{}, { BearerAuth: [] }, { AdminSession: [] }],
  bearer: [{ BearerAuth: [] }],
};

const descriptions = {
  management:
    "La politique du serveur active séparément le mot de passe administrateur et les clés clientes. Les protections d’origine restent permanentes. Les mutations avec cookie exigent X-CSRF-Token.",
  files:
    "Sous-ensemble OpenAI Files : clé cliente reconnue inference obligatoire, propriétaire isolé par clé. Texte UTF-8 seulement, expiration locale par défaut 24 heures ; purpose:user_data. Liste et contenu brut non exposés.",
};

// ------------------------------------------------------------ parameters

const parameter = (name, place, schema, description) => ({
  name,
  in: place,
  required: place === "path",
  schema,
  ...(description ? { description } : {}),
});

const parameters = {
  id: parameter("id", "path", { type: "string" }),
  csrf: parameter(
    "X-CSRF-Token",
    "header",
    { type: "string" },
    "Obligatoire pour une mutation avec cookie ; valeur csrf obtenue à la connexion. Un jeton Bearer seul n'exige pas cet en-tête.",
  ),
  idempotency: parameter("Idempotency-Key", "header", { type: "string", minLength: 1, maxLength: 128 }),
  fingerprint: parameter(
    "X-Tavrin-Model-Fingerprint",
    "header",
    { type: "string", pattern: "^[a-f0-9]{64}$" },
    "Empreinte obtenue à la découverte pour le même contexte. Refus 409 MODEL_CONFIGURATION_CHANGED avant calcul si elle ne correspond plus.",
  ),
  receipt: parameter(
    "X-Job-Receipt",
    "header",
    { type: "string" },
    "Reçu retourné à la soumission ; nécessaire au suivi anonyme.",
  ),
  lastEventId: parameter(
    "Last-Event-ID",
    "header",
    { type: "string", pattern: "^[0-9]+$" },
    "Identifiant du dernier événement de contenu reçu : le flux reprend après lui, sans renvoyer les éléments déjà transmis. Absent, vide ou illisible, le flux repart du début.",
  ),
  model: parameter("model", "query", { type: "string", maxLength: 128 }),
  contextWindow: parameter(
    "context_window",
    "query",
    { type: "integer", minimum: 512, maximum: 262144 },
    "Fenêtre de contexte demandée, en jetons : la découverte et l’empreinte sont calculées pour ce contexte, arrondi au multiple de 512 supérieur et plafonné par le modèle.",
  ),
  engine: parameter(
    "engine",
    "query",
    { type: "string", maxLength: 128 },
    "Identifiant du moteur à examiner ; sans lui, le moteur du profil du modèle, sinon le premier moteur compatible installé.",
  ),
};

// ------------------------------------------------------------- responses

const json = (schema) => ({ "application/json": { schema } });

const success = (schema, description = "Succès") => ({ description, content: json(schema) });

const streams = {
  jobEvents:
    "Flux d’événements du travail : un événement state, un événement content par élément produit, identifié par son rang, puis end. La reprise suit Last-Event-ID : un flux qui attend le prochain événement peut être fermé pour une nouvelle connexion quand le serveur en manque, et se reprend ainsi. Les flux des appelants sur leurs propres travaux : 128, dont un reste libre pour chacun des 32 appelants suivants (un appelant seul en tient 97), et 8 d’un appelant sur un travail. Les flux sur les travaux d’autrui, par reçu, à part : 32, dont un reste libre pour chacun des 8 suivants, et 16 sur un travail. Au-delà, 429 JOB_EVENT_STREAMS_BUSY avec Retry-After.",
  responses:
    "Flux d’événements de l’API Responses : chaque événement porte son type et l’objet réponse ou l’élément en cours, jusqu’à l’événement final. Le flux s’ouvre au premier élément produit par le travail, à sa fin, ou après 15 s sans rien : un échec avant lui est la réponse d’erreur JSON avec son statut, comme sans flux ; un échec en cours de flux est l’événement response.failed, dont response.error porte code et message.",
  chat:
    "Trames data: de fragments de complétion au format OpenAI, terminées par data: [DONE]. Le flux s’ouvre au premier fragment, à la fin du travail, ou après 15 s sans rien : un échec avant lui est la réponse d’erreur JSON avec son statut, comme sans flux. Un échec en cours de flux est une trame data: {\"error\":{\"code\",\"message\",\"type\"}} de la forme des erreurs JSON (message répète le code), suivie de data: [DONE].",
};

const stream = (description) => ({ "text/event-stream": { schema: { type: "string", description } } });

// An error answer that tells when to come again; `when` says when it does.
const retryLater = (description, when) => ({
  ...success(ref("Error"), description),
  headers: { "Retry-After": { ...(when ? { description: when } : {}), schema: { type: "integer", minimum: 1 } } },
});

// The inference routes whose job can fail on an engine start that is held
// back: Retry-After says when it is tried again.
const engineStartHeld = {
  503: retryLater(
    "Dépendance indisponible",
    "Présent après un démarrage du moteur qui a échoué (ENGINE_START_FAILED, ENGINE_START_TIMEOUT) : le même modèle, moteur et profil n’est pas redémarré avant ce nombre de secondes, et les requêtes échouent aussitôt avec le même code. Un profil ou un moteur modifié est essayé sans attendre.",
  ),
};

// The inference routes' refusals: a member named, and the engine's own.
const inferenceRefused = {
  400: success(
    ref("Error"),
    "Requête invalide : le membre refusé est nommé dans param et après le code dans message. ENGINE_REQUEST_REJECTED : le moteur a refusé cette requête (réponse 4xx, ou 5xx complète d’un moteur qui répond encore à son contrôle de santé) ; le moteur reste chargé et la même requête serait refusée de même. Le message du moteur n’est montré qu’à l’administrateur, dans engine_output de la tâche.",
  ),
};

// The refusal of a submission for the queue's limits or its memory.
const queueFull = {
  429: retryLater(
    "Limite atteinte",
    "Refus QUEUE_FULL seulement, quand le serveur sait quand la place peut revenir. Travaux actifs (une place reste libre pour chacun des 16 propriétaires suivants ; un propriétaire, un réseau avec ses adresses, en tient au plus max_per_client) : la durée moyenne des derniers travaux exécutés, de 1 à 60 secondes. Fins non lues : le moment où la première d’entre elles quitte la table. Mémoire : le délai, en secondes, avant que des résultats non lus expirent, ou 1 quand des travaux en cours la rendent en finissant et que le travail refusé faute de mémoire garde son tour (perdu s’il ne revient pas dans les 5 secondes suivantes). Absent quand aucun moment n’est connu.",
  ),
};

const errors = [
  [400, "Requête invalide"],
  [401, "Authentification requise par la configuration"],
  [403, "Droits ou origine refusés"],
  [404, "Ressource inconnue"],
  [405, "Méthode non prise en charge"],
  [409, "Conflit de révision, d’idempotence ou opération en cours"],
  [410, "Résultat expiré ou perdu après redémarrage"],
  [413, "Corps trop volumineux"],
  [415, "JSON requis"],
  [422, "Structure JSON invalide"],
  [426, "HTTPS requis : requête en HTTP simple alors que HTTPS est actif"],
  [429, "Limite atteinte"],
  [500, "Erreur interne"],
  [503, "Dépendance indisponible"],
  [507, "Espace insuffisant pour le budget d’installation ou épuisé pendant l’écriture"],
];

// Every route answers 426 on the plain-HTTP port while HTTPS is on; HTTP/2
// carries no Upgrade field.
const httpsRequiredHeaders = {
  Location: { description: "Adresse canonique HTTPS du serveur, sans chemin.", schema: { type: "string" } },
  Upgrade: {
    description: "Protocoles vers lesquels passer, à l’adresse canonique : TLS/1.2, HTTP/1.1 (absent en HTTP/2).",
    schema: { type: "string" },
  },
};

const errorAnswer = (status, description) =>
  status === 426
    ? { description, headers: httpsRequiredHeaders, content: json(ref("Error")) }
    : success(ref("Error"), description);

// ---------------------------------------------------------------- bodies

// The media type is the request guard's defence against cross-site requests:
// it is required of every mutation, with or without a body.
const emptyObject = {
  description:
    "Corps facultatif. L’en-tête Content-Type: application/json reste obligatoire, même sans corps : sans lui, refus 415 JSON_REQUIRED (protection contre les requêtes intersites).",
  required: false,
  content: json({ type: "object", properties: {}, required: [], additionalProperties: false }),
};

const body = (schema, media = "application/json") => ({ required: true, content: { [media]: { schema } } });

// A body that may be left out, with the same media-type rule as the empty object.
const optionalBody = (schema) => ({ description: emptyObject.description, required: false, content: json(schema) });

// --------------------------------------------------------- inline schemas

const generation = {
  type: "object",
  properties: {
    tokens_per_second: { anyOf: [{ type: "number", minimum: 0 }, { type: "null" }] },
    phase: { enum: [null, "prompt_processing", "generation"] },
  },
  required: ["tokens_per_second", "phase"],
  additionalProperties: false,
};

const calibration = {
  type: "object",
  properties: {
    profile: ref("Profile"),
    backend: { enum: ["cuda", "vulkan"] },
  },
  required: ["profile", "backend"],
  additionalProperties: false,
};

const tlsDisabled = {
  type: "object",
  properties: { enabled: { const: false } },
  required: ["enabled"],
  additionalProperties: false,
};

const updateRequested = {
  type: "object",
  properties: { operation: { type: "string" }, transaction: { type: "string" } },
  required: ["operation", "transaction"],
  additionalProperties: false,
};

const updateCancelled = {
  type: "object",
  properties: { accepted: { type: "boolean" } },
  required: ["accepted"],
  additionalProperties: false,
};

// ------------------------------------------------------------ operations

const p = parameters;
const ok = (name) => ({ 200: success(ref(name)) });
const accepted = (name) => ({ 202: success(ref(name)) });

// [method, path, operationId, security, scope, parameters, success answers, body]
const rows = [
  ["get", "/health", "health", "none", "public", [], ok("Health")],
  ["get", "/api/v1/status", "status", "optional", "read", [], ok("Status")],
  ["get", "/api/v1/capabilities", "capabilities", "optional", "inference", [], ok("Capabilities")],
  ["get", "/api/v1/inference/models", "inferenceModels", "optional", "inference", [p.model, p.contextWindow], ok("InferenceModels")],
  ["get", "/api/v1/hardware", "hardware", "optional", "read", [], ok("Hardware")],
  ["get", "/api/v1/models/{id}/backends", "backendAvailability", "optional", "read", [p.id, p.engine], ok("BackendAvailability")],
  ["get", "/api/v1/generation", "generation", "optional", "read", [], { 200: success(generation) }],
  ["get", "/api/v1/settings", "settings", "optional", "admin", [], ok("Settings")],
  ["put", "/api/v1/settings", "saveSettings", "optional", "admin", [p.csrf], ok("SavedSettings"), body(ref("Settings"))],
  ["get", "/api/v1/component-storage", "componentStorage", "optional", "read", [], ok("ComponentStorage")],
  ["put", "/api/v1/component-storage", "changeComponentStorage", "optional", "configure", [p.csrf], accepted("ComponentStorageOperation"), body(ref("ComponentStorageChange"))],
  ["post", "/api/v1/component-storage/preview", "previewComponentStorage", "optional", "configure", [p.csrf], ok("ComponentStoragePlan"), body(ref("ComponentStoragePreview"))],
  ["post", "/api/v1/component-storage/recover", "recoverComponentStorage", "optional", "configure", [p.csrf], accepted("ComponentStorageOperation"), emptyObject],
  ["get", "/api/v1/security", "securityStatus", "none", "public", [], ok("SecurityStatus")],
  ["post", "/api/v1/security/login", "login", "none", "public", [p.csrf], ok("LoginResponse"), body(ref("Login"))],
  ["post", "/api/v1/security/logout", "logout", "none", "public", [p.csrf], ok("LogoutResponse"), emptyObject],
  ["put", "/api/v1/security/password", "setPassword", "optional", "admin", [p.csrf], ok("PasswordResponse"), body(ref("Password"))],
  ["get", "/api/v1/clients", "clients", "optional", "admin", [], ok("Clients")],
  ["post", "/api/v1/clients", "createClient", "optional", "admin", [p.csrf], ok("CreatedClient"), body(ref("NewClient"))],
  ["delete", "/api/v1/clients/{id}", "revokeClient", "optional", "admin", [p.id, p.csrf], ok("Revoked"), emptyObject],
  ["get", "/api/v1/installed", "installed", "optional", "read", [], ok("Installed")],
  ["delete", "/api/v1/installed/{id}", "removeComponent", "optional", "download", [p.id, p.csrf], ok("Removed"), emptyObject],
  ["get", "/api/v1/models/{id}/profile", "profile", "optional", "read", [p.id], ok("ModelProfile")],
  ["put", "/api/v1/models/{id}/profile", "saveProfile", "optional", "configure", [p.id, p.csrf], ok("SavedProfile"), body(ref("Profile"))],
  ["post", "/api/v1/models/{id}/calibration", "calibrateGpuLayers", "optional", "configure", [p.id, p.csrf], accepted("OperationReference"), body(calibration)],
  ["post", "/api/v1/engine/unload", "unload", "optional", "configure", [p.csrf], ok("Unloaded"), emptyObject],
  ["get", "/api/v1/catalog", "catalog", "optional", "read", [], ok("CatalogResponse")],
  ["post", "/api/v1/catalog/refresh", "refreshCatalog", "optional", "read", [p.csrf], ok("RefreshedCatalog"), optionalBody(ref("CatalogRefresh"))],
  ["post", "/api/v1/installations/preview", "previewInstallation", "optional", "download", [p.csrf], ok("InstallationPreview"), body(ref("OfferReference"))],
  ["post", "/api/v1/installations", "install", "optional", "download", [p.csrf], accepted("OperationReference"), body(ref("OfferReference"))],
  ["get", "/api/v1/operations", "operations", "optional", "read", [], ok("Operations")],
  ["delete", "/api/v1/operations/{id}", "cancelOperation", "optional", "download", [p.id, p.csrf], ok("AcceptedAction"), emptyObject],
  ["put", "/api/v1/tls", "changeTls", "optional", "admin", [p.csrf],
    { 200: success(tlsDisabled, "HTTPS désactivé explicitement"), 202: success(ref("OperationReference")) }, body(ref("TlsChange"))],
  ["post", "/api/v1/component-storage/folders", "serverFolders", "optional", "admin", [p.csrf], ok("ServerFolders"), body(ref("ServerFolderBrowse"))],
  ["post", "/api/v1/component-storage/folders/create", "createServerFolder", "optional", "admin", [p.csrf], ok("CreatedServerFolder"), body(ref("ServerFolderCreate"))],
  ["get", "/api/v1/hardware/history", "resourceHistory", "optional", "read", [], ok("ResourceHistory")],
  ["post", "/api/v1/network/diagnostics", "networkDiagnostics", "optional", "admin", [p.csrf], ok("NetworkDiagnostic"), body(ref("NetworkDiagnosticRequest"))],
  ["post", "/api/v1/network/firewall-plan", "firewallPlan", "optional", "admin", [p.csrf], ok("FirewallPlan"), body(ref("FirewallPlanRequest"))],
  ["get", "/api/v1/jobs", "jobs", "optional", "admin", [p.idempotency], ok("Jobs")],
  ["post", "/api/v1/jobs", "submitJob", "optional", "inference", [p.fingerprint, p.idempotency, p.csrf], { ...accepted("Accepted"), ...queueFull }, body(ref("Submission"))],
  ["get", "/api/v1/jobs/{id}", "job", "optional", "inference", [p.id, p.receipt], ok("Job")],
  ["delete", "/api/v1/jobs/{id}", "cancelJob", "optional", "inference", [p.id, p.receipt, p.csrf], ok("AcceptedAction"), emptyObject],
  ["delete", "/api/v1/admin/jobs/{id}", "cancelJobAsAdmin", "optional", "admin", [p.id, p.csrf], ok("AcceptedAction"), emptyObject],
  ["get", "/api/v1/jobs/{id}/events", "jobEvents", "optional", "inference", [p.id, p.receipt, p.lastEventId],
    { 200: { description: "Succès", content: stream(streams.jobEvents) }, 429: retryLater("Limite atteinte") }],
  ["get", "/v1/models", "openaiModels", "optional", "inference", [], ok("OpenAiModels")],
  ["post", "/v1/files", "createOpenAIFile", "bearer", "inference", [], ok("OpenAIFile"), body(ref("OpenAIFileCreate"), "multipart/form-data")],
  ["get", "/v1/files/{id}", "retrieveOpenAIFile", "bearer", "inference", [p.id], ok("OpenAIFile")],
  ["delete", "/v1/files/{id}", "deleteOpenAIFile", "bearer", "inference", [p.id], ok("DeletedOpenAIFile")],
  ["post", "/v1/responses/input_tokens", "countResponseInputTokens", "optional", "inference", [p.csrf],
    { ...ok("ResponseInputTokens"), ...inferenceRefused, ...queueFull, ...engineStartHeld }, body(ref("ResponseInputTokensRequest"))],
  ["post", "/v1/responses", "createResponse", "optional", "inference", [p.fingerprint, p.idempotency, p.csrf],
    {
      200: {
        description: "Succès",
        headers: {
          "X-Tavrin-Model-Fingerprint": { schema: { type: "string" } },
          "X-Tavrin-Job-Id": { schema: { type: "string" } },
          "X-Job-Receipt": { schema: { type: "string" } },
        },
        content: { ...json(ref("OpenAIResponse")), ...stream(streams.responses) },
      },
      ...inferenceRefused,
      ...queueFull,
      ...engineStartHeld,
    }, body(ref("ResponsesRequest"))],
  ["post", "/v1/chat/completions", "chatCompletions", "optional", "inference", [p.fingerprint, p.idempotency, p.csrf],
    {
      200: { description: "Succès", content: { ...json(ref("Completion")), ...stream(streams.chat) } },
      ...inferenceRefused,
      ...queueFull,
      ...engineStartHeld,
    },
    body(ref("ChatRequest"))],
  ["get", "/api/v1/releases", "releases", "optional", "admin", [], ok("Releases")],
  ["get", "/api/v1/updates", "updateStatus", "optional", "admin", [], ok("UpdateStatus")],
  ["post", "/api/v1/updates", "requestUpdate", "optional", "admin", [p.csrf], { 200: success(updateRequested) }, body(ref("UpdateReference"))],
  ["delete", "/api/v1/updates/{id}", "cancelUpdate", "optional", "admin", [p.id, p.csrf], { 200: success(updateCancelled) }, emptyObject],
];

function operation([, path, id, form, scope, params, answers, requestBody]) {
  const responses = { ...answers };
  for (const [status, description] of errors) responses[status] ??= errorAnswer(status, description);
  const out = {
    operationId: id,
    summary: id,
    security: security[form],
    "x-required-scope": scope,
    description: path.startsWith("/v1/files") ? descriptions.files : descriptions.management,
    parameters: params,
    responses,
  };
  if (requestBody) out.requestBody = requestBody;
  return out;
}

// The document's `paths`: a path's methods in the order of their rows.
export function buildPaths() {
  const paths = {};
  for (const row of rows) (paths[row[1]] ??= {})[row[0]] = operation(row);
  return paths;
}
