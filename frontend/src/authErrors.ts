// The account relay's refusals in words a user can act on. The relay's status comes through the server
// unchanged, with its own text as the detail; the status decides the words, the text is kept as a hint.
import { ApiError } from "./api";

export type SignInStep = "start" | "verify";

export function signInErrorText(e: unknown, step: SignInStep): string {
  if (!(e instanceof ApiError)) return e instanceof Error ? e.message : String(e);
  const hint = e.detail && !/^cloud error \d+$/.test(e.detail) ? ` (${e.detail})` : "";
  switch (true) {
    case e.network:
      return e.detail;
    case e.status === 429:
      return `Too many tries. Wait a few minutes, then ask for a new code${hint}.`;
    case step === "verify" && (e.status === 400 || e.status === 401 || e.status === 403):
      return `That code is not right or has expired. Check the e-mail and try again, or ask for a new code${hint}.`;
    case step === "start" && (e.status === 400 || e.status === 422):
      return `That e-mail address was not accepted${hint}.`;
    case e.status === 403:
      return `The account service refused this sign-in${hint}.`;
    case e.status === 503:
      return "This server has no account service configured (OBREL_CLOUD_BASE is empty).";
    case e.status === 502:
      return `The account service cannot be reached from the server: ${e.detail}`;
    default:
      return e.detail;
  }
}
