// The order of the document's named schemas. Every schema defined under
// schemas/ appears here exactly once; the builder refuses any other set.
export default [
  "NetworkDiagnosticRequest", "ServerFolderBrowse", "ServerFolderCreate", "FirewallTarget", "FirewallPlanRequest",
  "ComponentStorageLocation", "ComponentStorage", "ComponentStoragePreview", "ComponentStoragePlan",
  "ComponentStorageChange", "ComponentStorageOperation", "Error", "Part", "Message", "ChatRequest", "Submission",
  "Accepted", "GpuLayers", "GpuSettings", "Profile", "Settings", "Login", "Password", "NewClient", "OfferReference",
  "UpdateReference", "InstallationPreview", "Accelerator", "Hardware", "TlsConfig", "TlsChange", "ServerFolder",
  "ServerFolders", "CreatedServerFolder", "ResourceHistory", "NetworkDiagnostic", "FirewallPlan", "Health", "Resident",
  "TlsStatus", "Status", "Capabilities", "SecurityStatus", "LoginResponse", "LogoutResponse", "PasswordResponse",
  "Client", "Clients", "CreatedClient", "Revoked", "Removed", "Unloaded", "AcceptedAction", "OperationReference",
  "Artifact", "ModelInfo", "Offer", "Catalog", "CatalogResponse", "RefreshedCatalog", "Installed", "ModelProfile",
  "SavedProfile", "SavedSettings", "CountResult", "Usage", "Timings", "ToolCall", "AssistantMessage", "Completion",
  "CompletionDelta", "CompletionChunk", "StreamResult", "JobMetadata", "Jobs", "Job", "OpenAiModels",
  "CalibrationProgress", "CalibrationResult", "StorageResult", "UpdateOperationResult", "Operation", "Operations",
  "PendingUpdate", "UpdateTransaction", "UpdateStatus", "Releases", "ClientMetadataInput", "ClientProvenance",
  "Execution", "InferenceIdentity", "CapabilityKnowledge", "InferenceModel", "InferenceModels", "QueueJob",
  "BackendAvailability", "CapacityLocation", "CapacityVolume", "InstallationCapacity", "ResponseContent",
  "ResponseMessage", "ResponseFunctionCall", "ResponseFunctionOutput", "ResponseReasoningItem", "ResponseFunction",
  "ResponseTextFormat", "ResponsesRequest", "ResponsesUsage", "OpenAIResponse", "ResponseInputTokensRequest",
  "ResponseInputTokens", "FileLimits", "AttachmentCapabilities", "ModelAttachments", "OpenAIFile",
  "DeletedOpenAIFile", "OpenAIFileCreate", "ResponseInputFile", "ResponseStreamPayload", "ResponseStreamEvent",
  "JsonSchema", "ToolDefinition", "InferenceRequest",
];
