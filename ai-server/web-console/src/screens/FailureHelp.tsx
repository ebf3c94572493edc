import { useEffect, useRef, useState } from "react";
import { BreakablePath } from "../frame/BreakablePath";
import { consoleApiRequest } from "../frame/api";
import { useTexts } from "../frame/texts";
import { diagnosticLogPath, failureHelp } from "./queue";

// Read once per page load: the help names the diagnostic log where it lies, the
// first run the folder a model is laid out in.
let dataRootRead: Promise<string | null> | null = null;

export function useDataRoot(): string | null {
  const [root, setRoot] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    dataRootRead ??= consoleApiRequest<{ data_root?: unknown }>("/component-storage").then(
      (reply) => (typeof reply.data_root === "string" ? reply.data_root : null),
      () => {
        dataRootRead = null;
        return null;
      },
    );
    void dataRootRead.then((value) => alive && setRoot(value));
    return () => {
      alive = false;
    };
  }, []);
  return root;
}

/** What to do about a failure, where the console can say more than its explanation. */
export function FailureHelp({ code, output }: { code: string | null | undefined; output?: string | null }) {
  const { t } = useTexts();
  const root = useDataRoot();
  const advice = failureHelp(code, output);
  if (!advice) return null;
  const path = diagnosticLogPath(root);
  const [before, ...after] = t(advice.key, { path, ...advice.values }).split(path);
  if (after.length === 0) return <p className="note">{before}</p>;
  return (
    <p className="note">
      {before}
      <BreakablePath path={path} />
      {after.join(path)}
    </p>
  );
}

/** The last lines an engine printed before it ended, as it printed them, the very last in view. */
export function EngineOutput({ output }: { output: string | null | undefined }) {
  const { t } = useTexts();
  const box = useRef<HTMLPreElement>(null);
  useEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [output]);
  if (!output) return null;
  return (
    <>
      <p className="note">{t("queue.engineOutput")}</p>
      <pre className="engine-output" ref={box}>{output}</pre>
    </>
  );
}

/** An engine process that was stopped and has not ended, named by its process id. */
export function EngineProcess({ process }: { process: number | null | undefined }) {
  const { t } = useTexts();
  if (typeof process !== "number") return null;
  return <p className="note">{t("queue.engineProcess", { pid: String(process) })}</p>;
}
