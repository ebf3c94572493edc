/**
 * French sets a space before ; : ! ? and inside « »: a space that never breaks, so that no line
 * begins with the sign. Values filled in afterwards are left as they are. The chat program's texts
 * take the same rule from here.
 */
export function frenchSpacing(text: string): string {
  return text
    .replace(/ ([;!?])/g, "\u202f$1")
    .replace(/ :/g, "\u00a0:")
    .replace(/« /g, "«\u00a0")
    .replace(/ »/g, "\u00a0»");
}
