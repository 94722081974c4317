// Times come as RFC 3339 with the database's offset; people read them in their own zone.
const format = new Intl.DateTimeFormat(undefined, {
  year: "numeric",
  month: "short",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  timeZoneName: "short",
});

export function localTime(text: string): string {
  const when = new Date(text);
  return Number.isNaN(when.getTime()) ? text : format.format(when);
}
