// Schemas of the management API: settings, profiles, security, TLS, network,
// component storage, catalog, installations, operations and updates.
// Plain data; the builder orders the schemas and checks every name.

const ref = (name) => ({ $ref: `#/components/schemas/${name}` });
const nullable = (schema) => ({ anyOf: [schema, { type: "null" }] });
const uint64 = { type: "integer", minimum: 0 };
const port = { type: "integer", minimum: 1, maximum: 65535 };
const sha256Hex = { type: "string", pattern: "^[a-f0-9]{64}$" };
const operationId = {
  type: "string",
  pattern: "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$",
};
const platformWord = { type: "string", enum: ["windows", "linux"] };
const architectureWord = { type: "string", enum: ["x86_64", "aarch64", "riscv64"] };

const dnsConfig = {
  type: "object",
  properties: {
    provider: { type: "string", enum: ["cloudflare", "ovh"] },
    zone: { type: "string", maxLength: 253 },
    credentials_file: { type: "string", minLength: 1 },
    propagation_seconds: { type: "integer", minimum: 10, maximum: 900, default: 60 },
  },
  required: ["provider", "zone", "credentials_file"],
  additionalProperties: false,
};

const folderEntry = (withVolume) => ({
  type: "object",
  properties: {
    path: { type: "string" },
    name: { type: "string" },
    can_select: { type: "boolean" },
    writable: { const: "unknown" },
    ...(withVolume
      ? {
          volume: {
            type: "object",
            properties: {
              display_name: { type: ["string", "null"] },
              label: { type: ["string", "null"] },
              mount_path: { type: ["string", "null"] },
            },
            required: ["display_name", "label", "mount_path"],
            additionalProperties: false,
          },
        }
      : {}),
  },
  required: ["path", "name", "can_select", "writable"],
  additionalProperties: false,
});

