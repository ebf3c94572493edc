// Schemas of the inference side: chat completions, jobs, the model views,
// Responses, uploaded files and the capability document.
const ref = (name) => ({ $ref: `#/components/schemas/${name}` });
const nullable = (schema) => ({ anyOf: [schema, { type: "null" }] });
const count = { type: "integer", minimum: 0 };
const nullableCount = { type: ["integer", "null"], minimum: 0 };
const text = { type: "string" };
const nullableText = { type: ["string", "null"] };
const fingerprint = { type: "string", pattern: "^[a-f0-9]{64}$" };
const nullableFingerprint = { type: ["string", "null"], pattern: "^[a-f0-9]{64}$" };
const flag = (value) => ({ type: "boolean", const: value });
const word = (value) => ({ type: "string", const: value });
const words = (...values) => ({ type: "string", enum: values });
const constantCount = (value) => ({ type: "integer", const: value });
const constantTexts = (...values) => ({ type: "array", items: { type: "string" }, const: values });

const jobStatus = words("queued", "loading", "running", "completed", "failed", "cancelled");
const capabilitySupport = words("supported", "unsupported", "unknown");
const reasoningEffort = words("none", "minimal", "low", "medium", "high", "xhigh", "max");
const functionName = { type: "string", pattern: "^[A-Za-z0-9_-]{1,64}$" };
const contextWindow = (subject) => ({
  type: "integer",
  minimum: 512,
  maximum: 262144,
  description:
    `Extension de Tavrin AI Server : fenêtre de contexte demandée pour ${subject}, en jetons. ` +
    "Elle remplace le contexte du profil et entre dans l’empreinte du modèle ; absente, le serveur ajuste le contexte à la requête.",
});

// The job record's members, in the order the server writes them; the
// queue view adds its two members after them.
const jobMetadataProperties = {
  submission_fingerprint: { type: "string", pattern: "^[a-f0-9]{64}$" },
  qualification: {
    type: "object",
    properties: {
      evidence: {},
      assertion_ids: {},
      evidence_ids: {},
    },
  },
  client_metadata: ref("ClientProvenance"),
  admission_context: { type: "integer", minimum: 0, maximum: 4294967295 },
  admission_model_fingerprint: text,
  execution: ref("Execution"),
  id: text,
  owner: text,
  fingerprint: text,
  idempotency: nullableText,
  receipt_hash: { type: "string", pattern: "^[a-f0-9]{64}$" },
  created_at: count,
  started_at: nullableCount,
  completed_at: nullableCount,
  status: jobStatus,
  error: nullableText,
  result_unavailable: {
    type: ["string", "null"],
    description:
      "Raison pour laquelle le résultat d’une tâche terminée n’est plus disponible : RESULT_EXPIRED après la durée de conservation, RESULT_LOST_AFTER_RESTART après un redémarrage.",
  },
  model: text,
  engine: text,
  profile_revision: count,
  priority: words("interactive", "background"),
  kind: words("inference", "count", "test", "calibration"),
};
const jobMetadataRequired = [
  "id",
  "owner",
  "fingerprint",
  "idempotency",
  "receipt_hash",
  "created_at",
  "started_at",
  "completed_at",
  "status",
  "error",
  "result_unavailable",
  "model",
  "engine",
  "profile_revision",
  "priority",
  "kind",
];

const chatTokenLimit = { type: "integer", minimum: 1, maximum: 131072 };
const stopText = { type: "string", minLength: 1, maxLength: 256 };

