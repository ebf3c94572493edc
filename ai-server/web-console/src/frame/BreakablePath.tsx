import { Fragment } from "react";

// A path that may break after each of its separators but the root's, never inside a name: a name
// with a hyphen ("add-model.sh") stays whole.
export function BreakablePath({ path }: { path: string }) {
  const parts = path.split(/(?<=\/)/);
  return (
    <span className="path">
      {parts.map((part, i) => (
        <Fragment key={i}>
          <span className="unbroken">{part}</span>
          {i < parts.length - 1 && part !== "/" && <wbr />}
        </Fragment>
      ))}
    </span>
  );
}

/** A command line that breaks between its words and after the separators of its paths only. */
export function BreakableCommand({ text }: { text: string }) {
  return (
    <>
      {text.split(" ").map((word, i) => (
        <Fragment key={i}>
          {i > 0 && " "}
          <BreakablePath path={word} />
        </Fragment>
      ))}
    </>
  );
}
