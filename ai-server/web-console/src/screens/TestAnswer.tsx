import { answerText } from "./overview";

/** The model's answer to a test job once the job holds it; nothing before. */
export function TestAnswer({ result }: { result: unknown }) {
  const answer = answerText(result);
  return answer === null ? null : <pre className="answer">{answer}</pre>;
}
