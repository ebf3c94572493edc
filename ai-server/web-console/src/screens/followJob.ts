// One test job followed to its end: its acceptance, then a look every 300 ms
// with its receipt until the job is completed, failed or cancelled.
import { useEffect, useRef, useState } from "react";
import { fetchJob, finishedJobStates, type JobReply } from "./overview";

export interface Accepted {
  id: string;
  receipt: string;
  status: string;
}

export function useFollowedJob(reportError: (failure: unknown) => void) {
  const [accepted, setAcceptedState] = useState<Accepted | null>(null);
  const [latest, setLatest] = useState<JobReply | null>(null);
  const following = accepted !== null && !finishedJobStates.has(latest?.job?.status ?? accepted.status);
  const reportRef = useRef(reportError);
  reportRef.current = reportError;

  useEffect(() => {
    if (!accepted || !following) return;
    let alive = true;
    let running = false;
    const look = async () => {
      if (running) return;
      running = true;
      try {
        const reply = await fetchJob(accepted.id, accepted.receipt);
        if (alive) setLatest(reply);
      } catch (failure) {
        if (alive) reportRef.current(failure);
      } finally {
        running = false;
      }
    };
    const timer = window.setInterval(look, 300);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [accepted, following]);

  /** A new acceptance: the previous result is cleared. */
  const follow = (reply: Accepted) => {
    setLatest(null);
    setAcceptedState(reply);
  };
  const status = latest?.job?.status ?? accepted?.status;
  return { accepted, latest, following, status, follow };
}
