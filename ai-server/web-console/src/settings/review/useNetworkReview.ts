// review_network_change: one review at a time, for the settings page.
import type { ReactNode } from "react";

export type ReviewRequest = { settings: Record<string, unknown> } | { tls: Record<string, unknown> };
export type NetworkReview = (request: ReviewRequest) => Promise<boolean>;

export function useNetworkReview(): { review: NetworkReview; dialog: ReactNode } {
  return { review: async () => false, dialog: null };
}
