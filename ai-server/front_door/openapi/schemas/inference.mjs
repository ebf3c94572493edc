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
const contextWindow = (whenAbsent) => ({
  type: "integer",
  minimum: 512,
  maximum: 262144,
  description:
    "Extension de Tavrin AI Server : fenêtre de contexte demandée, en jetons. Elle remplace le contexte du profil " +
    `et entre dans l’empreinte du modèle ; absente, ${whenAbsent}.`,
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
  admission_model_fingerprint: fingerprint,
  execution: ref("Execution"),
  id: text,
  owner: text,
  fingerprint,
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

// Members of the OpenAI API both requests take and leave out: they ask
// nothing of a server that keeps nothing.
const askingNothing = {
  user: nullableText,
  safety_identifier: nullableText,
  metadata: nullable({ type: "object" }),
  prompt_cache_key: nullableText,
  service_tier: nullable(words("auto", "default")),
};

// Members shared by the Responses request, its input-token count and the
// response that echoes them; inline, since the document names no schema
// for them.
const responseReasoning = {
  type: ["object", "null"],
  properties: {
    effort: { type: ["string", "null"], enum: ["none", "minimal", "low", "medium", "high", "xhigh", "max", null] },
    context: { type: ["string", "null"], enum: ["auto", "current_turn", null] },
    summary: { type: "null" },
  },
  additionalProperties: false,
};
const responseText = {
  type: "object",
  properties: { format: { $ref: "#/components/schemas/ResponseTextFormat" } },
  additionalProperties: false,
};
const responseToolChoice = {
  anyOf: [
    { type: "string", enum: ["none", "auto", "required"] },
    {
      type: "object",
      properties: {
        type: { type: "string", const: "function" },
        name: { type: "string", pattern: "^[A-Za-z0-9_-]{1,64}$" },
      },
      required: ["type", "name"],
      additionalProperties: false,
    },
  ],
};
const responseInput = {
  anyOf: [
    { type: "string" },
    {
      type: "array",
      minItems: 1,
      maxItems: 1024,
      items: {
        anyOf: [
          { $ref: "#/components/schemas/ResponseMessage" },
          { $ref: "#/components/schemas/ResponseFunctionCall" },
          { $ref: "#/components/schemas/ResponseFunctionOutput" },
          { $ref: "#/components/schemas/ResponseReasoningItem" },
        ],
      },
    },
  ],
};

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
      role: words("system", "user", "assistant", "tool", "developer"),
      name: text,
      content: { anyOf: [text, { type: "array", minItems: 1, items: ref("Part") }, { type: "null" }] },
      tool_calls: { type: "array", items: ref("ToolCall") },
      tool_call_id: text,
    },
    required: ["role"],
    // Only an assistant message that calls tools may leave its content out.
    anyOf: [
      { properties: { content: { not: { type: "null" } } }, required: ["content"] },
      { properties: { role: { const: "assistant" }, tool_calls: { type: "array" } }, required: ["tool_calls"] },
    ],
    additionalProperties: false,
  },
  ChatRequest: {
    type: "object",
    properties: {
      model: { type: "string", pattern: "^(?!\\.\\.?$)[A-Za-z0-9._-]{1,128}$" },
      messages: { type: "array", minItems: 1, maxItems: 1024, items: ref("Message") },
      stream: nullable({ type: "boolean", default: false }),
      stream_options: nullable({
        type: "object",
        properties: { include_usage: { type: "boolean" } },
        additionalProperties: false,
      }),
      temperature: nullable({ type: "number", minimum: 0, maximum: 2 }),
      top_p: nullable({ type: "number", minimum: 0, maximum: 1 }),
      presence_penalty: nullable({ type: "number", minimum: -2, maximum: 2 }),
      frequency_penalty: nullable({ type: "number", minimum: -2, maximum: 2 }),
      max_tokens: nullable(chatTokenLimit),
      max_completion_tokens: nullable(chatTokenLimit),
      seed: nullable({ type: "integer" }),
      stop: nullable({
        anyOf: [stopText, { type: "array", minItems: 1, maxItems: 16, items: stopText }],
      }),
      tools: nullable({ type: "array", minItems: 1, maxItems: 128, items: ref("ToolDefinition") }),
      tool_choice: nullable({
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
      }),
      parallel_tool_calls: nullable({ type: "boolean" }),
      response_format: nullable({
        type: "object",
        properties: {
          type: words("text", "json_object", "json_schema"),
          json_schema: {},
        },
        required: ["type"],
        // The schema member counts only for the type that names it.
        if: { properties: { type: { const: "json_schema" } } },
        then: {
          properties: {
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
          required: ["json_schema"],
        },
        additionalProperties: false,
      }),
      reasoning_effort: nullable(reasoningEffort),
      chat_template_kwargs: nullable({
        type: "object",
        properties: { enable_thinking: { type: "boolean" } },
        additionalProperties: false,
      }),
      context_window: nullable(contextWindow("le contexte du profil s’applique")),
      client_metadata: nullable(ref("ClientMetadataInput")),
      store: nullable({
        type: "boolean",
        const: false,
        description: "Accepté à false : le serveur ne conserve aucune complétion ; true est refusé.",
      }),
      n: nullable(constantCount(1)),
      logprobs: nullable(flag(false)),
      ...askingNothing,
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
  InferenceIdentity: {
    type: "object",
    properties: {
      id: text,
      version: text,
      sha256: text,
      llm: nullableText,
      quantization: nullableText,
    },
    required: ["id", "version", "sha256", "llm", "quantization"],
    additionalProperties: false,
  },
  CapabilityKnowledge: {
    type: "object",
    description:
      "Connaissance de capacités signée publiée par Keldo pour ce modèle, confrontée aux fichiers et au moteur installés. Les qualifications restent conditionnelles : elles décrivent des mesures publiées, pas une garantie locale.",
    properties: {
      state: capabilitySupport,
      reason: nullableText,
      profiles: { type: "array", items: { type: "object" } },
      capabilities: {
        type: "object",
        properties: {
          json_schema: capabilitySupport,
          text: capabilitySupport,
          tools: capabilitySupport,
          vision: capabilitySupport,
        },
        additionalProperties: false,
      },
      efforts: { type: "array", uniqueItems: true, items: words("none", "medium") },
      continuity: { type: "boolean" },
      assertion_ids: { type: "array", items: text },
      evidence_ids: { type: "array", items: text },
      evidence: {
        type: "object",
        properties: {
          revision: {},
          sha256: {},
          schema_version: {},
        },
        required: ["revision", "sha256", "schema_version"],
        additionalProperties: false,
      },
      freshness: words("verified-at-read", "unknown"),
      observed_at: nullableCount,
      refresh_error: nullableText,
      availability: { type: ["object", "null"] },
      knowledge_status: nullableText,
      context_measured: { type: "boolean" },
    },
    required: ["state", "reason", "profiles", "capabilities", "efforts", "continuity", "assertion_ids", "evidence_ids"],
    additionalProperties: false,
  },
  InferenceModel: {
    type: "object",
    properties: {
      id: text,
      identity: ref("InferenceIdentity"),
      capabilities: {
        type: "object",
        properties: {
          text: capabilitySupport,
          vision: capabilitySupport,
          json_schema: capabilitySupport,
          tools: capabilitySupport,
        },
        required: ["text", "vision", "json_schema", "tools"],
        additionalProperties: false,
      },
      qualification: nullable(ref("CapabilityKnowledge")),
      reasoning: {
        type: ["object", "null"],
        properties: {
          state: { type: ["string", "null"], enum: ["supported", "unsupported", "unknown", null] },
          efforts: { type: ["array", "null"], items: text },
          continuity: { type: ["boolean", "null"] },
          evidence: { type: ["string", "null"], pattern: "^sha256:" },
          reason: nullableText,
        },
        required: ["state", "efforts", "continuity", "evidence"],
        additionalProperties: false,
      },
      default_context: nullableCount,
      context: nullableCount,
      maximum_context: count,
      qualified_context: nullableCount,
      technical_limits: {
        type: "object",
        properties: {
          context_window: {
            type: "object",
            properties: {
              minimum: constantCount(512),
              maximum: { type: "integer", minimum: 0, maximum: 262144 },
            },
            required: ["minimum", "maximum"],
            additionalProperties: false,
          },
          max_output_tokens: {
            type: "object",
            properties: {
              minimum: constantCount(1),
              maximum: constantCount(131072),
            },
            required: ["minimum", "maximum"],
            additionalProperties: false,
          },
          context_safety_margin_tokens: constantCount(128),
        },
        required: ["context_window", "max_output_tokens", "context_safety_margin_tokens"],
        additionalProperties: false,
      },
      qualification_scope: word("published_evidence_not_local_guarantee"),
      attachments: ref("ModelAttachments"),
      engine: nullable(ref("InferenceIdentity")),
      can_submit: { type: "boolean" },
      reason: nullableText,
      model_fingerprint: {
        type: ["string", "null"],
        pattern: "^[a-f0-9]{64}$",
        description:
          "Empreinte du modèle, du moteur et du profil pour ce contexte ; à renvoyer dans X-Tavrin-Model-Fingerprint. Null quand le modèle ne peut pas recevoir de requête (voir reason).",
      },
    },
    required: [
      "id",
      "identity",
      "capabilities",
      "qualification",
      "reasoning",
      "default_context",
      "context",
      "maximum_context",
      "qualified_context",
      "technical_limits",
      "qualification_scope",
      "attachments",
      "engine",
      "can_submit",
      "reason",
      "model_fingerprint",
    ],
    additionalProperties: false,
  },
  InferenceModels: {
    type: "object",
    properties: {
      data: { type: "array", items: ref("InferenceModel") },
      discovery_loads_model: flag(false),
      discovery_proves_inference: flag(false),
    },
    required: ["data", "discovery_loads_model", "discovery_proves_inference"],
    additionalProperties: false,
  },
  QueueJob: {
    type: "object",
    properties: {
      ...jobMetadataProperties,
      result_info: {
        type: "object",
        description:
          "État du résultat : pending tant que la tâche tourne, available jusqu’à expires_at, puis expired ; lost_after_restart après un redémarrage ; failed et not_produced portent le code d’erreur dans reason.",
        properties: {
          state: words("pending", "available", "expired", "lost_after_restart", "failed", "not_produced", "unknown"),
          reason: nullableText,
          expires_at: nullableCount,
        },
        required: ["state", "reason", "expires_at"],
        additionalProperties: false,
      },
      timings: {
        type: "object",
        properties: {
          waiting_seconds: nullableCount,
          loading_seconds: nullableCount,
          calculation_seconds: nullableCount,
          running_at: nullableCount,
        },
        required: ["waiting_seconds", "loading_seconds", "calculation_seconds", "running_at"],
        additionalProperties: false,
      },
      engine_output: {
        type: "string",
        maxLength: 2047,
        description:
          "Pour une tâche échouée au démarrage du moteur : les dernières lignes que le moteur a écrites avant de s’arrêter ; pour une requête que le moteur a refusée : son message, caractères de contrôle remplacés par des espaces. 2 Kio au plus ; absent sinon.",
      },
      engine_process: {
        type: "integer",
        minimum: 1,
        description:
          "Pour une tâche refusée en ENGINE_PROCESS_NOT_ENDING : l’identifiant du processus du moteur arrêté qui ne s’est pas terminé et dont la mémoire manque au nouveau ; absent sinon.",
      },
    },
    required: [...jobMetadataRequired, "result_info", "timings"],
    additionalProperties: false,
  },
  BackendAvailability: {
    type: "object",
    properties: {
      model: text,
      engine: nullableText,
      engine_sha256: nullableText,
      pair_compatible: { type: ["boolean", "null"] },
      configured_backend: nullableText,
      backends: {
        type: "array",
        minItems: 3,
        maxItems: 3,
        items: {
          type: "object",
          properties: {
            backend: words("cpu", "cuda", "vulkan"),
            availability: words("available", "unavailable", "unknown"),
            reason: { type: "string", pattern: "^[A-Z0-9_]+$" },
            devices: { type: "array", items: text },
          },
          required: ["backend", "availability", "reason", "devices"],
          additionalProperties: false,
        },
      },
      checked_at: count,
      discovery_loads_model: flag(false),
      discovery_proves_inference: {
        type: "boolean",
        const: false,
        description:
          "La découverte interroge le moteur sur ses périphériques sans charger le modèle : available ne prouve pas qu’une inférence réussira sur ce backend.",
      },
      resident: nullable(ref("Resident")),
    },
    required: [
      "model",
      "engine",
      "engine_sha256",
      "pair_compatible",
      "configured_backend",
      "backends",
      "checked_at",
      "discovery_loads_model",
      "discovery_proves_inference",
      "resident",
    ],
    additionalProperties: false,
  },
  ResponseContent: {
    oneOf: [
      {
        type: "object",
        properties: {
          type: word("input_text"),
          text,
        },
        required: ["type", "text"],
        additionalProperties: false,
      },
      {
        type: "object",
        properties: {
          type: word("output_text"),
          text,
          annotations: { type: "array", maxItems: 0 },
          logprobs: { type: "array", maxItems: 0 },
        },
        required: ["type", "text"],
        additionalProperties: false,
      },
      {
        type: "object",
        properties: {
          type: word("input_image"),
          image_url: { type: "string", pattern: "^data:image/(png|jpeg|webp);(.*;)?base64," },
          detail: word("auto"),
        },
        required: ["type", "image_url"],
        additionalProperties: false,
      },
      ref("ResponseInputFile"),
    ],
  },
  ResponseMessage: {
    type: "object",
    properties: {
      type: word("message"),
      id: text,
      role: words("user", "system", "assistant", "developer"),
      status: text,
      content: { anyOf: [text, { type: "array", minItems: 1, items: ref("ResponseContent") }] },
    },
    required: ["role", "content"],
    additionalProperties: false,
  },
  ResponseFunctionCall: {
    type: "object",
    properties: {
      type: word("function_call"),
      id: text,
      call_id: { type: "string", minLength: 1, maxLength: 128 },
      name: text,
      arguments: text,
      status: text,
    },
    required: ["type", "call_id", "name", "arguments"],
    additionalProperties: false,
  },
  ResponseFunctionOutput: {
    type: "object",
    properties: {
      type: word("function_call_output"),
      id: text,
      call_id: { type: "string", minLength: 1, maxLength: 128 },
      output: text,
      status: text,
    },
    required: ["type", "call_id", "output"],
    additionalProperties: false,
  },
  ResponseReasoningItem: {
    type: "object",
    properties: {
      type: word("reasoning"),
      id: text,
      summary: { type: "array", maxItems: 0 },
      encrypted_content: {
        type: "string",
        description:
          "État de raisonnement scellé par ce processus serveur pour la même clé cliente et la même empreinte de modèle ; à renvoyer tel quel dans le tour courant, valable 30 minutes et perdu au redémarrage.",
      },
      status: text,
    },
    required: ["type", "id", "summary", "encrypted_content"],
    additionalProperties: false,
  },
  ResponseFunction: {
    type: "object",
    properties: {
      type: word("function"),
      name: functionName,
      description: text,
      parameters: ref("JsonSchema"),
      strict: {
        type: ["boolean", "null"],
        description:
          "Sans lui, ou null, l’outil est strict quand le mode strict prend son schéma : chaque objet ferme additionalProperties à false et requiert toutes ses propriétés, avec les seuls mots-clés de ce mode. L’écho de la réponse dit lequel.",
      },
    },
    required: ["type", "name"],
    additionalProperties: false,
  },
  ResponseTextFormat: {
    oneOf: [
      {
        type: "object",
        properties: { type: words("text", "json_object") },
        required: ["type"],
        additionalProperties: false,
      },
      {
        type: "object",
        properties: {
          type: word("json_schema"),
          name: text,
          schema: ref("JsonSchema"),
          strict: { type: "boolean" },
          description: text,
        },
        required: ["type", "name", "schema"],
        additionalProperties: false,
      },
    ],
  },
  ResponsesRequest: {
    type: "object",
    properties: {
      model: { type: "string", pattern: "^(?!\\.\\.?$)[A-Za-z0-9._-]{1,128}$" },
      store: nullable({
        type: "boolean",
        const: false,
        description:
          "Absent ou false : le serveur ne conserve aucune réponse, et la réponse le dit (store false) ; chaque requête porte tout son contexte, sans previous_response_id. true est refusé (RESPONSES_STORE_FALSE_REQUIRED).",
      }),
      previous_response_id: { type: "null" },
      include: nullable({ type: "array", items: word("reasoning.encrypted_content") }),
      stream: nullable({ type: "boolean", default: false }),
      context_window: nullable(contextWindow("le serveur dimensionne le contexte d’après la requête")),
      temperature: nullable({ type: "number", minimum: 0, maximum: 2 }),
      top_p: nullable({ type: "number", minimum: 0, maximum: 1 }),
      parallel_tool_calls: nullable({ type: "boolean" }),
      max_output_tokens: nullable(chatTokenLimit),
      reasoning: responseReasoning,
      text: nullable(responseText),
      tools: nullable({ type: "array", maxItems: 128, items: ref("ResponseFunction") }),
      tool_choice: nullable(responseToolChoice),
      instructions: nullableText,
      input: responseInput,
      client_metadata: nullable(ref("ClientMetadataInput")),
      ...askingNothing,
    },
    required: ["model", "input"],
    additionalProperties: false,
  },
  ResponsesUsage: {
    type: "object",
    properties: {
      input_tokens: count,
      output_tokens: count,
      total_tokens: count,
      input_tokens_details: {
        type: "object",
        properties: {
          cached_tokens: count,
          cache_write_tokens: count,
        },
        required: ["cached_tokens", "cache_write_tokens"],
        additionalProperties: false,
      },
      output_tokens_details: {
        type: "object",
        properties: { reasoning_tokens: count },
        required: ["reasoning_tokens"],
        additionalProperties: false,
      },
    },
    required: ["input_tokens", "output_tokens", "total_tokens", "input_tokens_details", "output_tokens_details"],
    additionalProperties: false,
  },
  OpenAIResponse: {
    type: "object",
    properties: {
      id: { type: "string", pattern: "^resp_" },
      object: word("response"),
      created_at: count,
      status: words("completed", "incomplete", "in_progress", "failed"),
      error: {
        type: ["object", "null"],
        properties: {
          code: text,
          message: text,
        },
        required: ["code"],
        additionalProperties: false,
      },
      incomplete_details: {
        type: ["object", "null"],
        properties: { reason: word("max_output_tokens") },
        required: ["reason"],
        additionalProperties: false,
      },
      instructions: nullableText,
      model: nullableText,
      output: {
        type: "array",
        items: { anyOf: [ref("ResponseMessage"), ref("ResponseFunctionCall"), ref("ResponseReasoningItem")] },
      },
      parallel_tool_calls: { type: "boolean" },
      store: flag(false),
      previous_response_id: { type: "null" },
      reasoning: responseReasoning,
      text: responseText,
      tools: { type: "array", items: ref("ResponseFunction") },
      tool_choice: responseToolChoice,
      temperature: { type: ["number", "null"] },
      top_p: { type: ["number", "null"] },
      max_output_tokens: count,
      metadata: { type: "object", maxProperties: 0 },
      usage: nullable(ref("ResponsesUsage")),
    },
    required: [
      "id",
      "object",
      "created_at",
      "status",
      "error",
      "incomplete_details",
      "instructions",
      "model",
      "output",
      "parallel_tool_calls",
      "store",
      "previous_response_id",
      "reasoning",
      "text",
      "tools",
      "tool_choice",
      "temperature",
      "top_p",
      "max_output_tokens",
      "metadata",
      "usage",
    ],
    additionalProperties: false,
  },
  ResponseInputTokensRequest: {
    type: "object",
    properties: {
      model: { type: "string", pattern: "^(?!\\.\\.?$)[A-Za-z0-9._-]{1,128}$" },
      input: responseInput,
      instructions: nullableText,
      tools: { type: "array", maxItems: 128, items: ref("ResponseFunction") },
      tool_choice: responseToolChoice,
      parallel_tool_calls: { type: "boolean" },
      reasoning: responseReasoning,
      text: responseText,
      truncation: word("disabled"),
      client_metadata: nullable(ref("ClientMetadataInput")),
    },
    required: ["model", "input"],
    additionalProperties: false,
  },
  ResponseInputTokens: {
    type: "object",
    properties: {
      object: word("response.input_tokens"),
      input_tokens: { type: "integer", minimum: 1 },
    },
    required: ["object", "input_tokens"],
    additionalProperties: false,
  },
  FileLimits: {
    type: "object",
    properties: {
      file_bytes: constantCount(4194304),
      input_files: constantCount(8),
      input_file_bytes: constantCount(16777216),
      owner_bytes: constantCount(268435456),
      owner_files: constantCount(100),
      total_bytes: constantCount(1073741824),
      total_files: constantCount(1000),
      concurrent_uploads: constantCount(4),
    },
    required: [
      "file_bytes",
      "input_files",
      "input_file_bytes",
      "owner_bytes",
      "owner_files",
      "total_bytes",
      "total_files",
      "concurrent_uploads",
    ],
    additionalProperties: false,
  },
  AttachmentCapabilities: {
    type: "object",
    properties: {
      text: {
        type: "object",
        properties: {
          state: word("supported"),
          formats: {
            type: "array",
            items: {
              type: "object",
              properties: {
                category: text,
                extensions: { type: "array", items: text },
                mime_type: text,
              },
              required: ["category", "extensions", "mime_type"],
              additionalProperties: false,
            },
          },
          encoding: word("utf-8"),
          utf8_bom: flag(true),
          transport: constantTexts("input_file.file_data", "input_file.file_id"),
        },
        required: ["state", "formats", "encoding", "utf8_bom", "transport"],
        additionalProperties: false,
      },
      images: {
        type: "object",
        properties: {
          formats: constantTexts("png", "jpeg"),
          transport: word("input_image.image_url"),
          detail: word("auto"),
          requires_model_vision: flag(true),
          requires_separate_image_count_qualification: flag(true),
        },
        required: [
          "formats",
          "transport",
          "detail",
          "requires_model_vision",
          "requires_separate_image_count_qualification",
        ],
        additionalProperties: false,
      },
      files_api: {
        type: "object",
        properties: {
          create: flag(true),
          retrieve: flag(true),
          delete: flag(true),
          list: flag(false),
          retrieve_content: flag(false),
          purpose: word("user_data"),
          requires_client_key: flag(true),
          default_expiration_seconds: constantCount(86400),
          minimum_expiration_seconds: constantCount(3600),
          maximum_expiration_seconds: constantCount(2592000),
          storage: word("temporary_disk"),
          survives_restart: flag(true),
          cleanup_seconds: constantCount(60),
          upload_timeout_seconds: constantCount(120),
        },
        required: [
          "create",
          "retrieve",
          "delete",
          "list",
          "retrieve_content",
          "purpose",
          "requires_client_key",
          "default_expiration_seconds",
          "minimum_expiration_seconds",
          "maximum_expiration_seconds",
          "storage",
          "survives_restart",
          "cleanup_seconds",
          "upload_timeout_seconds",
        ],
        additionalProperties: false,
      },
      limits: ref("FileLimits"),
      file_url: flag(false),
    },
    required: ["text", "images", "files_api", "limits", "file_url"],
    additionalProperties: false,
  },
  ModelAttachments: {
    type: "object",
    properties: {
      text: { type: ["string", "null"], enum: ["supported", "unsupported", "unknown", null] },
      images: { type: ["string", "null"], enum: ["supported", "unsupported", "unknown", null] },
      requires_image_count_qualification: { type: "boolean" },
      limits: ref("FileLimits"),
    },
    required: ["text", "images", "requires_image_count_qualification", "limits"],
    additionalProperties: false,
  },
  OpenAIFile: {
    type: "object",
    properties: {
      id: { type: "string", pattern: "^file-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$" },
      object: word("file"),
      filename: text,
      bytes: { type: "integer", minimum: 0, maximum: 4194304 },
      created_at: count,
      expires_at: {
        type: "integer",
        minimum: 0,
        description:
          "Secondes Unix après lesquelles le fichier n’est plus visible : created_at plus la durée choisie (3600 à 2592000 secondes, 86400 par défaut).",
      },
      purpose: word("user_data"),
      status: word("processed"),
    },
    required: ["id", "object", "filename", "bytes", "created_at", "expires_at", "purpose", "status"],
    additionalProperties: false,
  },
  DeletedOpenAIFile: {
    type: "object",
    properties: {
      id: text,
      object: word("file"),
      deleted: flag(true),
    },
    required: ["id", "object", "deleted"],
    additionalProperties: false,
  },
  OpenAIFileCreate: {
    type: "object",
    properties: {
      file: { type: "string", contentMediaType: "text/plain" },
      purpose: word("user_data"),
      "expires_after[anchor]": word("created_at"),
      "expires_after[seconds]": { type: "string", pattern: "^\\+?[0-9]+$" },
    },
    required: ["file", "purpose"],
    dependentRequired: {
      "expires_after[anchor]": ["expires_after[seconds]"],
      "expires_after[seconds]": ["expires_after[anchor]"],
    },
    additionalProperties: false,
  },
  ResponseInputFile: {
    type: "object",
    properties: {
      type: word("input_file"),
      filename: nullableText,
      file_data: nullableText,
      file_id: nullableText,
    },
    required: ["type"],
    anyOf: [
      {
        properties: { filename: text, file_data: text, file_id: { type: "null" } },
        required: ["filename", "file_data"],
      },
      {
        properties: { file_id: text, filename: { type: "null" }, file_data: { type: "null" } },
        required: ["file_id"],
      },
    ],
    additionalProperties: false,
  },
  ResponseStreamPayload: {
    type: "object",
    properties: {
      type: words(
        "response.created",
        "response.in_progress",
        "response.output_item.added",
        "response.content_part.added",
        "response.output_text.delta",
        "response.output_text.done",
        "response.content_part.done",
        "response.function_call_arguments.delta",
        "response.function_call_arguments.done",
        "response.output_item.done",
        "response.completed",
        "response.incomplete",
        "response.failed",
      ),
      response: ref("OpenAIResponse"),
      output_index: nullableCount,
      item_id: nullableText,
      content_index: nullableCount,
      item: { type: "object" },
      part: { type: "object" },
      delta: text,
      text,
      logprobs: { type: "array", maxItems: 0 },
      name: nullableText,
      arguments: nullableText,
    },
    required: ["type"],
  },
  ResponseStreamEvent: {
    type: "object",
    allOf: [ref("ResponseStreamPayload")],
    properties: { sequence_number: count },
    required: ["sequence_number"],
  },
  JsonSchema: {
    type: "object",
    description:
      "Schéma JSON fourni par le client, transmis au moteur : au plus 64 niveaux d’imbrication, et chaque $ref doit être local (commencer par #).",
  },
  ToolDefinition: {
    type: "object",
    properties: {
      type: word("function"),
      function: {
        type: "object",
        properties: {
          name: functionName,
          description: text,
          parameters: ref("JsonSchema"),
          strict: { type: "boolean" },
        },
        required: ["name"],
        additionalProperties: false,
      },
    },
    required: ["type", "function"],
    additionalProperties: false,
  },
  InferenceRequest: {
    anyOf: [ref("ChatRequest"), ref("ResponsesRequest")],
  },
};
