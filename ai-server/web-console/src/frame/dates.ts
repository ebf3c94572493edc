// The console's one way of writing a moment: the day, the month by its short
// name and the year in the page language's own order, with the hour and
// minute where the time matters.

const day: Intl.DateTimeFormatOptions = { day: "numeric", month: "short", year: "numeric" };

const format = (unixSeconds: number | null | undefined, language: string, options: Intl.DateTimeFormatOptions) =>
  typeof unixSeconds === "number" && Number.isFinite(unixSeconds)
    ? new Intl.DateTimeFormat(language, options).format(new Date(unixSeconds * 1000))
    : null;

/** The date and time of a moment given in Unix seconds; null when there is none. */
export const dateTimeText = (unixSeconds: number | null | undefined, language: string) =>
  format(unixSeconds, language, { ...day, hour: "2-digit", minute: "2-digit" });

/** The date alone. */
export const dateText = (unixSeconds: number | null | undefined, language: string) =>
  format(unixSeconds, language, day);
