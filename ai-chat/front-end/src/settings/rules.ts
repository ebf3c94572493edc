// The settings module's rules, kept free of React so the tables in tests can drive them.
import type { ConnectionInfo, Discovery, ModelEntry, Preferences } from '../records';

export const DEFAULT_ADDRESS = 'http://localhost:32180';
export const OUTPUT_BUDGET_MAX = 131072;
export const TRACKING_INTERVAL_MS = 1200;

export type Mode = 'local' | 'remote';

export interface ConnectionDraft {
  ticket?: string;
  connection: ConnectionInfo;
  discovery: Discovery;
  remember: boolean;
}

export interface TestReply { ticket: string; connection: ConnectionInfo; discovery: Discovery }

export const emptyDiscovery: Discovery = { connection_id: null, connected: false, models: [], capabilities: null };

// An empty number input reads as 0, which the range then refuses.
export function outputBudgetOf(input: string): number {
  return input.trim() === '' ? 0 : Number(input);
}

export function isOutputBudgetValid(value: number): boolean {
  return Number.isInteger(value) && value >= 1 && value <= OUTPUT_BUDGET_MAX;
}

export function isDirty(draft: Preferences, saved: Preferences, connection: ConnectionDraft | null): boolean {
  return JSON.stringify(draft) !== JSON.stringify(saved) || !!connection?.ticket;
}

// What closing without a save would lose, as the keys of the texts that name it: each preference
// changed, then a tested connection not yet saved.
const PREFERENCE_NAMES: Array<[keyof Preferences, string]> = [
  ['theme', 'appearance'], ['locale', 'language'], ['output_budget', 'outputBudget'], ['preferred_model', 'preferredModel'],
];
export function unsavedChanges(draft: Preferences, saved: Preferences, connection: ConnectionDraft | null): string[] {
  const changed = PREFERENCE_NAMES.filter(([field]) => JSON.stringify(draft[field]) !== JSON.stringify(saved[field])).map(([, key]) => key);
  return connection?.ticket ? [...changed, 'unsavedConnection'] : changed;
}

export function initialConnectionDraft(
  connection: ConnectionInfo | null,
  discovery: Discovery | null,
): ConnectionDraft | null {
  if (!connection) return null;
  return { connection, discovery: discovery ?? emptyDiscovery, remember: connection.remembered };
}

export function saveSettingsRequest(
  preferences: Preferences,
  draft: ConnectionDraft | null,
  sessionOnly: boolean,
): Record<string, unknown> {
  // The backend takes the preferred model as a text only, empty for none.
  const stored = { ...preferences, preferred_model: preferences.preferred_model ?? '' };
  const request: Record<string, unknown> = { op: 'save_settings', preferences: stored, ticket: draft?.ticket ?? null };
  if (draft) request.remember = sessionOnly ? false : draft.remember;
  return request;
}

const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]', '::1']);

function parse(address: string): URL | null {
  try {
    return new URL(address);
  } catch {
    return null;
  }
}

export function modeOf(address: string): Mode {
  const url = parse(address);
  return url && LOCAL_HOSTS.has(url.hostname) ? 'local' : 'remote';
}

export interface ConnectionFields { address: string; key: string; keepKey: boolean; mode: Mode }

export function initialFields(initial: ConnectionDraft | null): ConnectionFields {
  const address = initial?.connection.url ?? DEFAULT_ADDRESS;
  return { address, key: '', keepKey: !!initial?.connection.has_key, mode: modeOf(address) };
}

// What the connection dialog holds that its initial value did not, as text keys: its close asks
// before they are lost. A test alone is no edit: its ticket is given back.
export function connectionEdits(fields: ConnectionFields, remember: boolean, initial: ConnectionDraft | null): string[] {
  const start = initialFields(initial);
  const edits: Array<[boolean, string]> = [
    [fields.address !== start.address, 'url'],
    [fields.key !== '', 'key'],
    // Unticked by a new address or key, it is no edit of its own.
    [fields.keepKey !== start.keepKey && fields.address === start.address && fields.key === '', 'keepKey'],
    [remember !== (initial?.remember ?? true), 'remember'],
  ];
  return edits.filter(([changed]) => changed).map(([, key]) => key);
}

export function switchMode(fields: ConnectionFields, mode: Mode): ConnectionFields {
  if (mode === 'remote') return { ...fields, mode };
  return { address: DEFAULT_ADDRESS, key: '', keepKey: false, mode };
}

function sameOrigin(a: string, b: string): boolean {
  const left = parse(a);
  const right = parse(b);
  return !!left && !!right && left.origin === right.origin;
}