export default {
  Part: {
    oneOf: [
      {
        type: "object",
        properties: {
          type: word("text"),
          text,
        },
        required: ["type", "text"],
      },
      {
        type: "object",
        properties: {
          type: word("image_url"),
          image_url: {
            type: "object",
            properties: {
              url: { type: "string", pattern: "^data:image/(png|jpeg|webp);(.*;)?base64," },
            },
            required: ["url"],
          },
        },
        required: ["type", "image_url"],
      },
    ],
  },
  Message: {
    type: "object",
    properties: {
      role: words("system", "user", "assistant", "tool"),
      name: text,
      content: {
        anyOf: [text, { type: "array", minItems: 1, items: ref("Part") }, { type: "null" }],
        description:
          "Texte, ou liste de parties ; les images (data URL PNG, JPEG ou WebP en base64) ne sont admises que pour le rôle user. Null seulement pour un message assistant portant tool_calls.",
      },
      tool_calls: { type: "array", items: ref("ToolCall") },
      tool_call_id: text,
    },
    required: ["role"],
    additionalProperties: false,
  },
  ChatRequest: {
    type: "object",
    properties: {
      model: { type: "string", pattern: "^(?!\\.\\.?$)[A-Za-z0-9._-]{1,128}$" },
      messages: { type: "array", minItems: 1, maxItems: 1024, items: ref("Message") },
      stream: { type: "boolean", default: false },
      stream_options: {
        type: "object",
        properties: { include_usage: { type: "boolean" } },
        additionalProperties: false,
      },
      temperature: { type: "number", minimum: 0, maximum: 2 },
      top_p: { type: "number", minimum: 0, maximum: 1 },
      presence_penalty: { type: "number", minimum: -2, maximum: 2 },
      frequency_penalty: { type: "number", minimum: -2, maximum: 2 },
      max_tokens: chatTokenLimit,
      max_completion_tokens: chatTokenLimit,
      seed: { type: "integer" },
      stop: {
        anyOf: [stopText, { type: "array", minItems: 1, maxItems: 16, items: stopText }],
      },
      tools: { type: "array", minItems: 1, maxItems: 128, items: ref("ToolDefinition") },
      tool_choice: {
        anyOf: [
          words("none", "auto", "required"),
          {
            type: "object",
            properties: {
              type: word("function"),
              function: {
                type: "object",
                properties: { name: functionName },
                required: ["name"],
              },
            },
            required: ["type", "function"],
          },
        ],
      },
      parallel_tool_calls: { type: "boolean" },
      response_format: {
        type: "object",
        properties: {
          type: words("text", "json_object", "json_schema"),
          json_schema: {
            type: "object",
            properties: {
              name: text,
              schema: ref("JsonSchema"),
              strict: { type: "boolean" },
              description: text,
            },
            required: ["name", "schema"],
          },
        },
        required: ["type"],
        additionalProperties: false,
      },
      reasoning_effort: reasoningEffort,
      chat_template_kwargs: {
        type: "object",
        properties: { enable_thinking: { type: "boolean" } },
        additionalProperties: false,
      },
      context_window: contextWindow("cette requête"),
      client_metadata: nullable(ref("ClientMetadataInput")),
    },
    required: ["model", "messages"],
    additionalProperties: false,
  },
  Submission: {
    type: "object",
    properties: {
      api: { type: "string", enum: ["chat_completions", "responses"], default: "chat_completions" },
      client_metadata: nullable(ref("ClientMetadataInput")),
      request: ref("InferenceRequest"),
      priority: { type: "string", enum: ["interactive", "background"], default: "interactive" },
      kind: { type: "string", enum: ["inference", "test", "calibration"], default: "inference" },
    },
    required: ["request"],
    additionalProperties: false,
  },
  Accepted: {
    type: "object",
    properties: {
      id: text,
      status: jobStatus,
      receipt: {
        type: "string",
        description:
          "Reçu de la tâche, montré une seule fois : à renvoyer dans X-Job-Receipt pour suivre la tâche sans la clé qui l’a soumise.",
      },
      model_fingerprint: nullableFingerprint,
      context: { type: ["integer", "null"], minimum: 0, maximum: 4294967295 },
      links: {
        type: "object",
        properties: {
          self: text,
          events: text,
        },
        required: ["self", "events"],
        additionalProperties: false,
      },
    },
    required: ["id", "status", "receipt", "model_fingerprint", "context", "links"],
    additionalProperties: false,
  },
  Capabilities: {
    type: "object",
    properties: {
      api_version: word("1"),
      openai_subset: constantTexts(
        "models",
        "chat.completions",
        "responses",
        "responses.input_tokens",
        "files.create",
        "files.retrieve",
        "files.delete",
      ),
      features: constantTexts(
        "jobs",
        "sse",
        "text",
        "vision",
        "tools",
        "json_schema",
        "exact_token_count",
        "gpu_calibration",
        "diagnostic_logs",
        "backend_availability",
        "installation_capacity",
        "request_metadata",
        "idle_unload_disabled",
        "responses_stateless",
        "input_file",
      ),
      attachments: ref("AttachmentCapabilities"),
      responses: {
        type: "object",
        properties: {
          path: word("/v1/responses"),
          store: flag(false),
          store_false_required: flag(true),
          previous_response_id: flag(false),
          reasoning_context: word("current_turn"),
          reasoning_state_ttl_seconds: constantCount(1800),
          reasoning_state_survives_restart: flag(false),
          reasoning_state_requires_client_key: flag(true),
          streaming: word("incremental_output_events"),
          streaming_reasoning: word("opaque_final_tool_state_only"),
          streaming_limits: {
            type: "object",
            properties: {
              batch_events: constantCount(16),
              native_frame_bytes: constantCount(1048576),
              retained_event_bytes: constantCount(8388608),
              transports_per_job: constantCount(8),
              transports_total: constantCount(128),
            },
            required: [
              "batch_events",
              "native_frame_bytes",
              "retained_event_bytes",
              "transports_per_job",
              "transports_total",
            ],
            additionalProperties: false,
          },
          jobs_api_selector: word("responses"),
        },
        required: [
          "path",
          "store",
          "store_false_required",
          "previous_response_id",
          "reasoning_context",
          "reasoning_state_ttl_seconds",
          "reasoning_state_survives_restart",
          "reasoning_state_requires_client_key",
          "streaming",
          "streaming_reasoning",
          "streaming_limits",
          "jobs_api_selector",
        ],
        additionalProperties: false,
      },
      locales: constantTexts("cs", "da", "de", "en", "es", "fr", "hr", "it", "lt", "nl", "pl", "pt", "ro", "sv"),
      per_model_capabilities: flag(true),
      max_body_bytes: constantCount(33554432),
      inference_models: {
        type: "object",
        properties: {
          path: word("/api/v1/inference/models"),
          fingerprint_header: word("X-Tavrin-Model-Fingerprint"),
        },
        required: ["path", "fingerprint_header"],
        additionalProperties: false,
      },
      capability_knowledge: {
        type: "object",
        properties: {
          schema_major: constantCount(1),
          refresh_seconds: constantCount(900),
          offline_freshness: word("unknown"),
          per_model_path: word("/api/v1/inference/models"),
          qualifications_are_conditional: flag(true),
        },
        required: [
          "schema_major",
          "refresh_seconds",
          "offline_freshness",
          "per_model_path",
          "qualifications_are_conditional",
        ],
        additionalProperties: false,
      },
    },
    required: [
      "api_version",
      "openai_subset",
      "features",
      "attachments",
      "responses",
      "locales",
      "per_model_capabilities",
      "max_body_bytes",
      "inference_models",
      "capability_knowledge",
    ],
    additionalProperties: false,
  },
  CountResult: {
    type: "object",
    properties: {
      prompt_tokens: count,
      output_tokens: count,
      context: { type: "integer", minimum: 0, maximum: 4294967295 },
      fits: { type: "boolean" },
      exact: { type: "boolean" },
    },
    required: ["prompt_tokens", "output_tokens", "context", "fits", "exact"],
    additionalProperties: false,
  },
  Usage: {
    type: "object",
    properties: {
      prompt_tokens: count,
      completion_tokens: count,
      total_tokens: count,
      prompt_tokens_details: {
        type: "object",
        properties: {
          cached_tokens: count,
          cache_write_tokens: count,
        },
      },
      completion_tokens_details: {
        type: "object",
        properties: { reasoning_tokens: count },
      },
    },
    required: ["prompt_tokens", "completion_tokens", "total_tokens"],
  },
  Timings: {
    type: "object",
    properties: {
      cache_n: count,
      prompt_n: count,
      prompt_ms: { type: "number", minimum: 0 },
      prompt_per_token_ms: { type: "number", minimum: 0 },
      prompt_per_second: { type: "number", minimum: 0 },
      predicted_n: count,
      predicted_ms: { type: "number", minimum: 0 },
      predicted_per_token_ms: { type: "number", minimum: 0 },
      predicted_per_second: { type: "number", minimum: 0 },
    },
  },
  ToolCall: {
    type: "object",
    properties: {
      index: count,
      id: { type: "string", minLength: 1, maxLength: 128 },
      type: word("function"),
      function: {
        type: "object",
        properties: {
          name: text,
          arguments: text,
        },
      },
    },
  },
  AssistantMessage: {
    type: "object",
    properties: {
      role: word("assistant"),
      content: nullableText,
      reasoning_content: nullableText,
      tool_calls: { type: "array", items: ref("ToolCall") },
    },
  },
  Completion: {
    type: "object",
    properties: {
      id: text,
      object: word("chat.completion"),
      created: count,
      model: text,
      choices: {
        type: "array",
        items: {
          type: "object",
          properties: {
            index: count,
            message: ref("AssistantMessage"),
            finish_reason: nullableText,
          },
          required: ["message"],
        },
      },
      usage: ref("Usage"),
      timings: ref("Timings"),
    },
    required: ["choices"],
  },
  CompletionDelta: {
    type: "object",
    properties: {
      role: word("assistant"),
      content: nullableText,
      reasoning_content: nullableText,
      tool_calls: { type: "array", items: ref("ToolCall") },
    },
  },
  CompletionChunk: {
    type: "object",
    properties: {
      id: text,
      object: word("chat.completion.chunk"),
      created: count,
      model: text,
      choices: {
        type: "array",
        items: {
          type: "object",
          properties: {
            index: count,
            delta: ref("CompletionDelta"),
            finish_reason: nullableText,
          },
        },
      },
      usage: nullable(ref("Usage")),
      timings: ref("Timings"),
    },
    required: ["choices"],
  },
  StreamResult: {
    type: "object",
    properties: {
      chunks: { type: "array", items: ref("CompletionChunk") },
    },
    required: ["chunks"],
    additionalProperties: false,
  },
  JobMetadata: {
    type: "object",
    properties: jobMetadataProperties,
    required: jobMetadataRequired,
    additionalProperties: false,
  },
  Jobs: {
    type: "object",
    properties: {
      data: { type: "array", maxItems: 500, items: ref("QueueJob") },
      maintenance: { type: "boolean" },
      counts: {
        type: "object",
        properties: {
          active: count,
          history: count,
        },
        required: ["active", "history"],
        additionalProperties: false,
      },
      truncated: { type: "boolean" },
    },
    required: ["data", "maintenance", "counts", "truncated"],
    additionalProperties: false,
  },
  Job: {
    type: "object",
    properties: {
      job: ref("JobMetadata"),
      result: {
        anyOf: [ref("Completion"), ref("StreamResult"), ref("CountResult"), ref("OpenAIResponse"), { type: "null" }],
      },
    },
    required: ["job", "result"],
    additionalProperties: false,
  },
  OpenAiModels: {
    type: "object",
    properties: {
      object: word("list"),
      data: {
        type: "array",
        items: {
          type: "object",
          properties: {
            id: text,
            object: word("model"),
            created: count,
            owned_by: word("local"),
          },
          required: ["id", "object", "created", "owned_by"],
          additionalProperties: false,
        },
      },
    },
    required: ["object", "data"],
    additionalProperties: false,
  },
  ClientMetadataInput: {
    type: "object",
    description:
      "Étiquette générale de l’application appelante et catégorie du travail ; elle ne porte ni document, ni chemin, ni sujet, ni invite, ni personne. Le nom d’une clé cliente enregistrée prévaut sur le nom déclaré, et un nom contradictoire est refusé.",
    properties: {
      application: nullableText,
      category: {
        type: ["string", "null"],
        enum: ["analysis", "summary", "transcription", "classification", "conversation", "unspecified", null],
      },
    },
    additionalProperties: false,
  },
  ClientProvenance: {
    type: "object",
    properties: {
      application: nullableText,
      application_verification: {
        type: "string",
        enum: ["verified", "declared", "unknown"],
        description:
          "verified : nom de la clé cliente qui a authentifié la requête ; declared : nom déclaré sans clé cliente ; unknown : aucun nom.",
      },
      category: words("analysis", "summary", "transcription", "classification", "conversation", "unspecified"),
    },
    required: ["application", "application_verification", "category"],
    additionalProperties: false,
  },
  Execution: {
    type: "object",
    properties: {
      model_fingerprint: fingerprint,
      model: text,
      engine: text,
      profile_revision: count,
      context: { type: "integer", minimum: 0, maximum: 4294967295 },
      backend: {
        type: "string",
        enum: ["cpu", "cuda", "vulkan", "unknown"],
        description:
          "Backend observé dans le journal du moteur ; unknown quand la preuve manque. L’inventaire matériel seul ne prouve pas une inférence GPU.",
      },
      device: nullableText,
      observed_at: count,
    },
    required: ["model", "engine", "profile_revision", "context", "backend", "device", "observed_at"],
    additionalProperties: false,
  },
};
