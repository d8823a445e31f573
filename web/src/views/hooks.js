// Hooks the views share.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../api.js";

/**
 * Runs actions one at a time and keeps the server's refusal text for the
 * place that started them.
 * @returns {{busy: boolean, error: string, setError: (e: string) => void, run: (fn: () => Promise<any>) => Promise<boolean>}}
 */
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const run = async (/** @type {() => Promise<any>} */ fn) => {
    setBusy(true);
    setError("");
    try {
      await fn();
      return true;
    } catch (e) {
      if (alive.current) setError(errorText(e));
      return false;
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return { busy, error, setError, run };
}
