import { invokeChat } from '../bridge';
import { managementRequest, type ManagementContext } from './rules';

export type Manage = <T = unknown>(action: string, args?: Record<string, unknown>) => Promise<T>;

export function manageWith(context: ManagementContext): Manage {
  return <T,>(action: string, args?: Record<string, unknown>) => invokeChat<T>(managementRequest(context, action, args));
}

// One journal entry as the backend keeps it.
export interface OperationRecord {
  reference: string; kind: string; target: string; origin: string; status: string;
  operation_id?: string | null; error?: string | null;
}

export interface InstalledEntry {
  id: string; kind: string; name?: string; version?: string;
  model_info?: { llm_id?: string; model_id?: string; quantization?: string } | null;
  compatible_engines?: string[] | null;
}
