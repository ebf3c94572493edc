import { failureText, isUnanswered } from "../frame/api";
import { ExplainedError } from "../frame/ExplainedError";
import { answerText } from "./overview";

/** The model's answer to a test job once the job holds it; nothing before. */
export function TestAnswer({ result }: { result: unknown }) {
  const answer = answerText(result);
  return answer === null ? null : <pre className="answer">{answer}</pre>;
}

/** Why a test has no outcome to show: its sending, or the look at it, failed; nothing while none did. */
export function TestFailure({ failure }: { failure: unknown }) {
  if (!failure) return null;
  return <ExplainedError explanationKey={isUnanswered(failure) ? "serverUnanswered" : "error"} code={failureText(failure)} />;
}
