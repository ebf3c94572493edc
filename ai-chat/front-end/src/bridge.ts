// The window's script bridge: the shell (or the test host) injects `tavrinShell` before the page runs.
export interface ShellBridge {
  invoke(command: string, args: { request: unknown }): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

export type DragEventKind = 'enter' | 'over' | 'leave' | 'drop';
export interface DragPayload { type: DragEventKind; paths?: string[] }

export const DRAG_EVENT = 'shell:drag-drop';

declare global {
  interface Window { tavrinShell?: ShellBridge }
}

function shell(): ShellBridge {
  const bridge = window.tavrinShell;
  if (!bridge) throw { code: 'LOCAL_OPERATION_FAILED' };
  return bridge;
}

export function invokeChat<T = unknown>(request: Record<string, unknown>): Promise<T> {
  try {
    return shell().invoke('chat_command', { request }) as Promise<T>;
  } catch (failure) {
    return Promise.reject(failure);
  }
}

export function listen(event: string, handler: (payload: unknown) => void): () => void {
  return shell().listen(event, handler);
}
