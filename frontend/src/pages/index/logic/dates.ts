// Dates as the list shows them: the time for today, day and month within this year, the
// full numeric date before that. Header dates are ISO 8601 with the sender's offset, or
// without one (no zone given, or -0000), which we read as UTC.
export function parseDate(iso: string | null): Date | null {
  if (!iso) return null;
  const hasZone = /(?:[+-]\d\d:\d\d|Z)$/.test(iso);
  const date = new Date(hasZone ? iso : `${iso}Z`);
  return Number.isNaN(date.getTime()) ? null : date;
}

export interface DateOptions {
  now?: Date;
  locale?: string;
  timeZone?: string;
}

function parts(date: Date, timeZone: string | undefined) {
  const f = new Intl.DateTimeFormat("en-CA", {
    timeZone,
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
  });
  return f.format(date); // YYYY-MM-DD in the given zone
}

export function relativeDate(iso: string | null, options: DateOptions = {}): string {
  const date = parseDate(iso);
  if (!date) return "";
  const now = options.now ?? new Date();
  const { locale, timeZone } = options;
  const day = parts(date, timeZone);
  const today = parts(now, timeZone);
  if (day === today) {
    return new Intl.DateTimeFormat(locale, { timeZone, hour: "2-digit", minute: "2-digit" }).format(
      date,
    );
  }
  if (day.slice(0, 4) === today.slice(0, 4)) {
    return new Intl.DateTimeFormat(locale, { timeZone, day: "numeric", month: "short" }).format(
      date,
    );
  }
  return new Intl.DateTimeFormat(locale, {
    timeZone,
    day: "2-digit",
    month: "2-digit",
    year: "numeric",
  }).format(date);
}

export function fullDate(iso: string | null, options: DateOptions = {}): string {
  const date = parseDate(iso);
  if (!date) return "";
  return new Intl.DateTimeFormat(options.locale, {
    timeZone: options.timeZone,
    dateStyle: "full",
    timeStyle: "short",
  }).format(date);
}

export function timestamp(iso: string | null): number | null {
  return parseDate(iso)?.getTime() ?? null;
}
