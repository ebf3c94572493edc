// The backend's records as the screens read them.
export interface AttachmentInfo { id: string; name: string; bytes: number; kind: string; mime?: string }
export interface ChatMessage {
  id: string; ordinal: number; chat_id: string; role: string; text: string; model: string | null;
  status: string; error: string | null; attachments: AttachmentInfo[];
}
export interface ChatSummary {
  id: string; title: string; model: string; connection_id: string | null; server_url?: string; pinned: boolean; draft: string; busy: boolean;
}
export interface ConnectionInfo { id: string; url: string; has_key: boolean; remembered: boolean }
export interface Preferences { locale: string; theme: string; output_budget: number; preferred_model?: string | null }
export interface ModelEntry {
  id: string; can_submit?: boolean; reason?: string | null;
  identity?: { llm?: string | null; version?: string | null; quantization?: string | null } | null;
  attachments?: { images?: string; text?: string; requires_image_count_qualification?: boolean } | null;
  reasoning?: { efforts?: unknown } | null;
  qualification?: { profiles?: unknown } | null;
  maximum_context?: number | null;
  technical_limits?: { context_window?: { maximum?: number | null } | null } | null;
}
export interface TextFormat { category: string; extensions?: unknown }
export interface Discovery {
  connection_id: string | null; connected: boolean; models: ModelEntry[];
  capabilities?: { attachments?: { text?: { formats?: TextFormat[] } } } | null;
}
export interface Snapshot {
  version: string; preferences: Preferences; connection: ConnectionInfo | null; secret_status: string;
  // Why a remembered key is required: the keyring's "missing", "locked" or "unavailable".
  vault_fault?: string | null;
  discovery: Discovery | null; chats: ChatSummary[]; selected_chat?: string | null; data_directory: string;
}
export interface Detail { chat: ChatSummary; messages: ChatMessage[]; has_older: boolean; attachments: AttachmentInfo[] }

export const initialSnapshot: Snapshot = {
  version: '1.0.4',
  preferences: { locale: 'auto', theme: 'system', output_budget: 1024 },
  connection: null,
  secret_status: 'none',
  discovery: null,
  chats: [],
  data_directory: '',
};