// A key typed for one server must never be sent to another one.
export function changeAddress(fields: ConnectionFields, address: string): ConnectionFields {
  const key = sameOrigin(fields.address, address) ? fields.key : '';
  return { address, key, keepKey: false, mode: modeOf(address) };
}

export function changeKey(fields: ConnectionFields, key: string): ConnectionFields {
  return { ...fields, key, keepKey: false };
}

// The saved key can be kept only at its own address: once the address is another, it is not offered,
// and a test never asks for it.
export function keyKeepable(fields: ConnectionFields, initial: ConnectionDraft | null): boolean {
  return !!initial?.connection.has_key && fields.address === initial.connection.url;
}

export function testConnectionRequest(fields: ConnectionFields, initial: ConnectionDraft | null): Record<string, unknown> {
  const keep = keyKeepable(fields, initial) && fields.keepKey && fields.key === '';
  const request: Record<string, unknown> = { op: 'test_connection', url: fields.address, key: keep ? null : fields.key, keep_key: keep };
  if (initial?.ticket) request.base_ticket = initial.ticket;
  return request;
}

// ---- server administration ----

export interface ManagementContext { ticket?: string; connection_id?: string; use_admin?: boolean; reference?: string }

export function managementRequest(context: ManagementContext, action: string, args?: Record<string, unknown>): Record<string, unknown> {
  return { op: 'management', ...context, action, args: args ?? {} };
}

export function panelContext(draft: ConnectionDraft, admin: boolean | undefined): ManagementContext {
  const context: ManagementContext = draft.ticket ? { ticket: draft.ticket } : { connection_id: draft.connection.id };
  if (admin !== undefined) context.use_admin = admin;
  return context;
}

export function connectionIdentity(draft: ConnectionDraft | null): string {
  if (!draft) return '';
  return draft.ticket ? `ticket:${draft.ticket}` : `connection:${draft.connection.id}`;
}

// The language the page shows, which numbers follow too (not the system's locale).
export function pageLanguage(): string | undefined {
  return typeof document === 'undefined' ? undefined : document.documentElement.lang || undefined;
}

export function formatGiB(bytes: unknown, fractionDigits = 2, language = pageLanguage()): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '—';
  return `${(bytes / 1024 ** 3).toLocaleString(language, { maximumFractionDigits: fractionDigits })} GiB`;
}

const FINAL = new Set(['completed', 'cancelled', 'failed', 'rejected']);

export function isFinalOperation(status: string | null | undefined): boolean {
  return !!status && FINAL.has(status);
}

const STATUS_KEYS: Record<string, string> = {
  running: 'ui.queue.status.running',
  completed: 'ui.queue.status.completed',
  failed: 'ui.queue.status.failed',
  rejected: 'ui.queue.status.failed',
  cancelled: 'ui.queue.status.cancelled',
  tracking: 'ui.queue.result.pending',
  admission_unknown: 'operationUncertain',
};

export function operationLabel(status: string | null | undefined): string {
  return (status && Object.hasOwn(STATUS_KEYS, status) && STATUS_KEYS[status]) || 'unknown';
}

const PHASE_KEYS: Record<string, string> = {
  preparing: 'ui.mc.preparing',
  downloading: 'ui.mc.downloading',
  verifying: 'ui.mc.verifying',
  installing: 'ui.mc.installing',
  publishing: 'ui.mc.publishing',
};

export function phaseKey(phase: unknown): string {
  return (typeof phase === 'string' && Object.hasOwn(PHASE_KEYS, phase) && PHASE_KEYS[phase]) || 'ui.queue.result.pending';
}

// null means indeterminate.
export function progressOf(bytes: unknown, total: unknown): number | null {
  if (typeof bytes !== 'number' || typeof total !== 'number' || !Number.isFinite(bytes) || !(total > 0)) return null;
  return Math.min(1, Math.max(0, bytes / total));
}

export function isIdleTimeoutValid(value: number): boolean {
  return value === 0 || (Number.isInteger(value) && value >= 10 && value <= 86400);
}

export type GpuBackend = 'cuda' | 'vulkan';
export interface GpuSetting { mode: string; layers: number }
export type GpuSettings = Record<string, GpuSetting>;

export interface Profile {
  revision?: number; engine?: string; backend?: string; device?: string | null; context?: number; threads?: number;
  batch?: number; gpu_layers?: number; gpu_settings?: GpuSettings | null;
  [member: string]: unknown;
}

export function gpuSettingsOf(profile: Profile): GpuSettings {
  if (profile.gpu_settings && typeof profile.gpu_settings === 'object') return profile.gpu_settings;
  const layers = typeof profile.gpu_layers === 'number' ? profile.gpu_layers : 999;
  const derived: GpuSettings = {};
  for (const backend of ['cuda', 'vulkan'] as const) {
    const own = profile.backend === backend;
    derived[backend] = { mode: own && layers < 999 ? 'custom' : 'maximum', layers: own ? Math.min(999, layers) : 999 };
  }
  return derived;
}

