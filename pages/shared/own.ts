// Tables keyed by names from outside (files, settings, looks, packs, the service's answers): only
// a table's own entries count. A plain object also answers "constructor", "toString" or
// "__proto__" with what every object inherits, so a picture named "constructor-1.webp" or a file
// ending ".constructor" would read as a function where a value or nothing was meant.

type Table<T> = Readonly<Record<string, T>> | undefined | null;

/** Whether `key` is the table's own entry, never a member every object inherits. */
export function has_entry(table: Table<unknown>, key: string): boolean {
  return table !== undefined && table !== null && Object.hasOwn(table, key);
}

/** The table's own entry under `key`, or undefined. */
export function own_entry<T>(table: Table<T>, key: string): T | undefined {
  return has_entry(table, key) ? table![key] : undefined;
}

/**
 * Sets the table's own entry under `key`. Assigning `table["__proto__"]` would change the object's
 * prototype instead of keeping the entry.
 */
export function put_entry<T>(table: Record<string, T>, key: string, value: T): void {
  Object.defineProperty(table, key, { value, writable: true, enumerable: true, configurable: true });
}
