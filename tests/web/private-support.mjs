// Page helpers shared by the browser tests of direct messages and groups.

const aria = (name, role) => `::-p-aria(${name}[role="${role}"])`;

/** Waits until a decrypted message with exactly this text is shown. @param {import("puppeteer-core").Page} page @param {string} text */
export function waitForMessage(page, text) {
  return page.waitForFunction(
    (t) => [...document.querySelectorAll(".private-msg-text")].some((e) => e.textContent === t),
    { timeout: 15000 },
    text,
  );
}

/** Types into the composer named `label`, sends, and waits for the text to show. @param {import("puppeteer-core").Page} page @param {string} label @param {string} text */
export async function sendText(page, label, text) {
  const box = await page.waitForSelector(aria(label, "textbox"));
  await box.click();
  await box.type(text);
  await page.keyboard.press("Enter");
  await waitForMessage(page, text);
}

/** Opens a conversation or group from the navigation by its name. @param {import("puppeteer-core").Page} page @param {string} name */
export async function openConversation(page, name) {
  await page.waitForFunction(
    (n) => [...document.querySelectorAll(".private-nav .private-list button")].some((b) => b.textContent.includes(n)),
    { timeout: 15000 },
    name,
  );
  await page.evaluate((n) => {
    const b = [...document.querySelectorAll(".private-nav .private-list button")].find((x) => x.textContent.includes(n));
    /** @type {HTMLButtonElement} */ (b).click();
  }, name);
}
