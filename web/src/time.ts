// Times come as RFC 3339 with the database's offset; people read them in their own zone.
const format = new Intl.DateTimeFormat(undefined, {
  dateStyle: "medium",
  timeStyle: "short",
  timeZoneName: "short",
});

export function localTime(text: string): string {
  const when = new Date(text);
  return Number.isNaN(when.getTime()) ? text : format.format(when);
}