export function effectiveGpuBackend(profile: Profile, gpuTab: GpuBackend): string {
  return profile.backend === 'auto' ? gpuTab : (profile.backend ?? gpuTab);
}

// Settings derived from a profile without gpu_settings follow the backend as it was read, so
// switching the backend in the editor does not move the layers to the other backend.
export function editorGpuSettings(edited: Profile, stored: Profile | null): GpuSettings {
  return edited.gpu_settings && typeof edited.gpu_settings === 'object' ? edited.gpu_settings : gpuSettingsOf(stored ?? edited);
}

export function gpuSettingFor(settings: GpuSettings, backend: string): GpuSetting {
  return settings[backend] ?? { mode: 'maximum', layers: 999 };
}

export function withGpuSetting(profile: Profile, backend: string, setting: GpuSetting, base: GpuSettings = gpuSettingsOf(profile)): Profile {
  return { ...profile, gpu_settings: { ...base, [backend]: setting } };
}

function integerIn(value: unknown, low: number, high: number): boolean {
  return typeof value === 'number' && Number.isInteger(value) && value >= low && value <= high;
}

export function isProfileValid(profile: Profile): boolean {
  return (
    integerIn(profile.context, 512, 262144) &&
    integerIn(profile.threads, 0, 512) &&
    integerIn(profile.batch, 32, 8192) &&
    Object.values(gpuSettingsOf(profile)).every((setting) => integerIn(setting?.layers, 0, 999))
  );
}

export interface CalibrationStart { profileText: string; backend: string }
export interface CalibrationResult { gpu_layers?: unknown; context?: unknown; backend?: unknown; engine?: unknown; candidate?: unknown }

// The result must belong to the profile as it was when the calibration started.
export function acceptCalibration(start: CalibrationStart, profile: Profile, result: CalibrationResult, base?: GpuSettings): Profile {
  const consistent =
    JSON.stringify(profile) === start.profileText &&
    result.backend === start.backend &&
    !(typeof result.context === 'number' && result.context < (profile.context ?? 0)) &&
    !(result.engine !== undefined && result.engine !== null && result.engine !== profile.engine) &&
    integerIn(result.gpu_layers, 0, 999);
  if (!consistent) throw { code: 'CALIBRATION_INCONCLUSIVE' };
  return withGpuSetting(profile, start.backend, { mode: 'custom', layers: result.gpu_layers as number }, base);
}

const RECONCILED = ['engine', 'backend', 'device', 'context', 'threads', 'batch', 'gpu_settings', 'gpu_layers'] as const;

export function reconcileProfile(edited: Profile, server: Profile): Profile {
  const merged: Record<string, unknown> = { ...server };
  for (const member of RECONCILED) if (member in edited) merged[member] = edited[member];
  return merged as Profile;
}

export function conflictView(profile: Profile): string {
  const { revision, backend, context, threads, gpu_settings } = profile;
  return JSON.stringify({ revision, backend, context, threads, gpu_settings }, null, 2);
}

export function isUsable(model: ModelEntry): boolean {
  return model.can_submit !== false;
}

export interface Offer {
  id: string; kind?: string; name?: string; version?: string; license?: string | null; download_bytes?: number; gated?: string;
  model_info?: { llm_id?: string; model_id?: string; quantization?: string; minimum_ram_bytes?: number } | null;
  memory?: { minimum_ram_bytes?: number } | null;
}

export function visibleOffers(offers: readonly Offer[], installed: readonly string[], filter: string): Offer[] {
  const wanted = filter.toLowerCase();
  return offers.filter(
    (offer) =>
      offer.kind === 'model' &&
      !installed.includes(offer.id) &&
      `${offer.name ?? ''} ${offer.id}`.toLowerCase().includes(wanted),
  );
}

export function planNoticeKey(plan: { can_install?: unknown; reason?: unknown } | null): string | null {
  if (!plan || plan.can_install === true) return null;
  return plan.reason === 'INSTALLATION_SPACE_REQUIRED' ? 'ui.mc.spaceRequired' : 'ui.mc.planChanged';
}

export function capacityKey(status: unknown): string {
  if (status === 'unknown') return 'ui.mc.capacityUnknown';
  if (status === 'insufficient') return 'ui.mc.spaceRequired';
  if (status === 'sufficient') return 'ui.ready';
  return 'unknown';
}

// A version 4 UUID; randomUUID exists only in secure contexts.
export function randomUuid(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
