// review_network_change: shows the review dialog and answers whether the
// administrator continues. One review at a time in the whole console; a review
// whose screen goes away answers false.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { NetworkReviewDialog } from "./NetworkReviewDialog";

export type ReviewRequest = { settings: Record<string, unknown> } | { tls: Record<string, unknown> };
export type NetworkReview = (request: ReviewRequest) => Promise<boolean>;

let reviewOpen = false;

interface Open {
  request: ReviewRequest;
  resolve: (proceed: boolean) => void;
}

export function useNetworkReview(): { review: NetworkReview; dialog: ReactNode } {
  const [open, setOpen] = useState<Open | null>(null);
  const openRef = useRef<Open | null>(null);
  const alive = useRef(true);

  const finish = useCallback((proceed: boolean) => {
    const current = openRef.current;
    if (!current) return;
    openRef.current = null;
    reviewOpen = false;
    if (alive.current) setOpen(null);
    current.resolve(proceed);
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      finish(false);
    };
  }, [finish]);

  const review = useCallback<NetworkReview>((request) => {
    if (reviewOpen || !alive.current) return Promise.resolve(false);
    reviewOpen = true;
    // A copy: edits made while the review is open do not change what is reviewed.
    const copied = structuredClone(request);
    return new Promise<boolean>((resolve) => {
      const entry = { request: copied, resolve };
      openRef.current = entry;
      setOpen(entry);
    });
  }, []);

  const dialog = open ? createPortal(<NetworkReviewDialog request={open.request} onDone={finish} />, document.body) : null;
  return { review, dialog };
}