export default {
  NetworkDiagnosticRequest: {
    type: "object",
    properties: {
      settings: {
        ...nullable(ref("Settings")),
        description: "Réglages à tester ; absents ou null : les réglages enregistrés.",
      },
      tls: nullable(ref("TlsConfig")),
    },
    required: [],
    additionalProperties: false,
  },
  ServerFolderBrowse: {
    type: "object",
    properties: {
      path: {
        type: ["string", "null"],
        maxLength: 4096,
        description: "Dossier à parcourir ; absent ou vide : seulement les racines des volumes.",
      },
    },
    required: [],
    additionalProperties: false,
  },
  ServerFolderCreate: {
    type: "object",
    properties: {
      parent: { type: "string", minLength: 1, maxLength: 4096 },
      name: { type: "string", minLength: 1, maxLength: 255 },
    },
    required: ["parent", "name"],
    additionalProperties: false,
  },
  FirewallTarget: {
    type: "object",
    properties: {
      http_port: { type: "integer", minimum: 0, maximum: 65535 },
      http_required: { type: "boolean" },
      https_port: { type: ["integer", "null"], minimum: 0, maximum: 65535 },
      network: { type: "boolean" },
    },
    required: ["http_port", "http_required", "https_port", "network"],
    additionalProperties: false,
  },
  FirewallPlanRequest: {
    type: "object",
    properties: {
      diagnostic: ref("NetworkDiagnosticRequest"),
      configuration_id: { type: "string" },
      checked_at: uint64,
      profiles: {
        type: "array",
        items: { type: "string", enum: ["Domain", "Private", "Public"] },
        minItems: 1,
        maxItems: 3,
      },
    },
    required: ["diagnostic", "configuration_id", "checked_at", "profiles"],
    additionalProperties: false,
  },
  ComponentStorageLocation: {
    type: "object",
    properties: {
      id: { type: "string" },
      name: { type: "string" },
      kind: { type: "string", enum: ["model", "engine"] },
      directory: { type: "string" },
    },
    required: ["id", "name", "kind", "directory"],
    additionalProperties: false,
  },
  ComponentStorage: {
    type: "object",
    properties: {
      revision: uint64,
      root: { type: "string" },
      default_root: { type: "string" },
      data_root: { type: "string" },
      locations: { type: "array", items: ref("ComponentStorageLocation") },
      migrating: { type: "boolean" },
      recovery_pending: {
        type: "boolean",
        description: "Un journal de déplacement interrompu attend sa reprise.",
      },
    },
    required: ["revision", "root", "default_root", "data_root", "locations", "migrating", "recovery_pending"],
    additionalProperties: false,
  },
  ComponentStoragePreview: {
    type: "object",
    properties: {
      root: { type: "string", minLength: 1, maxLength: 4096 },
    },
    required: ["root"],
    additionalProperties: false,
  },
  ComponentStoragePlan: {
    type: "object",
    properties: {
      root: { type: "string" },
      components: uint64,
      moving_components: uint64,
      bytes: uint64,
      available_bytes: uint64,
      can_move: { type: "boolean" },
      revision: uint64,
      plan_token: {
        ...sha256Hex,
        description: "Jeton du plan, à renvoyer tel quel pour appliquer ce changement.",
      },
    },
    required: [
      "root",
      "components",
      "moving_components",
      "bytes",
      "available_bytes",
      "can_move",
      "revision",
      "plan_token",
    ],
    additionalProperties: false,
  },
  ComponentStorageChange: {
    type: "object",
    properties: {
      root: { type: "string", minLength: 1, maxLength: 4096 },
      revision: uint64,
      plan_token: { type: "string" },
      move_existing: {
        type: ["boolean", "null"],
        description: "Déplacer les composants installés vers la nouvelle racine ; requis dès qu’un composant est installé.",
      },
    },
    required: ["root", "revision", "plan_token"],
    additionalProperties: false,
  },
  ComponentStorageOperation: {
    type: "object",
    properties: {
      id: operationId,
    },
    required: ["id"],
    additionalProperties: false,
  },
  GpuLayers: {
    type: "object",
    properties: {
      mode: { type: "string", enum: ["custom", "maximum"] },
      layers: { type: "integer", minimum: 0, maximum: 999 },
    },
    required: ["mode", "layers"],
    additionalProperties: false,
  },
  GpuSettings: {
    type: "object",
    properties: {
      cuda: ref("GpuLayers"),
      vulkan: ref("GpuLayers"),
    },
    required: ["cuda", "vulkan"],
    additionalProperties: false,
  },
  Profile: {
    type: "object",
    properties: {
      gpu_settings: nullable(ref("GpuSettings")),
      revision: uint64,
      engine: { type: "string" },
      backend: { type: "string", enum: ["auto", "cpu", "cuda", "vulkan"] },
      device: { type: ["string", "null"], maxLength: 128, pattern: "^(?!-)[^\\r\\n]*$" },
      gpu_layers: {
        type: "integer",
        minimum: 0,
        maximum: 1000,
        description: "Couches confiées au GPU quand gpu_settings est absent ; ignoré par les moteurs CPU.",
      },
      context: { type: "integer", minimum: 512, maximum: 262144 },
      threads: { type: "integer", minimum: 0, maximum: 512 },
      batch: { type: "integer", minimum: 32, maximum: 8192 },
    },
    required: ["revision", "engine", "backend", "gpu_layers", "context", "threads", "batch"],
    additionalProperties: false,
  },
  Settings: {
    type: "object",
    properties: {
      update_drain_timeout_seconds: { type: "integer", minimum: 30, maximum: 86400, default: 900 },
      update_health_timeout_seconds: { type: "integer", minimum: 30, maximum: 600, default: 120 },
      update_prereleases: { type: "boolean", default: false },
      diagnostic_logs: { type: "boolean", default: false },
      revision: {
        ...uint64,
        description: "Révision lue ; une écriture dont la révision diffère est refusée (409).",
      },
      name: { type: "string", minLength: 1, maxLength: 128 },
      access: { type: "string", enum: ["local", "network"] },
      port,
      default_model: { type: ["string", "null"] },
      result_retention_seconds: { type: "integer", minimum: 1, maximum: 86400 },
      metadata_retention_seconds: { const: 86400 },
      max_queue: { type: "integer", minimum: 1, maximum: 4096 },
      max_per_client: { type: "integer", minimum: 1, maximum: 4096 },
      max_memory_bytes: { type: "integer", minimum: 1048576, maximum: 2147483648 },
      request_timeout_seconds: { type: "integer", minimum: 1, maximum: 86400 },
      queue_timeout_seconds: { type: "integer", minimum: 1, maximum: 86400 },
      idle_timeout_seconds: {
        anyOf: [{ const: 0 }, { type: "integer", minimum: 10, maximum: 86400 }],
        description: "Délai avant le déchargement du moteur inactif ; 0 le garde chargé.",
      },
      require_client_keys: { type: "boolean" },
      allowed_hosts: {
        type: "array",
        items: { type: "string", minLength: 1, maxLength: 253, pattern: "^[^ /:@]+$" },
        maxItems: 32,
      },
    },
    required: [
      "revision",
      "name",
      "access",
      "port",
      "result_retention_seconds",
      "metadata_retention_seconds",
      "max_queue",
      "max_per_client",
      "max_memory_bytes",
      "request_timeout_seconds",
      "queue_timeout_seconds",
      "idle_timeout_seconds",
      "require_client_keys",
      "allowed_hosts",
    ],
    additionalProperties: false,
  },
  Login: {
    type: "object",
    properties: {
      username: { type: "string" },
      password: { type: "string" },
    },
    required: ["username", "password"],
    additionalProperties: false,
  },
  Password: {
    type: "object",
    properties: {
      revision: uint64,
      enabled: { type: "boolean" },
      username: { type: ["string", "null"] },
      password: {
        type: ["string", "null"],
        minLength: 8,
        maxLength: 1024,
        description: "Nouveau mot de passe ; absent : le mot de passe actuel est gardé.",
      },
    },
    required: ["revision", "enabled"],
    additionalProperties: false,
  },
  NewClient: {
    type: "object",
    properties: {
      name: { type: "string", minLength: 1, maxLength: 128 },
      scopes: {
        type: "array",
        items: { type: "string", enum: ["inference", "read", "download", "configure", "admin"] },
        minItems: 1,
        maxItems: 5,
      },
    },
    required: ["name", "scopes"],
    additionalProperties: false,
  },
  OfferReference: {
    type: "object",
    properties: {
      offer: { type: "string" },
      engine: { type: ["string", "null"] },
      plan_token: { type: ["string", "null"] },
    },
    required: ["offer"],
    additionalProperties: false,
  },
  UpdateReference: {
    type: "object",
    properties: {
      offer: { type: "string" },
    },
    required: ["offer"],
    additionalProperties: false,
  },
};
