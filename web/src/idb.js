// A small promise wrapper over IndexedDB. The database belongs to the page's
// origin, that is to one server, so every server the browser visits keeps its
// own identity and session.
//
// Stores (all keyed by a fixed name):
//   identity  "self"   the signing key and its X25519 form (non-extractable)
//   backup    "seed"   the raw seed, only while the backup offer is open
//   session   "tokens" the current access and refresh token, shared by tabs

const NAME = "zerv";
const VERSION = 1;
const STORES = ["identity", "backup", "session"];

/**
 * Opens a database, creating its stores in `upgrade`. `onClosed` runs when
 * another tab's newer version makes this one close it.
 * @param {string} name
 * @param {number} version
 * @param {(db: IDBDatabase) => void} upgrade
 * @param {() => void} onClosed
 * @returns {Promise<IDBDatabase>}
 */
export function openDatabase(name, version, upgrade, onClosed) {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(name, version);
    req.onupgradeneeded = () => upgrade(req.result);
    req.onsuccess = () => {
      const db = req.result;
      // Another tab upgrading the schema must not be blocked by this one.
      db.onversionchange = () => {
        db.close();
        onClosed();
      };
      resolve(db);
    };
    req.onerror = () => reject(req.error);
    req.onblocked = () => reject(new Error("the browser's storage is held by another tab of an older version; close it and reload"));
  });
}

/**
 * One request in a transaction of its own; answers its result once the
 * transaction has committed.
 * @template T
 * @param {IDBDatabase} db
 * @param {string} store
 * @param {IDBTransactionMode} mode
 * @param {(s: IDBObjectStore) => IDBRequest | void} fn
 * @returns {Promise<T>}
 */
export function inTransaction(db, store, mode, fn) {
  return new Promise((resolve, reject) => {
    const tx = db.transaction(store, mode);
    const req = fn(tx.objectStore(store));
    tx.oncomplete = () => resolve(req ? req.result : undefined);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error || new Error("storage transaction aborted"));
  });
}

/** @type {Promise<IDBDatabase> | null} */
let opening = null;

/** @returns {Promise<IDBDatabase>} */
function open() {
  if (opening) return opening;
  opening = openDatabase(
    NAME,
    VERSION,
    (db) => {
      for (const s of STORES) if (!db.objectStoreNames.contains(s)) db.createObjectStore(s);
    },
    () => {
      opening = null;
    },
  );
  opening.catch(() => {
    opening = null;
  });
  return opening;
}

/**
 * @template T
 * @param {string} store
 * @param {IDBTransactionMode} mode
 * @param {(s: IDBObjectStore) => IDBRequest} fn
 * @returns {Promise<T>}
 */
async function run(store, mode, fn) {
  return inTransaction(await open(), store, mode, fn);
}

/**
 * @param {"identity" | "backup" | "session"} store
 * @param {string} key
 * @returns {Promise<any>}
 */
export function get(store, key) {
  return run(store, "readonly", (s) => s.get(key));
}

/**
 * @param {"identity" | "backup" | "session"} store
 * @param {string} key
 * @param {any} value structured-cloneable (CryptoKey objects included)
 * @returns {Promise<void>}
 */
export async function put(store, key, value) {
  await run(store, "readwrite", (s) => s.put(value, key));
}

/**
 * @param {"identity" | "backup" | "session"} store
 * @param {string} key
 * @returns {Promise<void>}
 */
export async function del(store, key) {
  await run(store, "readwrite", (s) => s.delete(key));
}
