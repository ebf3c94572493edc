// The error body every failing answer carries.
export default {
  Error: {
    type: "object",
    properties: {
      error: {
        type: "object",
        properties: {
          code: { type: "string" },
          message: { type: "string" },
          type: { type: "string" },
          canonical_url: { type: "string" },
          job: {
            type: "object",
            properties: { id: { type: "string" }, receipt: { type: "string" } },
            required: ["id", "receipt"],
            additionalProperties: false,
          },
        },
        required: ["code"],
        additionalProperties: false,
      },
    },
    required: ["error"],
    additionalProperties: false,
  },
};
