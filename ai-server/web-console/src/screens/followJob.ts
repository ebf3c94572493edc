// One test job followed to its end: its acceptance, then a look every 300 ms
// with its receipt until the job is completed, failed or cancelled.
import { useEffect, useRef, useState } from "react";
import { ApiFailure, consoleApiRequest, isClientKeyRequired } from "../frame/api";
import { fetchJob, finishedJobStates, type JobReply } from "./overview";

export interface Accepted {
  id: string;
  receipt: string;
  status: string;
}

export function useFollowedJob(reportError: (failure: unknown) => void) {
  const [accepted, setAcceptedState] = useState<Accepted | null>(null);
  const [latest, setLatest] = useState<JobReply | null>(null);
  const [keyRequired, setKeyRequired] = useState(false);
  const [serverBusy, setServerBusy] = useState(false);
  // What kept the test from its outcome: its sending, or the last look at it, failed.
  const [failure, setFailure] = useState<unknown>(null);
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
        if (!alive) return;
        setLatest(reply);
        setFailure(null);
      } catch (failed) {
        if (!alive) return;
        setFailure(failed);
        reportRef.current(failed);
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

  /**
   * Sends a test job and follows it, the previous result cleared. A refusal
   * for want of a client key is kept as `keyRequired`, and one of a full
   * queue as `serverBusy`, beside the test, until the next test; any other
   * failure is kept as `failure`, beside the test too, and thrown.
   */
  const submit = async (body: unknown) => {
    setLatest(null);
    setAcceptedState(null);
    setKeyRequired(false);
    setServerBusy(false);
    setFailure(null);
    try {
      setAcceptedState(await consoleApiRequest<Accepted>("/jobs", "POST", body));
    } catch (failed) {
      if (failed instanceof ApiFailure && failed.code === "QUEUE_FULL") setServerBusy(true);
      else if (isClientKeyRequired(failed)) setKeyRequired(true);
      else {
        setFailure(failed);
        throw failed;
      }
    }
  };
  const status = latest?.job?.status ?? accepted?.status;
  return { accepted, latest, following, status, submit, keyRequired, serverBusy, failure };
}
