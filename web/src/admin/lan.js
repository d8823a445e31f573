// LAN parties: the list with its members, creation and deletion, joining
// and leaving. Joining makes a WireGuard key pair here (X25519 through
// WebCrypto); only the public key goes to the server, and the member gets a
// ready wg-quick configuration as a download and as a QR code. The private
// key lives in this page's memory only.
import { useEffect, useMemo, useState } from "preact/hooks";
import { api } from "../api.js";
import { html } from "../html.js";
import { me } from "../session.js";
import { on } from "../ws.js";
import { Perm, can, formatTime, isOwner } from "./state.js";
import { ErrorText, Why, useAction, useLoad } from "./ui.js";
import { encodeQR, qrPath } from "./qr.js";

/** @param {Uint8Array} bytes */
function base64(bytes) {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

/**
 * A new WireGuard key pair: the raw 32-byte keys in standard base64, as
 * `wg` writes them.
 * @returns {Promise<{privateKey: string, publicKey: string}>}
 */
export async function wireguardKeyPair() {
  const pair = /** @type {CryptoKeyPair} */ (await crypto.subtle.generateKey({ name: "X25519" }, true, ["deriveBits"]));
  const pub = new Uint8Array(await crypto.subtle.exportKey("raw", pair.publicKey));
  // PKCS #8 of an X25519 key ends with the 32-byte private key.
  const pkcs8 = new Uint8Array(await crypto.subtle.exportKey("pkcs8", pair.privateKey));
  const priv = pkcs8.slice(pkcs8.length - 32);
  const result = { privateKey: base64(priv), publicKey: base64(pub) };
  pkcs8.fill(0);
  priv.fill(0);
  return result;
}

/**
 * The wg-quick configuration for a member.
 * @param {string} privateKey
 * @param {{server_public_key: string, server_endpoint: string, assigned_ip: string, allowed_ips: string}} wg
 */
export function wgQuickConfig(privateKey, wg) {
  const lines = ["[Interface]", `PrivateKey = ${privateKey}`, `Address = ${wg.assigned_ip}`, "", "[Peer]", `PublicKey = ${wg.server_public_key}`];
  if (wg.server_endpoint) lines.push(`Endpoint = ${wg.server_endpoint}`);
  lines.push(`AllowedIPs = ${wg.allowed_ips}`, "PersistentKeepalive = 25", "");
  return lines.join("\n");
}

/** Configurations made in this page, by party (kept in memory only). @type {Map<string, {text: string, endpoint: string}>} */
const configs = new Map();

export function LanPage() {
  const lan = useLoad(() => api("GET", "/api/lan"), []);
  const [name, setName] = useState("");
  const create = useAction();

  useEffect(() => {
    const offs = ["lan.create", "lan.delete", "lan.join", "lan.leave"].map((t) => on(t, () => lan.reload()));
    return () => offs.forEach((off) => off());
  }, []);

  const parties = lan.data?.parties ?? [];
  const members = lan.data?.members ?? {};
  const mayCreate = can(Perm.Administrator);

  return html`<div class="admin-page lan-page">
    <h2>LAN parties</h2>
    <p class="admin-lead">Members of a party share a virtual local network through this server. Joining gives you a WireGuard configuration for your computer.</p>
    ${mayCreate &&
    html`<form
      class="form admin-form"
      aria-label="New LAN party"
      onSubmit=${async (/** @type {Event} */ e) => {
        e.preventDefault();
        if (await create.run(() => api("POST", "/api/lan", { name }))) {
          setName("");
          lan.reload();
        }
      }}
    >
      <div class="field-row">
        <div class="field grow">
          <label for="lan-name">Party name</label>
          <input id="lan-name" type="text" value=${name} onInput=${(/** @type {any} */ e) => setName(e.currentTarget.value)} />
        </div>
        <button type="submit" class="btn btn-primary" disabled=${create.busy}>Create LAN party</button>
      </div>
      <${ErrorText} text=${create.error} />
    </form>`}
    <${ErrorText} text=${lan.error} />
    <ul class="admin-rows lan-list">
      ${parties.map((/** @type {any} */ p) => html`<${Party} key=${p.id} party=${p} members=${members[p.id] ?? []} onChanged=${() => lan.reload()} />`)}
    </ul>
    ${lan.data && parties.length === 0 && html`<p class="muted">No LAN party is running.</p>`}
  </div>`;
}

/** @param {{party: any, members: any[], onChanged: () => void}} props */
function Party({ party, members, onChanged }) {
  const act = useAction();
  const [config, setConfig] = useState(configs.get(party.id) ?? null);
  const [note, setNote] = useState("");
  const mine = members.find((m) => m.user_id === me.value?.id);
  const deleteReason = isOwner.value || party.creator_id === me.value?.id ? null : "Only the party's creator or the server owner can delete it.";

  const join = () =>
    act.run(async () => {
      setNote("");
      const keys = await wireguardKeyPair();
      const res = await api("POST", `/api/lan/${encodeURIComponent(party.id)}/join`, { public_key: keys.publicKey });
      if (res && res.wg_config) {
        const made = { text: wgQuickConfig(keys.privateKey, res.wg_config), endpoint: res.wg_config.server_endpoint };
        configs.set(party.id, made);
        setConfig(made);
      } else {
        setNote(
          "You already hold an address from another party, so your tunnel stays as it is: keep using the configuration you got then. If it is lost, leave every party and join again for a new one.",
        );
      }
      onChanged();
    });

  const leave = () =>
    act.run(async () => {
      await api("DELETE", `/api/lan/${encodeURIComponent(party.id)}/leave`);
      configs.delete(party.id);
      setConfig(null);
      setNote("");
      onChanged();
    });

  return html`<li class="admin-row lan-party">
    <div class="grow">
      <h3>${party.name}</h3>
      <p class="muted">Since ${formatTime(party.created_at)} · ${members.length} member${members.length === 1 ? "" : "s"}</p>
      ${members.length > 0 &&
      html`<ul class="chips lan-members">
        ${members.map((m) => html`<li class="chip" key=${m.id}>${m.username || m.user_id} <span class="mono">${m.assigned_ip}</span></li>`)}
      </ul>`}
    </div>
    <div class="actions">
      ${mine
        ? html`<button type="button" class="btn btn-secondary" disabled=${act.busy} onClick=${leave}>Leave</button>`
        : html`<button type="button" class="btn btn-primary" disabled=${act.busy} onClick=${join}>Join LAN party</button>`}
      <button
        type="button"
        class="btn btn-ghost"
        disabled=${Boolean(deleteReason) || act.busy}
        onClick=${() =>
          act.run(async () => {
            await api("DELETE", `/api/lan/${encodeURIComponent(party.id)}`);
            onChanged();
          })}
      >
        Delete party
      </button>
      <${Why} reason=${deleteReason} />
    </div>
    <${ErrorText} text=${act.error} />
    ${note && html`<p class="callout">${note}</p>`}
    ${config && mine && html`<${ConfigOffer} party=${party} config=${config} />`}
  </li>`;
}

/** @param {{party: any, config: {text: string, endpoint: string}}} props */
function ConfigOffer({ party, config }) {
  const qr = useMemo(() => {
    try {
      return encodeQR(config.text);
    } catch {
      return null;
    }
  }, [config.text]);
  const download = () => {
    const url = URL.createObjectURL(new Blob([config.text], { type: "text/plain" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = "zerv-lan.conf";
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  };
  const size = qr ? qr.size + 8 : 0;
  return html`<div class="lan-config" role="group" aria-label=${`WireGuard configuration for ${party.name}`}>
    <p>
      Your WireGuard configuration. It holds your private key, which never left this browser: download it now or scan the code with the WireGuard app.
      It is not kept after you leave this page.
    </p>
    ${!config.endpoint && html`<p class="callout callout-warning">The server has no public endpoint configured; add the server's address as Endpoint before connecting.</p>`}
    <div class="actions"><button type="button" class="btn btn-primary" onClick=${download}>Download configuration</button></div>
    ${qr &&
    html`<svg class="qr" viewBox=${`0 0 ${size} ${size}`} width=${size * 4} height=${size * 4} role="img" aria-label="QR code of the WireGuard configuration" shape-rendering="crispEdges">
      <rect width=${size} height=${size} class="qr-light" />
      <path d=${qrPath(qr.modules)} class="qr-dark" />
    </svg>`}
  </div>`;
}
