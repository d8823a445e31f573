// The private history and the pinned keys, kept by this browser alone in a
// database of their own per signed-in key: the server deletes a direct
// message once fetched and never stores a group message.
//
// Stores:
//   contacts  user id -> {userId, publicKey, offered?}  keys pinned on first use
//   messages  keyPath "key" (conversation "/" message id), index "conv"

import { inTransaction, openDatabase } from "../idb.js";

/** @type {Promise<IDBDatabase> | null} */
let opening = null;
let openedFor = "";

/**
 * @param {string} publicKey the signed-in key, hex
 * @returns {Promise<IDBDatabase>}
 */
export function openStore(publicKey) {
  if (opening && openedFor === publicKey) return opening;
  if (opening) {
    const old = opening;
    old.then((db) => db.close()).catch(() => {});
  }
  openedFor = publicKey;
  opening = openDatabase(
    `zerv-private-${publicKey}`,
    1,
    (db) => {
      if (!db.objectStoreNames.contains("contacts")) db.createObjectStore("contacts");
      if (!db.objectStoreNames.contains("messages")) {
        db.createObjectStore("messages", { keyPath: "key" }).createIndex("conv", "conv");
      }
    },
    () => {
      opening = null;
    },
  );
  const mine = opening;
  mine.catch(() => {
    if (opening === mine) opening = null;
  });
  return opening;
}

/**
 * @template T
 * @param {"contacts" | "messages"} store
 * @param {IDBTransactionMode} mode
 * @param {(s: IDBObjectStore) => IDBRequest | void} fn
 * @returns {Promise<T>}
 */
async function run(store, mode, fn) {
  if (!opening) throw new Error("the private store is not open");
  return inTransaction(await opening, store, mode, fn);
}

/**
 * @typedef {object} Contact
 * @property {string} userId
 * @property {string} publicKey the pinned Ed25519 key, hex
 * @property {string} [offered]  a different key the server gave since
 */

/** @returns {Promise<Contact[]>} */
export function allContacts() {
  return run("contacts", "readonly", (s) => s.getAll());
}

/** @param {Contact} c */
export function putContact(c) {
  return run("contacts", "readwrite", (s) => s.put(c, c.userId));
}

/**
 * @typedef {object} StoredMessage
 * @property {string} key       conv + "/" + mid (or "x-" + the server's id for one that did not open)
 * @property {string} conv      "dm:" or "group:" + the id
 * @property {string} mid
 * @property {string} from      sender's user id
 * @property {string} at        the server's time (RFC 3339)
 * @property {string} serverId
 * @property {string} [text]
 * @property {string} [reply]
 * @property {any[]} [attachments]
 * @property {boolean} [edited]
 * @property {boolean} [deleted] a tombstone: a delete that came before its message
 * @property {boolean} [failed]  could not be decrypted
 * @property {string} [envelope] kept when failed, to try again after a key is accepted
 */

/** @param {string} conv @returns {Promise<StoredMessage[]>} */
export function messagesOf(conv) {
  return run("messages", "readonly", (s) => s.index("conv").getAll(conv));
}

/** @param {string} key @returns {Promise<StoredMessage | undefined>} */
export function getMessage(key) {
  return run("messages", "readonly", (s) => s.get(key));
}

/** @param {StoredMessage} m */
export function putMessage(m) {
  return run("messages", "readwrite", (s) => s.put(m));
}

/** @param {string} key */
export function deleteMessage(key) {
  return run("messages", "readwrite", (s) => s.delete(key));
}

/** @param {string} conv */
export function deleteConversation(conv) {
  return run("messages", "readwrite", (s) => {
    const req = s.index("conv").openKeyCursor(IDBKeyRange.only(conv));
    req.onsuccess = () => {
      const c = req.result;
      if (!c) return;
      s.delete(c.primaryKey);
      c.continue();
    };
  });
}

/** @returns {Promise<StoredMessage[]>} */
export function failedMessages() {
  return run("messages", "readonly", (s) => s.getAll()).then((all) =>
    /** @type {StoredMessage[]} */ (all).filter((m) => m.failed),
  );
}
