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
        },
        required: ["code"],
        additionalProperties: false,
      },
    },
    required: ["error"],
    additionalProperties: false,
  },
};
